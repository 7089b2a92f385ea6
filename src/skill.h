// The catalog: SKILL.md parsing, the directory walk, content hashing,
// dependencies, the team tree and totals, gathered into one immutable Index.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "jsonio.h"
#include "result.h"

// One health finding on a skill.
struct Issue {
  std::string Rule;
  std::string Level;  // "block" or "warn"
  std::string Msg;
};

// One person who committed to a skill directory.
struct Contributor {
  std::string Name;
  int Commits = 0;
};

// Facts about one repository directory from the mirror's tree listing.
struct TreeMeta {
  int64_t Size = 0;
  int Files = 0;
  std::string Hash;
  std::string TreeId;  // GitLab's tree id of the directory: changes with anything below it
  friend bool operator==(const TreeMeta&, const TreeMeta&) = default;
};

// The last change of a skill directory.
struct Commit {
  int64_t At = 0;
  std::string By;
  std::map<std::string, int> Authors;  // display name → commits
};

// The category of skills directly under a team, and the folded group of small categories.
inline const std::string kUncategorised = "(未分类)";
inline const std::string kOtherCategory = "其它";

using MetaMap = std::map<std::string, TreeMeta>;             // directory path → facts
using HistoryMap = std::unordered_map<std::string, Commit>;  // skill Rel → last change

struct Skill {
  std::string Name;
  std::string DirName;
  std::string Rel;
  std::string Team;
  std::string DeclaredTeam;
  std::string Category;
  int Depth = 0;
  bool IsSub = false;
  bool IsCopy = false;
  std::string Description;
  std::string ZhName;
  std::string Summary;
  int64_t SizeBytes = 0;
  std::string SizeFrom;
  int FileCount = 0;
  int BodyLen = 0;
  std::string Hash;
  std::string Author;
  std::vector<Contributor> Contributors;
  std::string Byline;
  int64_t ModifiedAt = 0;
  std::string ModifiedBy;
  std::vector<std::string> Deps;  // empty is written as null
  std::vector<Issue> Issues;
  std::string body;  // never serialised
  // "sha256:<hex>" of the whole SKILL.md as read; keys the explanation cache,
  // since Hash is empty for mirrored skills. Never serialised.
  std::string mdHash;
  // GitLab's tree id of the skill's directory at the mirrored ref; empty for
  // a directory scanned without mirror facts. Never serialised.
  std::string TreeId;

  // Lower-cased copies kept with the index so a search does not lower-case
  // every body per request. Filled by ScanWithMeta.
  std::string lowerName, lowerDirName, lowerDescription, lowerBody;
  // True when Description / body are valid UTF-8: code points can then be
  // counted by their lead bytes alone, which search excerpts rely on.
  bool utf8Description = false, utf8Body = false;
};

struct Group {
  std::string Name;
  int Count = 0;
  std::vector<Group> Categories;
};

struct Stats {
  int Total = 0, Sub = 0, Copies = 0, Blocked = 0, Warned = 0, DepEdge = 0;
};

struct Index {
  std::string Repo;
  std::string Commit;
  std::vector<std::shared_ptr<const Skill>> Skills;  // ascending Rel
  std::vector<Group> Teams;
  Stats stats;
};

Json toJSON(const Issue& i);
Json toJSON(const Contributor& c);
Json toJSON(const Skill& s);
Json toJSON(const Group& g);
Json toJSON(const Stats& s);
Json toJSON(const Index& idx);
// encodeJSON(toJSON(idx)), written one skill at a time: a tree of the whole
// catalog is tens of megabytes at 10,000 skills, built at the sync's memory
// peak. "" when encoding fails, as encodeJSON.
std::string encodeIndex(const Index& idx);

// The skill a request names. A name may be borne by several skills (a team's
// skill and its .agents copy, or skills of two teams), so a request that also
// gives the path (rel) gets the skill at that path, or none. Without a path:
// the first skill in index order whose Name equals name byte for byte.
std::shared_ptr<const Skill> FindSkill(const Index* idx, const std::string& name, const std::string& rel);

// Frontmatter split: CR LF → LF, then "---" … "\n---". found is false when
// there is no frontmatter (the body is then the whole normalised text).
struct Split {
  std::string front;
  std::string body;
  bool found = false;
};
Split splitFrontmatter(std::string text);

// The five frontmatter keys; error holds the YAML reader's message on failure.
struct Frontmatter {
  std::string name, description, team, author, version;
};
Result<Frontmatter> readFrontmatter(const std::string& yaml);
// The two ways readFrontmatter takes: flat "key: value" frontmatter read
// directly (nullopt for anything else), and the YAML reader for the rest.
std::optional<Frontmatter> readSimpleFrontmatter(std::string_view yaml);
Result<Frontmatter> readFrontmatterYAML(const std::string& yaml);

// Hash, total size and file count of a directory, as "sha256:<hex>".
struct DirHash {
  std::string hash;
  int64_t size = 0;
  int files = 0;
};
Result<DirHash> hashDir(const std::string& dir);

// Walks root and builds a new Index. meta may be null (no mirror yet), history
// may be null (no history loaded yet). Unreadable folders and files are passed
// over and a missing root gives an empty index, so no error is returned today;
// the Result keeps callers ready for one.
Result<std::shared_ptr<Index>> ScanWithMeta(const std::string& root, const MetaMap* meta, const HistoryMap* history);
// Every skill folder under root (".git" and symbolic links never followed),
// read with its facts from meta and history; in no particular order.
std::vector<std::shared_ptr<Skill>> walkSkills(const std::string& root, const MetaMap* meta, const HistoryMap* history);

// Fills each skill's Deps: candidate names (Name and DirName longer than 6
// bytes) that occur in its body, other than its own; sorted, unique.
void resolveDeps(std::vector<std::shared_ptr<Skill>>& skills);
// The plain definition of resolveDeps (names × bodies searches), for tests.
void resolveDepsNaive(std::vector<std::shared_ptr<Skill>>& skills);
std::vector<Group> groupTeams(const std::vector<std::shared_ptr<Skill>>& skills);
