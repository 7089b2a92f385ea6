// Installing with the `skills` command-line client: the discovery index at
// /.well-known/agent-skills/index.json (and the older /.well-known/skills form),
// scoped by team, category or a skill with its dependencies, and the archives
// it points to. Archives are built once per content, kept on disk beside the
// mirror and served byte for byte the same, since the client checks the
// SHA-256 the index gives for them.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "context.h"
#include "http.h"
#include "jsonio.h"
#include "result.h"
#include "skill.h"

class GitLab;
class Server;

// The discovery schema the client reads archives from.
constexpr const char* kDiscoverySchema = "https://schemas.agentskills.io/discovery/0.2.0/schema.json";

// One file of a skill as it goes into an archive: its path inside the skill's
// folder ("/"-separated), its mode (0100644 or 0100755) and its bytes.
struct ArchiveFile {
  std::string path;
  uint32_t mode = 0100644;
  std::string content;
};

// A name the client accepts: 1–64 of a-z, 0-9 and "-", neither first nor last
// "-", no "--".
bool protocolName(const std::string& name);

// "sha256:<hex>" of bytes.
std::string sha256Digest(const std::string& bytes);

// The content version of a skill: SHA-256 (hex) over its files sorted by path,
// each as path, mode and bytes. Equal files give an equal key whatever their
// order or where they were read from.
std::string contentKey(std::vector<ArchiveFile> files);

// A zip of files whose bytes depend on nothing but the files: entries sorted by
// path, no directory entries, one fixed time stamp, Unix modes, Deflate.
Result<std::string> buildArchive(std::vector<ArchiveFile> files);

// Why a skill cannot be published for the client at all, in one line for the
// detail sheet; "" when it can. Copies, skills with a blocking health finding
// (a shared name aside: that is judged per scope), names the client refuses
// and descriptions it refuses are not published.
std::string unpublishedReason(const Skill& s);

// The skills a dependency text of `from` leads to: non-copy skills whose name
// or directory name is that text, narrowed to from's team and then to its
// category when that leaves any.
std::vector<std::shared_ptr<const Skill>> dependencyTargets(const Index& idx, const Skill& from,
                                                            const std::string& text);
// The skill followed by every skill it depends on, directly or not, each once,
// in the order they are first reached.
std::vector<std::shared_ptr<const Skill>> bundleOf(const Index& idx, const std::shared_ptr<const Skill>& root);

// One published skill with its archive on disk.
struct Shelved {
  std::shared_ptr<const Skill> skill;
  std::string key;     // content key, names the archive file
  std::string digest;  // "sha256:<hex>" of the archive's bytes
  int64_t size = 0;
  std::string file;                // archive path on disk
  std::vector<std::string> files;  // paths inside the archive, sorted
  std::string treeId;              // the skill directory's tree id it was built from; may be empty
};

// The archives of one index, replaced whole after every sync.
struct Shelf {
  std::shared_ptr<const Index> idx;
  std::vector<Shelved> entries;                // in index order
  std::map<std::string, size_t> byRel;         // skill Rel → entry
  std::map<std::string, Shelved> byHex;        // digest hex → archive, of this shelf and the one before
  std::map<std::string, std::string> refused;  // skill Rel → why its archive could not be published
};

// A scope of the discovery index, as the URL path before "/.well-known/" names it.
struct Scope {
  enum Kind { kRoot, kTeam, kCategory, kBundle } kind = kRoot;
  std::string team, category, name;
};
// "" → root, "/t/<team>", "/t/<team>/<category>", "/b/<name>"; false for anything else.
std::optional<Scope> parseScope(const std::string& prefix);

// The published entries of a scope, names unique in it: a name that two skills
// of the scope share (published or not) is left out. found is false when the
// scope names no team, category or skill of the index.
struct ScopeView {
  bool found = false;
  std::vector<const Shelved*> entries;
};
ScopeView viewScope(const Shelf& shelf, const Scope& scope);

// The index documents for a list of entries.
Json agentSkillsIndex(const std::vector<const Shelved*>& entries);
Json legacySkillsIndex(const std::vector<const Shelved*>& entries);

// How the detail sheet offers a skill to the client: the scope path to give
// the client ("" for the catalog itself; null in JSON when it cannot be
// installed with it), the one-line reason when it is not in the catalog's own
// index, and whether a bundle with dependencies exists.
Json installInfo(const Index& idx, const Shelf* shelf, const Skill& s);

// Builds the archives of idx. A skill whose directory kept its tree id keeps
// its archive (from prev, or after a restart from the tree ids noted in dir);
// every other skill's files are fetched from GitLab, and an archive already
// on disk for that content is used as it is, so the bytes never depend on
// which way was taken. dir holds the archives; files there that neither this
// shelf nor prev uses are removed. With diskOnly nothing is fetched: the
// shelf is built from the archives on disk alone, or null when any skill has
// none there (a restart serves its unchanged archives before the sync ends).
std::shared_ptr<const Shelf> BuildShelf(const Context& ctx, GitLab& gl, std::shared_ptr<const Index> idx,
                                        const Shelf* prev, const std::string& dir, bool diskOnly = false);

// Where the archives of a mirror directory are kept: beside it.
std::string archiveDirFor(const std::string& mirrorDir);

// The bytes of one file of an archive on disk.
Result<std::string> readArchiveEntry(const std::string& zipFile, const std::string& path);
// Every file of an archive on disk.
Result<std::vector<ArchiveFile>> readArchiveFiles(const std::string& zipFile);
