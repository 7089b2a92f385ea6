// The one GitLab REST v4 client of the process (the probe builds its own):
// URL building, error texts, ref resolution, paging, the read operations, the
// repository mirror, the history load, the worker pool and the probe steps.
// Wish operations (CreateWish, ListWishes, Vote, voters) live in wish.cpp.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "context.h"
#include "httpclient.h"
#include "jsonio.h"
#include "result.h"
#include "skill.h"

struct Wish;
struct Source;

// GitLab settings: the base URL, the project (path or id), the token and the
// branch served ("" for the project's default branch).
struct GLConfig {
  std::string BaseURL;
  std::string Project;
  std::string Token;
  std::string Ref;
};

// GitLab requests in flight at once, and the largest raw file read.
inline constexpr int kGitLabWorkers = 8;
inline constexpr size_t kRawFileCap = 4 * 1024 * 1024;

struct TreeEntry {
  std::string Path;
  std::string Type;
  std::string Id;  // blob id of a file, tree id of a directory (changes with anything below it)
};
struct glCommit {
  int64_t CreatedAt = 0;
  std::string AuthorName;
};
struct glMember {
  std::string Username;
  std::string Name;
};
struct glIssue {
  int64_t IID = 0;
  std::string Title;
  std::string Description;
  std::string State;
  std::vector<std::string> Labels;
  std::string WebURL;
  int64_t CreatedAt = 0;
  int64_t NotesCount = 0;
};
struct glNote {
  std::string Body;
  bool System = false;
  std::string AuthorName;
};

// Decoders of GitLab answers: unknown keys ignored, missing or null keys
// leave the field empty; a time stamp not in RFC 3339 form fails the whole answer.
Result<std::vector<TreeEntry>> decodeTree(const Json& j);
Result<std::vector<glCommit>> decodeCommits(const Json& j);
Result<std::vector<glMember>> decodeMembers(const Json& j);
Result<glIssue> decodeIssue(const Json& j);
Result<std::vector<glIssue>> decodeIssues(const Json& j);
Result<std::vector<glNote>> decodeNotes(const Json& j);
// An answer that is not of the shape GitLab documents, naming what was wrong.
Error badShape(const std::string& what);
// RFC 3339 ("2025-08-04T10:32:00.000+09:30", "…Z") to Unix seconds.
std::optional<int64_t> parseRFC3339(const std::string& s);

// What a mirror directory holds: repository path of each SKILL.md → its blob id.
using MirrorBlobs = std::map<std::string, std::string>;

struct SyncResultAPI {
  std::string Dir;
  std::string Ref;
  MetaMap Meta;  // with each directory's tree id
  HistoryMap History;
  int Files = 0;
  int Skills = 0;
  MirrorBlobs Blobs;     // what the cache directory holds after this run
  int Fetched = 0;       // SKILL.md files read from GitLab by this run
  bool Changed = false;  // false when the cache directory already held this content and was left alone
};

struct ProbeStep {
  std::string Name;
  bool OK = false;
  std::string Detail;
  std::string Elapsed;
  bool Fatal = false;
};
Json toJSON(const ProbeStep& p);

// A raw history with every author name passed through displayName (names
// that map to the same person add up).
Commit displayed(const Commit& raw);
// Git's id of a file's content: SHA-1 of "blob <size>\0<content>", in hex.
std::string gitBlobId(const std::string& content);

// Removes dir and everything below it; errors are ignored.
void removeTree(const std::string& dir);

class GitLab {
 public:
  explicit GitLab(GLConfig cfg, HttpSettings hs = {});

  bool enabled() const;
  std::string project() const;
  std::string projectURL(const std::string& suffix) const;
  // Base URL with every trailing "/" removed (group and user URLs).
  std::string rootURL() const;
  const GLConfig& config() const { return cfg_; }

  // The ref to read: the configured one, else the default branch looked up
  // once (under mu_), else "main". Never fails, never retried.
  std::string Ref(const Context& ctx);
  Result<std::vector<TreeEntry>> Tree(const Context& ctx);
  Result<std::string> RawFile(const Context& ctx, const std::string& path);
  Result<Commit> CommitsFor(const Context& ctx, const std::string& path);
  // As CommitsFor, with the author names as GitLab gives them.
  Result<Commit> CommitsForRaw(const Context& ctx, const std::string& path);
  // Streams GitLab's zip of a repository path into sink.
  Outcome ArchiveZip(const Context& ctx, const std::string& path, const std::function<bool(const char*, size_t)>& sink);
  Result<std::map<std::string, std::string>> Members(const Context& ctx);
  Result<std::string> UserName(const Context& ctx, const std::string& login);

  // GET url; decodes the body into *dest when given. Returns the headers.
  Result<std::map<std::string, std::string>> getJSON(const Context& ctx, const std::string& url, Json* dest);
  // POST a form to projectURL(path); decodes the body into *dest when given.
  Outcome post(const Context& ctx, const std::string& path, const std::map<std::string, std::string>& form, Json* dest);
  Result<HttpResponse> do_(const Context& ctx, const std::string& method, const std::string& url);
  Error httpErr(long status, const std::string& body) const;

  // Mirror and history. Sync fills a fresh directory and swaps it in only
  // when complete. held, when given, is what dir holds (the Blobs of the last
  // successful run): a SKILL.md whose blob id is unchanged is taken from there
  // instead of GitLab, and when nothing changed dir is left alone. Without
  // held, files already in dir are taken when their content has the listed
  // blob id (so a restart re-reads nothing that is still current). With
  // oldOut, the replaced mirror is left beside dir and its path handed over
  // for the caller to remove (removing thousands of directories can take
  // seconds on some disks); otherwise it is removed before returning.
  Result<SyncResultAPI> Sync(const Context& ctx, const std::string& dir,
                             const std::function<void(const std::string&)>& progress, const MirrorBlobs* held = nullptr,
                             std::string* oldOut = nullptr);
  HistoryMap LoadHistory(const Context& ctx, const std::vector<std::string>& paths);
  // The raw history (CommitsForRaw) of each path, in order; nullopt where the
  // request failed. Never fails as a whole.
  std::vector<std::optional<Commit>> ReadHistories(const Context& ctx, const std::vector<std::string>& paths);

  // Wishes (wish.cpp).
  Result<Wish> CreateWish(const Context& ctx, const std::string& title, const std::string& want, const std::string& why,
                          const Source& from);
  Result<std::vector<Wish>> ListWishes(const Context& ctx, const std::string& me);
  Outcome Vote(const Context& ctx, int64_t iid, const Source& from);
  Result<std::vector<std::string>> voters(const Context& ctx, int64_t iid);

  // The eight probe steps, in order; never fails as a whole.
  std::vector<ProbeStep> Probe(const Context& ctx);

 private:
  GLConfig cfg_;
  HttpClient hc_;
  std::mutex mu_;  // guards ref_; held across the one default-branch look-up
  std::string ref_;
};
