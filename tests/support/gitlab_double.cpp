/*
 * Fakes a GitLab REST v4 server on loopback for tests. A shared State holds the repository files,
 * commits, members, users and issues: the Set, Load and Add methods fill it under mu_, and
 * handle() reads it to answer requests. Start() sends every GET through the pre-routing hook, and
 * every POST, once its body is read raw, into handle(). handle() counts and logs the request,
 * applies the first matching fault and the per-request delay, checks token, visibility and
 * project, then builds an Answer for the routed endpoint. Tree listings and the derived head sha
 * are cached in State and dropped by filesChanged() whenever files change. Stop() wakes delayed
 * handlers, which then answer 503.
 */
#include "gitlab_double.h"

#include <fcntl.h>
#include <httplib.h>
#include <openssl/evp.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cctype>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "jsonio.h"
#include "loopback.h"
#include "text.h"

// Declared for posix_spawnp, which is handed the current environment so the spawned command sees
// the same PATH and variables as the tests.
extern char** environ;

namespace fs = std::filesystem;

namespace {

// One repository entry: its bytes and a git file mode. SetFiles uses 0100644 for plain files,
// LoadDir also stores 0100755 for executables and 0120000 for symlinks whose content is the link
// target, and LoadGit keeps whatever mode git reports.
struct DFile {
  std::string content;
  int mode = 0100644;
};

// Hex SHA-1 of data through OpenSSL's one-shot EVP_Digest; n comes back as the digest length, so
// the result is 40 lowercase hex digits.
std::string sha1Hex(const std::string& data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), md, &n, EVP_sha1(), nullptr);
  return hexLower(md, n);
}

// Git's blob object id: SHA-1 over the header "blob <size>", a NUL byte, then the content. A
// 5-byte file hashes "blob 5", NUL, and its five bytes, so ids match what git prints for the same
// bytes.
std::string blobId(const std::string& content) {
  return sha1Hex("blob " + std::to_string(content.size()) + std::string(1, '\0') + content);
}

// Six octal digits, the form git trees and GitLab's tree API use: 0100644 becomes "100644" and
// 040000 becomes "040000".
std::string modeText(int mode) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%06o", mode);
  return buf;
}

// "2026-03-09T19:44:03.074Z", the form of GitLab's database time stamps.
std::string nowStamp() {
  // Milliseconds since the epoch give both the whole seconds for gmtime_r and the fraction printed
  // as %03d.
  auto now = std::chrono::system_clock::now();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  time_t secs = static_cast<time_t>(ms / 1000);
  struct tm tm {};
  // gmtime_r gives UTC without the shared static buffer of gmtime, which matters because handlers
  // run on many threads.
  gmtime_r(&secs, &tm);
  char buf[96];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(ms % 1000));
  return buf;
}

// Compact JSON with no indentation; invalid UTF-8 inside strings is replaced instead of throwing,
// so file contents or notes with stray bytes still produce an answer.
std::string dumpJSON(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

// GitLab answers most errors as {"message": ...} but parameter errors as {"error": ...}; both
// shapes are kept so clients can be tested against each.
Json msgBody(const std::string& m) { return Json{{"message", m}}; }
Json errBody(const std::string& m) { return Json{{"error", m}}; }

}  // namespace

// Standard error of the command is discarded.
Result<std::string> runArgv(const std::vector<std::string>& argv) {
  // Runs argv[0], found through PATH, with its stdout captured into a string; an empty argv fails
  // before anything is spawned.
  if (argv.empty()) return Err("no command");
  int fds[2];
  // O_CLOEXEC keeps both pipe ends out of the child apart from the dup2 onto fd 1, so no stray
  // copy of the write end stops the read loop from seeing end of file.
  if (pipe2(fds, O_CLOEXEC) != 0) return Err("pipe failed");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // The child's stdout becomes the pipe's write end and its stderr is opened on /dev/null.
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, argv[0].c_str(), &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  // The parent's copy of the write end is closed straight away; while any writer remains, read()
  // never returns 0.
  close(fds[1]);
  if (rc != 0) {
    close(fds[0]);
    return Err("cannot run " + argv[0]);
  }
  std::string out;
  char buf[65536];
  // The whole output is read before waiting for the child, retrying on EINTR, so a child that
  // writes more than the pipe buffer holds never blocks on a full pipe.
  for (;;) {
    ssize_t n = read(fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  close(fds[0]);
  int status = 0;
  // Reaps the child, retrying when a signal interrupts the wait.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A non-zero exit or a death by signal becomes an error carrying the command line joined with
  // spaces, such as "git -C repo cat-file blob abc failed"; output already read is dropped.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::string cmd;
    for (const auto& a : argv) cmd += (cmd.empty() ? "" : " ") + a;
    return Err(cmd + " failed");
  }
  return out;
}

namespace {

// What handle() will send: status, body, content type, extra headers, and whether the body goes
// out with chunked transfer encoding, which archives use.
struct Answer {
  int status = 200;
  std::string body;
  std::string contentType = "application/json";
  std::vector<std::pair<std::string, std::string>> headers;
  bool chunked = false;
};

// Shortcut for a JSON answer with the default content type.
Answer json(int status, const Json& j) {
  Answer a;
  a.status = status;
  a.body = dumpJSON(j);
  return a;
}

// Offset paging as GitLab's OffsetHeaderBuilder writes it.
struct Paging {
  // Defaults follow GitLab: page 1 and 20 per page when the parameters are absent.
  int page = 1;
  int perPage = 20;
  // ok false makes the endpoint answer 400 with error as the message.
  bool ok = true;
  std::string error;
};

Paging readPaging(const httplib::Request& req) {
  Paging p;
  // An absent parameter keeps its default and counts as valid. A present one must be one to nine
  // characters of digits and minus signs, which keeps the value within int for std::stoi.
  auto num = [&](const char* key, int& out) {
    if (!req.has_param(key)) return true;
    std::string v = req.get_param_value(key);
    if (v.empty() || v.size() > 9 || v.find_first_not_of("-0123456789") != std::string::npos) return false;
    out = std::stoi(v);
    return true;
  };
  // per_page is checked first, so a request with both values bad reports only the per_page
  // message; zero and negative values are refused like non-numeric ones.
  if (!num("per_page", p.perPage) || p.perPage <= 0) {
    p.ok = false;
    p.error = "per_page has a value not allowed";
  } else if (!num("page", p.page) || p.page <= 0) {
    p.ok = false;
    p.error = "page does not have a valid value";
  }
  // Values above 100 become 100, so per_page=500 reads back as X-Per-Page 100. This also runs when
  // ok is false, where the value is unused.
  p.perPage = std::min(p.perPage, 100);  // clamped without an error
  return p;
}

template <typename T>
std::vector<T> slice(const std::vector<T>& all, const Paging& p) {
  // Zero-based index of the page's first element: page 3 at 20 per page starts at 40. A page past
  // the end yields an empty vector, not an error.
  size_t from = static_cast<size_t>(p.page - 1) * static_cast<size_t>(p.perPage);
  if (from >= all.size()) return {};
  // The last page may be short: 45 items, page 3, 20 per page gives items 40 to 44.
  size_t to = std::min(all.size(), from + static_cast<size_t>(p.perPage));
  return std::vector<T>(all.begin() + static_cast<std::ptrdiff_t>(from), all.begin() + static_cast<std::ptrdiff_t>(to));
}

void pagingHeaders(Answer& a, const Paging& p, size_t total, bool totals) {
  // Ceiling division with a floor of one page, so an empty list still reports X-Total-Pages 1; 45
  // items at 20 per page give 3 pages.
  size_t pages = std::max<size_t>(1, (total + static_cast<size_t>(p.perPage) - 1) / static_cast<size_t>(p.perPage));
  // A next page exists while the items up to this page fall short of the total. Page 2 of 45 at 20
  // gives 40 < 45, so X-Next-Page is 3. Page 3 gives 60, and the header is sent empty.
  bool more = static_cast<size_t>(p.page) * static_cast<size_t>(p.perPage) < total;
  a.headers.push_back({"X-Page", std::to_string(p.page)});
  a.headers.push_back({"X-Per-Page", std::to_string(p.perPage)});
  a.headers.push_back({"X-Next-Page", more ? std::to_string(p.page + 1) : ""});
  a.headers.push_back({"X-Prev-Page", p.page > 1 ? std::to_string(p.page - 1) : ""});
  // totals false leaves out X-Total and X-Total-Pages, as the tree endpoint does for very large
  // listings.
  if (totals) {
    a.headers.push_back({"X-Total", std::to_string(total)});
    a.headers.push_back({"X-Total-Pages", std::to_string(pages)});
  }
}

// True when path is dir itself or lies below it; an empty dir matches everything. The "/" in the
// prefix test keeps "src2/a" from counting as under "src".
bool under(const std::string& path, const std::string& dir) {
  return dir.empty() || path == dir || hasPrefix(path, dir + "/");
}

// Every entry carries one fixed time, as git archive stamps every entry with
// the commit's time: the same archive asked for twice is the same bytes.
constexpr time_t kArchiveTime = 1767225600;  // 2026-01-01 00:00:00 UTC

// Builds the zip in memory: an empty buffer source receives the archive when zip_close writes it,
// and is then read back whole.
Result<std::string> buildZip(const std::string& prefix, const std::vector<std::pair<std::string, DFile>>& files) {
  zip_error_t ze;
  zip_error_init(&ze);
  zip_source_t* src = zip_source_buffer_create(nullptr, 0, 0, &ze);
  if (!src) return Err("zip source failed");
  zip_t* za = zip_open_from_source(src, ZIP_TRUNCATE, &ze);
  if (!za) {
    zip_source_free(src);
    return Err("zip open failed");
  }
  // zip_close releases the archive together with its source; the extra reference lets the bytes be
  // read after the close and leaves the final zip_source_free to release them.
  zip_source_keep(src);
  // Records the directory entries already added, so a shared parent such as "prefix/src/" appears
  // only once.
  std::set<std::string> dirs;
  bool ok = true;
  // Directories get mode 040755 in the high 16 bits of the external attributes, where Unix unzip
  // tools read the mode, and the fixed archive time.
  auto addDir = [&](const std::string& d) {
    if (!dirs.insert(d).second) return;
    zip_int64_t idx = zip_dir_add(za, d.c_str(), ZIP_FL_ENC_UTF_8);
    if (idx < 0 ||
        zip_file_set_external_attributes(za, static_cast<zip_uint64_t>(idx), 0, ZIP_OPSYS_UNIX, 040755u << 16) != 0 ||
        zip_file_set_mtime(za, static_cast<zip_uint64_t>(idx), kArchiveTime, 0) != 0)
      ok = false;
  };
  // Every entry lives under the one top directory prefix. For example, "a/b/c.txt" yields
  // "prefix/", "prefix/a/" and "prefix/a/b/", then the file "prefix/a/b/c.txt".
  addDir(prefix + "/");
  for (const auto& [path, f] : files) {
    auto parts = split(path, "/");
    std::string d = prefix + "/";
    // Every path part but the last is a directory, added as a growing prefix.
    for (size_t i = 0; i + 1 < parts.size(); i++) {
      d += parts[i] + "/";
      addDir(d);
    }
    // The source reads straight from f.content, whose owner outlives zip_close below, where the
    // data is actually written. ZIP_FL_OVERWRITE replaces an entry of the same name instead of
    // failing.
    zip_source_t* fsrc = zip_source_buffer(za, f.content.data(), f.content.size(), 0);
    zip_int64_t idx =
        fsrc ? zip_file_add(za, (prefix + "/" + path).c_str(), fsrc, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE) : -1;
    // Only a successful zip_file_add takes the source over, so a failed one is freed here; the
    // file is skipped and the whole build reports failure at the end.
    if (idx < 0) {
      if (fsrc) zip_source_free(fsrc);
      ok = false;
      continue;
    }
    // The file's git mode, such as 0100755 for an executable, goes into the Unix attribute bits,
    // so extracted files keep their permissions.
    zip_file_set_external_attributes(za, static_cast<zip_uint64_t>(idx), 0, ZIP_OPSYS_UNIX,
                                     static_cast<zip_uint32_t>(f.mode) << 16);
    zip_file_set_mtime(za, static_cast<zip_uint64_t>(idx), kArchiveTime, 0);
  }
  // zip_close writes the entries and central directory into src; when it fails the archive is
  // still open and is discarded instead.
  if (zip_close(za) != 0) {
    zip_discard(za);
    ok = false;
  }
  std::string out;
  // Reads the finished bytes back: seek to the end for the size, rewind, then one read of exactly
  // that many bytes.
  if (ok && zip_source_open(src) == 0) {
    zip_source_seek(src, 0, SEEK_END);
    zip_int64_t size = zip_source_tell(src);
    zip_source_seek(src, 0, SEEK_SET);
    out.resize(static_cast<size_t>(std::max<zip_int64_t>(size, 0)));
    if (zip_source_read(src, out.data(), out.size()) != static_cast<zip_int64_t>(out.size())) ok = false;
    zip_source_close(src);
  }
  // Drops the reference kept above, which releases the buffer.
  zip_source_free(src);
  if (!ok) return Err("zip build failed");
  return out;
}

// GitLab's quick actions (Gitlab::QuickActions::Extractor): after every CR
// is deleted, a line that begins with "/" and a known command name, alone or
// followed by a space and its argument, runs and is taken out of the text;
// lines inside a ``` fence are left alone. Runs them on is and returns the
// text kept (trailing white space dropped); ran gets each command as run.
std::string runQuickActions(const std::string& text, DoubleIssue& is, std::vector<std::string>& ran) {
  // Command names are compared in lowercase against this set, and an unknown "/word" line stays in
  // the text. Only close, reopen, lock, unlock, title and the label commands change the issue; the
  // others are recorded in ran and removed from the text without any effect.
  static const std::set<std::string> kKnown = {
      "close",     "reopen",          "label",        "labels", "unlabel",   "remove_label", "relabel",
      "lock",      "unlock",          "title",        "assign", "unassign",  "milestone",    "remove_milestone",
      "due",       "remove_due_date", "confidential", "award",  "react",     "todo",         "done",
      "subscribe", "unsubscribe",     "estimate",     "spend",  "duplicate", "move",         "copy_metadata",
      "weight",    "shrug",           "tableflip"};
  // Splits a label argument on spaces, dropping one leading "~" per label and allowing quoted
  // names with spaces: ~bug ~"needs review" docs gives bug, needs review and docs. An unclosed
  // quote takes the rest of the argument.
  auto labelsOf = [](const std::string& arg) {
    std::vector<std::string> out;
    size_t i = 0;
    while (i < arg.size()) {
      while (i < arg.size() && arg[i] == ' ') i++;
      if (i < arg.size() && arg[i] == '~') i++;
      if (i >= arg.size()) break;
      size_t end;
      if (arg[i] == '"') {
        end = arg.find('"', i + 1);
        if (end == std::string::npos) end = arg.size();
        out.push_back(arg.substr(i + 1, end - i - 1));
        // Moves past the closing quote; after an unclosed quote i lands beyond the end and ends
        // the loop.
        i = end + 1;
      } else {
        end = arg.find(' ', i);
        if (end == std::string::npos) end = arg.size();
        out.push_back(arg.substr(i, end - i));
        i = end;
      }
    }
    return out;
  };
  std::vector<std::string> kept;
  bool fenced = false;
  // CRs are removed before splitting, so Windows line endings leave no "\r" in command names or
  // arguments.
  for (const auto& line : split(replaceAll(text, "\r", ""), "\n")) {
    // A line starting with ``` flips the fence and is always kept itself; command lines between an
    // opening and a closing fence stay as text.
    if (hasPrefix(line, "```")) fenced = !fenced;
    if (fenced || !hasPrefix(line, "/")) {
      kept.push_back(line);
      continue;
    }
    // The name runs from after the slash to the first space and the argument is trimmed: "/Label
    // ~bug " gives cmd "label" and arg "~bug".
    size_t sp = line.find(' ');
    std::string cmd = asciiLower(line.substr(1, sp == std::string::npos ? std::string::npos : sp - 1));
    std::string arg = sp == std::string::npos ? "" : trimSpace(line.substr(sp + 1));
    if (!kKnown.count(cmd)) {
      kept.push_back(line);
      continue;
    }
    // Recorded as run, lowercase name plus argument, for example "label ~bug"; this text is also
    // what a note made only of commands returns as its summary.
    ran.push_back(arg.empty() ? cmd : cmd + " " + arg);
    if (cmd == "close") is.state = "closed";
    if (cmd == "reopen") is.state = "opened";
    if (cmd == "lock") is.locked = true;
    if (cmd == "unlock") is.locked = false;
    // A /title without an argument is removed from the text but leaves the title as it was.
    if (cmd == "title" && !arg.empty()) is.title = arg;
    // Labels merge through a set, so duplicates collapse and the result stays sorted; /relabel
    // starts from an empty set and so replaces them all.
    if (cmd == "label" || cmd == "labels" || cmd == "relabel") {
      std::set<std::string> now(is.labels.begin(), is.labels.end());
      if (cmd == "relabel") now.clear();
      for (const auto& l : labelsOf(arg)) now.insert(l);
      is.labels.assign(now.begin(), now.end());
    }
    if (cmd == "unlabel" || cmd == "remove_label") {
      auto drop = labelsOf(arg);
      // /unlabel with no names removes every label; with names, each listed label is removed
      // wherever it occurs.
      if (drop.empty()) is.labels.clear();
      for (const auto& l : drop) is.labels.erase(std::remove(is.labels.begin(), is.labels.end(), l), is.labels.end());
    }
  }
  // Kept lines are rejoined with "\n"; trailing blank lines and spaces go, leading white space
  // stays.
  std::string out = join(kept, "\n");
  while (!out.empty() && std::isspace(static_cast<unsigned char>(out.back()))) out.pop_back();
  // The commands are also appended to the issue's own record, after any it already had.
  for (const auto& r : ran) is.quickActions.push_back(r);
  return out;
}

}  // namespace

// All mutable data of the double; every access goes through GitLabDouble::mu_, including the
// mutable caches that const methods fill.
struct GitLabDouble::State {
  std::map<std::string, DFile> files;
  std::string branch;
  // The sha set by options or LoadGit; when empty, head() derives one from the files.
  std::string headSha;
  std::vector<DoubleCommit> commits;
  std::vector<DoubleMember> projectMembers, groupMembers, users;
  std::vector<DoubleIssue> issues;
  // Note ids come from one counter starting at 1000 and shared by all issues, so ids stay unique
  // within one double.
  int64_t nextNoteId = 1000;
  // Faults are tried in insertion order and the first match applies.
  std::vector<DoubleFault> faults;
  std::chrono::milliseconds delay{0};
  // Request counts by endpoint name plus "unauthorized", the overall total, and a "METHOD target"
  // line per request; ResetCounters clears all three.
  std::map<std::string, int> counts;
  int total = 0;
  std::vector<std::string> log;

  mutable std::string headCache;  // derived head sha; cleared when files change

  // The whole recursive tree listing, built once per change of the files:
  // every directory (ascending path) then every file, as GitLab orders it.
  struct Listed {
    // Points at a key of files or dirCache; std::map and std::set nodes stay put until
    // filesChanged clears both along with this listing.
    const std::string* path;
    bool dir;
    std::string id;
    int mode;
  };
  mutable std::vector<Listed> listCache;
  // Every directory that holds a file at any depth, without the root; filled by listing(), so it
  // is only complete after listing() has run.
  mutable std::set<std::string> dirCache;
  mutable bool listValid = false;

  // Must follow every change to files: it drops the cached head sha and the listing, whose path
  // pointers would otherwise dangle.
  void filesChanged() {
    headCache.clear();
    listValid = false;
    listCache.clear();
    dirCache.clear();
  }

  // A directory's id is a hash of its entries' names, modes and ids, as a git
  // tree's is, so it changes exactly when anything below it changes.
  const std::vector<Listed>& listing() const {
    if (listValid) return listCache;
    std::map<std::string, std::vector<std::string>> children;  // dir → "mode name\0id" lines
    std::vector<Listed> blobs;
    // Each file's line goes under its parent directory, and its ancestors go into dirCache. The
    // walk up stops at the first ancestor already there, whose own ancestors were added along with
    // it.
    for (const auto& [fp, f] : files) {
      size_t slash = fp.rfind('/');
      std::string parent = slash == std::string::npos ? "" : fp.substr(0, slash);
      std::string id = blobId(f.content);
      children[parent].push_back(modeText(f.mode) + " " + fp.substr(slash + 1) + std::string(1, '\0') + id);
      blobs.push_back({&fp, false, id, f.mode});
      for (std::string d = parent; !d.empty(); d = d.rfind('/') == std::string::npos ? "" : d.substr(0, d.rfind('/')))
        if (!dirCache.insert(d).second) break;
    }
    // Directories are hashed deepest first, so each subdirectory's line is already among its
    // parent's children when the parent is hashed; stable_sort keeps the set's path order within
    // one depth.
    std::vector<const std::string*> byDepth;
    for (const auto& d : dirCache) byDepth.push_back(&d);
    auto depth = [](const std::string* d) { return std::count(d->begin(), d->end(), '/'); };
    std::stable_sort(byDepth.begin(), byDepth.end(), [&](auto a, auto b) { return depth(a) > depth(b); });
    std::map<std::string, std::string> treeIds;
    for (const std::string* d : byDepth) {
      auto& lines = children[*d];
      // Sorting makes the id independent of the order in which files were visited.
      std::sort(lines.begin(), lines.end());
      std::string all;
      for (const auto& l : lines) all += l;
      // The id is SHA-1 over "tree <size>", a NUL byte and the joined lines; the directory then
      // adds itself as a 040000 line to its parent, so a change in any file changes every id on
      // its way up. The root's lines are gathered but never hashed.
      std::string id = sha1Hex("tree " + std::to_string(all.size()) + std::string(1, '\0') + all);
      treeIds[*d] = id;
      size_t slash = d->rfind('/');
      std::string parent = slash == std::string::npos ? "" : d->substr(0, slash);
      children[parent].push_back("040000 " + d->substr(slash + 1) + std::string(1, '\0') + id);
    }
    // Final order: directories in ascending path order, then files in ascending path order, both
    // from sorted containers.
    for (const auto& d : dirCache) listCache.push_back({&d, true, treeIds[d], 040000});
    for (auto& b : blobs) listCache.push_back(std::move(b));
    listValid = true;
    return listCache;
  }

  // An explicit headSha wins. Otherwise the sha is SHA-1 over each path and blob id, NUL-separated
  // in path order, so it changes whenever any file's name or content does; the result is cached
  // until filesChanged.
  std::string head() const {
    if (!headSha.empty()) return headSha;
    if (headCache.empty()) {
      std::string all;
      for (const auto& [p, f] : files) all += p + '\0' + blobId(f.content) + '\0';
      headCache = sha1Hex(all);
    }
    return headCache;
  }
  // A ref is known when it is the branch, "HEAD" or the head sha, and, with no branch set, "main";
  // any other name or sha is unknown.
  bool knownRef(const std::string& ref) const {
    return ref == branch || ref == "HEAD" || ref == head() || (branch.empty() && ref == "main");
  }
};

// Branch and head sha start from the options; LoadGit may replace both later.
GitLabDouble::GitLabDouble(DoubleOptions o)
    : opt_(std::move(o)), srv_(std::make_unique<LoopbackServer>()), st_(std::make_unique<State>()) {
  st_->branch = opt_.defaultBranch;
  st_->headSha = opt_.headSha;
}

// Stopping here wakes delayed handlers before the server and State are destroyed.
GitLabDouble::~GitLabDouble() { Stop(); }

Outcome GitLabDouble::Start(const std::string& host, int port) {
  // Every keep-alive connection holds a server thread; the client pools up to
  // eight and tests may run several clients.
  srv_->http.new_task_queue = [] { return new httplib::ThreadPool(64); };
  // A very high per-connection request limit keeps pooled connections open for a whole test.
  srv_->http.set_keep_alive_max_count(100000);
  // Headers and body leave in separate writes; without this, Nagle and the
  // client's delayed ACK add some 40 ms to every answer.
  srv_->http.set_tcp_nodelay(true);
  // Idle keep-alive connections close after two seconds, which frees their pool threads.
  srv_->http.set_keep_alive_timeout(2);
  // Every request goes to handle(); POST waits for httplib's route dispatch
  // because the pre-routing hook runs before the body has been read.
  srv_->http.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    // Unhandled lets the POST route below read the body first. Every other method is answered
    // here, and findRoute gives anything but GET a 404.
    if (req.method == "POST") return httplib::Server::HandlerResponse::Unhandled;
    handle(req, res);
    return httplib::Server::HandlerResponse::Handled;
  });
  // Bodies are read raw and parsed here: the library refuses form bodies over
  // 8 KB, while real GitLab takes issue descriptions of up to 1 MB.
  srv_->http.Post(
      R"([\s\S]*)", [this](const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& read) {
        // The incoming request is const, so the body and the parsed form fields go into a copy.
        httplib::Request copy = req;
        read([&](const char* data, size_t len) {
          copy.body.append(data, len);
          // Returning false stops reading once the body passes 8 MB (8 << 20 bytes).
          return copy.body.size() <= (8u << 20);
        });
        // Form bodies are parsed into params, so handle() reads title, description and body the
        // same way as query parameters.
        if (copy.get_header_value("Content-Type").find("application/x-www-form-urlencoded") != std::string::npos)
          httplib::detail::parse_query_text(copy.body, copy.params);
        handle(copy, res);
      });
  // A failed bind is returned as an error naming host and port.
  if (!srv_->Start(port, host)) return Err("cannot bind " + host + ":" + std::to_string(port));
  return {};
}

// stopping_ is set under mu_ before the notify, so a handler about to wait either sees it before
// waiting or is woken by the notify; then the server stops.
void GitLabDouble::Stop() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  srv_->Stop();
}

std::string GitLabDouble::URL() const { return srv_->URL(); }
int GitLabDouble::Port() const { return srv_->Port(); }

// Adds or replaces one file and drops the caches in the same locked section.
void GitLabDouble::SetFile(const std::string& path, const std::string& content, int mode) {
  std::lock_guard<std::mutex> lock(mu_);
  st_->files[path] = DFile{content, mode};
  st_->filesChanged();
}

// Replaces the whole tree with plain files of mode 0100644.
void GitLabDouble::SetFiles(const std::map<std::string, std::string>& files) {
  std::lock_guard<std::mutex> lock(mu_);
  st_->files.clear();
  for (const auto& [p, c] : files) st_->files[p] = DFile{c, 0100644};
  st_->filesChanged();
}

// Reads into a local map first and swaps it in under the lock at the end, so a failed walk leaves
// the old files in place.
Outcome GitLabDouble::LoadDir(const std::string& dir) {
  std::map<std::string, DFile> files;
  std::error_code ec;
  fs::recursive_directory_iterator it(dir, ec), end;
  if (ec) return Err("cannot read " + dir + ": " + ec.message());
  for (; it != end; it.increment(ec)) {
    if (ec) return Err("cannot read " + dir + ": " + ec.message());
    const auto& p = it->path();
    // A .git directory is skipped together with everything below it.
    if (p.filename() == ".git") {
      it.disable_recursion_pending();
      continue;
    }
    // Keys are paths relative to dir with forward slashes, such as "src/main.c".
    std::string rel = p.lexically_relative(dir).generic_string();
    // Symlinks are checked first, so a link is stored with its target as content, not as the file
    // it points to. Entries that are neither links nor regular files, such as directories, add no
    // file.
    if (it->is_symlink()) {
      files[rel] = DFile{fs::read_symlink(p, ec).string(), 0120000};
    } else if (it->is_regular_file()) {
      std::ifstream in(p, std::ios::binary);
      std::stringstream ss;
      ss << in.rdbuf();
      auto perms = fs::status(p, ec).permissions();
      // Only the owner's execute bit chooses between 0100755 and 0100644.
      bool exec = (perms & fs::perms::owner_exec) != fs::perms::none;
      files[rel] = DFile{ss.str(), exec ? 0100755 : 0100644};
    }
  }
  std::lock_guard<std::mutex> lock(mu_);
  st_->files = std::move(files);
  st_->filesChanged();
  return {};
}

// Loads HEAD of a git repository by running git: files from ls-tree and cat-file, commits from
// log, and the branch from symbolic-ref.
Outcome GitLabDouble::LoadGit(const std::string& repo) {
  auto git = [&](std::vector<std::string> args) {
    // core.quotePath=false keeps non-ASCII paths as raw UTF-8 instead of octal escapes.
    std::vector<std::string> argv{"git", "-C", repo, "-c", "core.quotePath=false"};
    argv.insert(argv.end(), args.begin(), args.end());
    return runArgv(argv);
  };
  // Fails on a repository without commits, which aborts the load.
  auto head = git({"rev-parse", "--verify", "HEAD^{commit}"});
  if (!head) return head.error();
  // On a detached HEAD symbolic-ref fails quietly; the result is only used when it succeeded and
  // is not empty.
  auto branch = git({"symbolic-ref", "--short", "-q", "HEAD"});
  auto listing = git({"ls-tree", "-r", "-z", "HEAD"});
  if (!listing) return listing.error();
  std::map<std::string, DFile> files;
  // With -z each record is "mode type sha", a tab, then the path, ended by NUL, so paths with tabs
  // or newlines come through whole.
  for (const auto& rec : split(*listing, std::string(1, '\0'))) {
    auto tab = rec.find('\t');
    if (tab == std::string::npos) continue;
    auto meta = split(rec.substr(0, tab), " ");
    if (meta.size() != 3 || meta[1] != "blob") continue;  // submodules are not files
    // Runs one git process per blob.
    auto content = git({"cat-file", "blob", meta[2]});
    if (!content) return content.error();
    // The mode text is read as octal: "100755" gives 0100755.
    files[rec.substr(tab + 1)] = DFile{*content, std::stoi(meta[0], nullptr, 8)};
  }
  // Each commit starts with a 0x1e byte, its fields are separated by 0x1f, and --name-only lists
  // its changed paths one per line after them.
  auto log = git({"log", "--format=%x1e%H%x1f%an%x1f%cI%x1f%s", "--name-only", "HEAD"});
  if (!log) return log.error();
  std::vector<DoubleCommit> commits;
  for (const auto& chunk : split(*log, "\x1e")) {
    auto lines = split(chunk, "\n");
    // Skips the empty text before the first separator.
    if (lines.empty() || lines[0].empty()) continue;
    auto f = split(lines[0], "\x1f");
    if (f.size() < 4) continue;
    DoubleCommit c;
    c.sha = f[0];
    c.author = f[1];
    // git prints "2025-08-04T10:32:00+09:30"; GitLab adds milliseconds.
    c.createdAt = f[2].size() > 19 ? f[2].substr(0, 19) + ".000" + f[2].substr(19) : f[2];
    c.title = f[3];
    // The lines after the header are this commit's paths; blank lines between commits are skipped.
    for (size_t i = 1; i < lines.size(); i++)
      if (!lines[i].empty()) c.paths.push_back(lines[i]);
    commits.push_back(std::move(c));
  }
  // Files, commits, head sha and branch are replaced together under one lock.
  std::lock_guard<std::mutex> lock(mu_);
  st_->files = std::move(files);
  st_->filesChanged();
  st_->commits = std::move(commits);
  st_->headSha = trimASCIISpace(*head);
  // The branch keeps its previous value when HEAD is detached.
  if (branch && !trimASCIISpace(*branch).empty()) st_->branch = trimASCIISpace(*branch);
  return {};
}

// Fills gaps: a commit without a sha gets a SHA-1 of its index, author, time and paths, so the
// same input at the same position always gets the same sha; a missing title becomes "Update <first
// path>" or "Update files".
void GitLabDouble::SetCommits(std::vector<DoubleCommit> commits) {
  for (size_t i = 0; i < commits.size(); i++) {
    auto& c = commits[i];
    if (c.sha.empty()) c.sha = sha1Hex(std::to_string(i) + c.author + c.createdAt + join(c.paths, "\n"));
    if (c.title.empty()) c.title = "Update " + (c.paths.empty() ? std::string("files") : c.paths[0]);
  }
  std::lock_guard<std::mutex> lock(mu_);
  st_->commits = std::move(commits);
}

void GitLabDouble::SetMembers(std::vector<DoubleMember> project, std::vector<DoubleMember> group) {
  std::lock_guard<std::mutex> lock(mu_);
  st_->projectMembers = std::move(project);
  st_->groupMembers = std::move(group);
}

// Users are searched by the users endpoint ahead of project and group members.
void GitLabDouble::AddUser(DoubleMember u) {
  std::lock_guard<std::mutex> lock(mu_);
  st_->users.push_back(std::move(u));
}

// An iid of 0 means the next free one: one above the highest iid present, so iids 1, 2 and 5 give
// 6.
int64_t GitLabDouble::AddIssue(DoubleIssue is) {
  std::lock_guard<std::mutex> lock(mu_);
  if (is.iid == 0) {
    int64_t maxIID = 0;
    for (const auto& x : st_->issues) maxIID = std::max(maxIID, x.iid);
    is.iid = maxIID + 1;
  }
  if (is.createdAt.empty()) is.createdAt = nowStamp();
  // Labels are kept sorted, the same order the label commands in runQuickActions produce.
  std::sort(is.labels.begin(), is.labels.end());
  for (auto& n : is.notes) {
    // Notes with id 0 draw from the shared counter; empty times become now.
    if (n.id == 0) n.id = st_->nextNoteId++;
    if (n.createdAt.empty()) n.createdAt = nowStamp();
  }
  st_->issues.push_back(is);
  // Returns the iid actually used, which issue_new uses to find the stored issue again.
  return is.iid;
}

// Nothing is stored when no issue has this iid.
void GitLabDouble::AddNote(int64_t iid, DoubleNote n) {
  std::lock_guard<std::mutex> lock(mu_);
  for (auto& is : st_->issues) {
    if (is.iid != iid) continue;
    if (n.id == 0) n.id = st_->nextNoteId++;
    if (n.createdAt.empty()) n.createdAt = nowStamp();
    is.notes.push_back(std::move(n));
    return;
  }
}

// Returns a copy, so callers can inspect it while handlers keep running.
std::vector<DoubleIssue> GitLabDouble::Issues() const {
  std::lock_guard<std::mutex> lock(mu_);
  return st_->issues;
}

void GitLabDouble::AddFault(DoubleFault f) {
  std::lock_guard<std::mutex> lock(mu_);
  st_->faults.push_back(std::move(f));
}

void GitLabDouble::ClearFaults() {
  std::lock_guard<std::mutex> lock(mu_);
  st_->faults.clear();
}

// Applies to each request after this call, added to any fault's own delay.
void GitLabDouble::SetDelay(std::chrono::milliseconds perRequest) {
  std::lock_guard<std::mutex> lock(mu_);
  st_->delay = perRequest;
}

// An endpoint never requested counts 0.
int GitLabDouble::Count(const std::string& endpoint) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = st_->counts.find(endpoint);
  return it == st_->counts.end() ? 0 : it->second;
}

int GitLabDouble::Total() const {
  std::lock_guard<std::mutex> lock(mu_);
  return st_->total;
}

std::vector<std::string> GitLabDouble::Requests() const {
  std::lock_guard<std::mutex> lock(mu_);
  return st_->log;
}

void GitLabDouble::ResetCounters() {
  std::lock_guard<std::mutex> lock(mu_);
  st_->counts.clear();
  st_->total = 0;
  st_->log.clear();
}

// Sleeps up to d while watching stopping_: true when the time ran out, false when Stop came first.
// Zero or negative delays return true at once without taking the lock.
bool GitLabDouble::wait(std::chrono::milliseconds d) {
  if (d.count() <= 0) return true;
  std::unique_lock<std::mutex> lock(mu_);
  return !cv_.wait_for(lock, d, [this] { return stopping_; });
}

namespace {

// The route of one request, found on the raw path segments.
struct Route {
  // Stays "unrouted" unless findRoute recognises both method and path; handle() answers those with
  // 404.
  std::string endpoint = "unrouted";
  std::string projectSeg;  // still escaped
  std::string groupSeg;
  std::string filePath;  // decoded
  int64_t iid = 0;
  // True only for a recognised project endpoint; only those have their project segment checked.
  bool projectScoped = false;
};

// Matches on the raw, still-escaped path, so a project given as "group%2Fproject" stays one
// segment; segments are compared exactly, and a trailing slash adds an empty segment that matches
// nothing.
Route findRoute(const std::string& method, const std::string& rawPath) {
  Route r;
  auto s = split(rawPath, "/");
  // s[0] is the empty text before the leading slash; anything outside /api/v4/ is unrouted.
  if (s.size() < 4 || !s[0].empty() || s[1] != "api" || s[2] != "v4") return r;
  bool get = method == "GET", post = method == "POST";
  // The user, users and group member endpoints accept only GET; other methods stay unrouted.
  if (s[3] == "user" && s.size() == 4 && get) {
    r.endpoint = "user";
  } else if (s[3] == "users" && s.size() == 4 && get) {
    r.endpoint = "users";
  } else if (s[3] == "groups" && s.size() == 7 && s[5] == "members" && s[6] == "all" && get) {
    r.endpoint = "group_members";
    r.groupSeg = s[4];
  } else if (s[3] == "projects" && s.size() >= 5 && !s[4].empty()) {
    r.projectSeg = s[4];
    r.projectScoped = true;
    std::vector<std::string> rest(s.begin() + 5, s.end());
    // Compares the segments after the project with a pattern of exact words and "*" wildcards, the
    // counts having to match.
    auto is = [&](std::initializer_list<const char*> want) {
      if (rest.size() != want.size()) return false;
      size_t i = 0;
      for (const char* w : want) {
        if (*w != '*' && rest[i] != w) return false;
        i++;
      }
      return true;
    };
    if (rest.empty() && get)
      r.endpoint = "project";
    else if (is({"repository", "tree"}) && get)
      r.endpoint = "tree";
    else if (is({"repository", "commits"}) && get)
      r.endpoint = "commits";
    else if (is({"repository", "archive.zip"}) && get)
      r.endpoint = "archive";
    else if (is({"members", "all"}) && get)
      r.endpoint = "members";
    else if (is({"repository", "files", "*", "raw"}) && get && pathUnescape(rest[2])) {
      r.filePath = *pathUnescape(rest[2]);
      r.endpoint = "raw";
    } else if (is({"issues"}) && (get || post))
      r.endpoint = get ? "issues" : "issue_new";
    else if (is({"issues", "*", "notes"}) && (get || post) && !rest[1].empty() &&
             rest[1].find_first_not_of("0123456789") == std::string::npos && rest[1].size() < 18) {
      r.endpoint = get ? "notes" : "note_new";
      r.iid = std::stoll(rest[1]);
    }
    // A project path with an unknown tail is unrouted rather than project scoped, so it gets a
    // plain 404 without any project check.
    if (r.endpoint == "unrouted") r.projectScoped = false;
  }
  return r;
}

// One user shape for every endpoint; the caller chooses the id, which is not stored with the
// member.
Json userJSON(const std::string& base, int64_t id, const DoubleMember& m) {
  return Json{{"id", id},
              {"username", m.username},
              {"name", m.name},
              {"state", "active"},
              {"locked", false},
              {"avatar_url", nullptr},
              {"web_url", base + "/" + m.username}};
}

}  // namespace

void GitLabDouble::handle(const httplib::Request& req, httplib::Response& res) {
  // The target keeps the query and the original escaping; path is used only when it is empty.
  std::string target = req.target.empty() ? req.path : req.target;
  std::string rawPath = target.substr(0, target.find('?'));
  Route route = findRoute(req.method, rawPath);

  DoubleFault fault;
  bool faulted = false;
  std::chrono::milliseconds delay{0};
  {
    // Counting, logging and fault choice happen before any delay, so Requests() shows a request
    // while it is still waiting.
    std::lock_guard<std::mutex> lock(mu_);
    st_->total++;
    st_->counts[route.endpoint]++;
    st_->log.push_back(req.method + " " + target);
    delay = st_->delay;
    // times 0 marks a used-up fault, a negative times never runs out, and a positive one counts
    // down on each use. The pattern is matched as a substring of the whole target, query included.
    for (auto& f : st_->faults) {
      if (f.times == 0) continue;
      if (!f.method.empty() && f.method != req.method) continue;
      if (target.find(f.pattern) == std::string::npos) continue;
      if (f.times > 0) f.times--;
      fault = f;
      faulted = true;
      break;
    }
  }
  // The wait holds no lock, so other requests go on; a Stop during it makes this request answer
  // 503.
  if (!wait(delay + (faulted ? fault.delay : std::chrono::milliseconds(0)))) {
    res.status = 503;
    res.set_content(dumpJSON(msgBody("503 Service Unavailable")), "application/json");
    return;
  }

  Answer a;
  bool pendingWrite = false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Reads go through a const reference; only the counters below are written under this lock.
    const State& st = *st_;
    std::string base = URL();

    // Token: the header, a bearer token or the private_token parameter.
    std::string token = req.get_header_value("PRIVATE-TOKEN");
    std::string authz = req.get_header_value("Authorization");
    // Token sources in order: the PRIVATE-TOKEN header, then an Authorization Bearer token, then
    // the private_token parameter.
    if (token.empty() && hasPrefix(authz, "Bearer ")) token = authz.substr(7);
    if (token.empty()) token = req.get_param_value("private_token");
    // With no token configured, any token or none is accepted.
    bool tokenOK = opt_.token.empty() || token == opt_.token;
    bool projectOK = false;
    std::optional<std::string> projectDecoded = route.projectScoped ? pathUnescape(route.projectSeg) : std::nullopt;
    // The project matches by path with namespace, case-insensitively, or by numeric id:
    // "Group%2FApp" or "42" both match project "group/app" with id 42.
    if (projectDecoded)
      projectOK =
          toLower(*projectDecoded) == toLower(opt_.project) || *projectDecoded == std::to_string(opt_.projectId);
    // group is the text before the first slash and slug the text after the last: "a/b/c" gives "a"
    // and "c". Without a slash both are the whole project path.
    std::string group = opt_.project.substr(0, opt_.project.find('/'));
    std::string slug = opt_.project.substr(opt_.project.rfind('/') + 1);

    // Checks run in this order: unknown route, wrong token, missing token where one is needed,
    // wrong project, scripted fault status, then the endpoint. So a fault status only shows on
    // requests that pass authentication and the project check.
    if (route.endpoint == "unrouted") {
      a = json(404, errBody("404 Not Found"));
    } else if (!token.empty() && !tokenOK) {
      // A token that is present but wrong is always 401, whatever the endpoint.
      a = json(401, msgBody("401 Unauthorized"));
      st_->counts["unauthorized"]++;
    } else if (token.empty() && !tokenOK &&
               (route.endpoint == "user" || route.endpoint == "users" || opt_.visibility != "public" ||
                req.method != "GET")) {
      // Private projects hide themselves rather than ask for a login.
      if (route.projectScoped && opt_.visibility != "public")
        a = json(404, msgBody("404 Project Not Found"));
      else if (route.endpoint == "group_members" && opt_.visibility != "public")
        a = json(404, msgBody("404 Group Not Found"));
      else
        a = json(401, msgBody("401 Unauthorized"));
      // A missing token is refused for the user endpoints, for any non-public project and for
      // every non-GET request; public GETs go through anonymously.
      st_->counts["unauthorized"]++;
    } else if (route.projectScoped && !projectOK) {
      a = json(404, msgBody("404 Project Not Found"));
    } else if (faulted && fault.status != 0) {
      // A fault with status 0 adds only delay, headers, endless pages or a dropped body, and keeps
      // the normal answer.
      a.status = fault.status;
      a.body = fault.body;
      a.contentType = fault.contentType;
    } else if (route.endpoint == "project") {
      // default_branch is null when no branch is set or the repository has no files, and
      // empty_repo follows the file count.
      a = json(200, Json{{"id", opt_.projectId},
                         {"description", ""},
                         {"name", opt_.projectName},
                         {"path", slug},
                         {"path_with_namespace", opt_.project},
                         {"default_branch", st.branch.empty() || st.files.empty() ? Json(nullptr) : Json(st.branch)},
                         {"visibility", opt_.visibility},
                         {"empty_repo", st.files.empty()},
                         {"web_url", base + "/" + opt_.project}});
    } else if (route.endpoint == "user") {
      Json u = userJSON(base, 1, opt_.currentUser);
      // A username starting with "project_" is reported as a bot.
      u["bot"] = hasPrefix(opt_.currentUser.username, "project_");
      a = json(200, u);
    } else if (route.endpoint == "users") {
      // Looks up one username case-insensitively; only the first match across users, project
      // members and group members is returned, with an id counted from 101 over the three lists in
      // that order. No username gives an empty list.
      std::string want = toLower(req.get_param_value("username"));
      Json list = Json::array();
      int64_t id = 100;
      for (const auto* src : {&st.users, &st.projectMembers, &st.groupMembers}) {
        for (const auto& m : *src) {
          id++;
          if (list.empty() && !want.empty() && toLower(m.username) == want) list.push_back(userJSON(base, id, m));
        }
      }
      a = json(200, list);
    } else if (route.endpoint == "members" || route.endpoint == "group_members") {
      std::string g = pathUnescape(route.groupSeg).value_or("");
      // Group members need the group segment to decode to the project's namespace and the project
      // path to have a namespace at all.
      if (route.endpoint == "group_members" && (!pathUnescape(route.groupSeg) || toLower(g) != toLower(group) ||
                                                opt_.project.find('/') == std::string::npos)) {
        a = json(404, msgBody("404 Group Not Found"));
      } else {
        Paging p = readPaging(req);
        if (!p.ok) {
          a = json(400, errBody(p.error));
        } else {
          // Ids follow page position, 1001 upward for project members and 2001 upward for group
          // members, starting again on every page.
          const auto& all = route.endpoint == "members" ? st.projectMembers : st.groupMembers;
          Json list = Json::array();
          int64_t id = route.endpoint == "members" ? 1000 : 2000;
          for (const auto& m : slice(all, p)) {
            Json j = userJSON(base, ++id, m);
            // Every member is reported with the same access level.
            j["access_level"] = 30;
            j["expires_at"] = nullptr;
            j["membership_state"] = "active";
            list.push_back(j);
          }
          a = json(200, list);
          pagingHeaders(a, p, all.size(), true);
        }
      }
    } else if (route.endpoint == "tree") {
      // ref defaults to the branch; path limits the listing to one directory and recursive widens
      // it to every depth.
      std::string ref = req.has_param("ref") ? req.get_param_value("ref") : st.branch;
      std::string path = req.get_param_value("path");
      bool recursive = req.get_param_value("recursive") == "true";
      Paging p = readPaging(req);
      if (!p.ok) {
        a = json(400, errBody(p.error));
      } else if (st.files.empty() || !st.knownRef(ref)) {
        // An empty repository or an unknown ref has no tree.
        a = json(404, msgBody("404 Tree Not Found"));
      } else {
        const auto& listed = st.listing();
        // A path that is not a known directory, such as a file's path, is 404.
        if (!path.empty() && !st.dirCache.count(path)) {
          a = json(404, msgBody("404 invalid revision or path Not Found"));
        } else {
          // Non-recursive keeps entries directly inside path, recursive everything below: for path
          // "src", "src/a.c" passes both and "src/x/b.c" only the recursive one.
          auto wanted = [&](const std::string& e) {
            if (!path.empty() && !hasPrefix(e, path + "/")) return false;
            if (recursive) return true;
            std::string rest = path.empty() ? e : e.substr(path.size() + 1);
            return rest.find('/') == std::string::npos;
          };
          // Records are built for the requested page only.
          std::vector<const State::Listed*> all;
          // The full recursive listing is already in GitLab's order, so only the requested page's
          // slots get pointers and the rest stay null; slice then takes exactly those. Page 2 at
          // 100 per page fills slots 100 to 199.
          if (path.empty() && recursive) {
            // The whole listing: only the requested page needs pointers.
            size_t from = std::min(listed.size(), static_cast<size_t>(p.page - 1) * static_cast<size_t>(p.perPage));
            size_t to = std::min(listed.size(), from + static_cast<size_t>(p.perPage));
            all.assign(listed.size(), nullptr);
            for (size_t k = from; k < to; k++) all[k] = &listed[k];
          } else {
            all.reserve(listed.size());
            for (const auto& e : listed)
              if (wanted(*e.path)) all.push_back(&e);
          }
          Json list = Json::array();
          for (const State::Listed* e : slice(all, p)) {
            const std::string& ep = *e->path;
            std::string name = ep.substr(ep.rfind('/') + 1);
            list.push_back(Json{{"id", e->id},
                                {"name", name},
                                {"type", e->dir ? "tree" : "blob"},
                                {"path", ep},
                                {"mode", modeText(e->mode)}});
          }
          a = json(200, list);
          // Totals are sent only below 10000 entries; X-Next-Page is still worked out from the
          // count.
          pagingHeaders(a, p, all.size(), all.size() < 10000);
        }
      }
    } else if (route.endpoint == "raw") {
      // Raw files default to HEAD. An empty ref is 400, an unknown ref is 404 Commit Not Found,
      // and only then is the file looked up.
      std::string ref = req.has_param("ref") ? req.get_param_value("ref") : "HEAD";
      auto it = st.files.find(route.filePath);
      if (ref.empty()) {
        a = json(400, errBody("ref is empty"));
      } else if (!st.knownRef(ref)) {
        a = json(404, msgBody("404 Commit Not Found"));
      } else if (it == st.files.end()) {
        a = json(404, msgBody("404 File Not Found"));
      } else {
        std::string name = route.filePath.substr(route.filePath.rfind('/') + 1);
        a.body = it->second.content;
        a.contentType = "text/plain; charset=utf-8";
        // The file name goes into Content-Disposition both quoted and through pathEscape; the
        // X-Gitlab headers give size, blob id and the head sha, which is the same whatever ref was
        // asked for.
        a.headers = {{"Content-Disposition", "inline; filename=\"" + name + "\"; filename*=UTF-8''" + pathEscape(name)},
                     {"X-Gitlab-File-Name", name},
                     {"X-Gitlab-File-Path", route.filePath},
                     {"X-Gitlab-Size", std::to_string(it->second.content.size())},
                     {"X-Gitlab-Ref", ref},
                     {"X-Gitlab-Blob-Id", blobId(it->second.content)},
                     {"X-Gitlab-Commit-Id", st.head()}};
      }
    } else if (route.endpoint == "commits") {
      // An empty ref_name skips the ref check and an unknown ref gives an empty list, not 404.
      // path keeps commits that touched a path at or below it.
      std::string ref = req.get_param_value("ref_name");
      std::string path = req.get_param_value("path");
      Paging p = readPaging(req);
      if (!p.ok) {
        a = json(400, errBody(p.error));
      } else {
        std::vector<const DoubleCommit*> hits;
        if (ref.empty() || st.knownRef(ref)) {
          for (const auto& c : st.commits) {
            bool touches = path.empty() || std::any_of(c.paths.begin(), c.paths.end(),
                                                       [&](const std::string& cp) { return under(cp, path); });
            if (touches) hits.push_back(&c);
          }
        }
        Json list = Json::array();
        for (const auto* c : slice(hits, p)) {
          // Author emails come from the name: spaces become dots and the result is lowercased.
          list.push_back(Json{{"id", c->sha},
                              {"short_id", c->sha.substr(0, 8)},
                              {"created_at", c->createdAt},
                              {"parent_ids", Json::array()},
                              {"title", c->title},
                              {"message", c->title + "\n"},
                              {"author_name", c->author},
                              {"author_email", toLower(replaceAll(c->author, " ", ".")) + "@example.com"},
                              {"authored_date", c->createdAt},
                              {"committer_name", c->author},
                              {"committer_email", toLower(replaceAll(c->author, " ", ".")) + "@example.com"},
                              {"committed_date", c->createdAt},
                              {"trailers", Json::object()},
                              {"extended_trailers", Json::object()},
                              {"web_url", base + "/" + opt_.project + "/-/commit/" + c->sha}});
        }
        a = json(200, list);
        // A full page always announces one more, even when it will be empty.
        bool full = list.size() == static_cast<size_t>(p.perPage);
        // No total headers here, so clients have to follow X-Next-Page until a page comes back
        // short.
        a.headers = {{"X-Page", std::to_string(p.page)},
                     {"X-Per-Page", std::to_string(p.perPage)},
                     {"X-Next-Page", full ? std::to_string(p.page + 1) : ""},
                     {"X-Prev-Page", p.page > 1 ? std::to_string(p.page - 1) : ""}};
      }
    } else if (route.endpoint == "archive") {
      // sha defaults to the branch and may be any ref knownRef accepts.
      std::string sha = req.has_param("sha") ? req.get_param_value("sha") : st.branch;
      std::string path = req.get_param_value("path");
      if (st.files.empty() || !st.knownRef(sha)) {
        a = json(404, msgBody("404 File Not Found"));
      } else {
        // Top directory and file name are slug, ref, head sha and path joined by dashes, with
        // slashes turned into dashes: slug "app", ref "main" and path "docs/api" give
        // "app-main-<sha>-docs-api".
        std::string prefix = slug + "-" + replaceAll(sha, "/", "-") + "-" + st.head();
        if (!path.empty()) prefix += "-" + replaceAll(path, "/", "-");
        std::vector<std::pair<std::string, DFile>> picked;
        for (const auto& [fp, f] : st.files)
          if (under(fp, path) || (hasSuffix(path, "/") && hasPrefix(fp, path))) picked.push_back({fp, f});
        a.contentType = "application/zip";
        a.chunked = true;
        a.headers = {{"Content-Disposition", "attachment; filename=\"" + prefix + ".zip\""},
                     {"Content-Transfer-Encoding", "binary"}};
        // A path missing at that commit: GitLab has sent 200 before it finds out.
        if (!picked.empty()) {
          // When nothing is picked the body stays empty while the status is still 200.
          auto zip = buildZip(prefix, picked);
          if (zip) {
            a.body = std::move(*zip);
          } else {
            a = json(500, msgBody("500 Internal Server Error"));
          }
        }
      }
    } else if (route.endpoint == "issues") {
      Paging p = readPaging(req);
      if (!p.ok) {
        a = json(400, errBody(p.error));
      } else {
        std::vector<std::string> want;
        // labels=a,b keeps issues that carry every listed label; state defaults to all.
        for (const auto& l : split(req.get_param_value("labels"), ","))
          if (!trimSpace(l).empty()) want.push_back(trimSpace(l));
        std::string state = req.has_param("state") ? req.get_param_value("state") : "all";
        std::vector<const DoubleIssue*> hits;
        for (const auto& is : st.issues) {
          bool ok = state == "all" || is.state == state;
          for (const auto& w : want)
            if (std::find(is.labels.begin(), is.labels.end(), w) == is.labels.end()) ok = false;
          if (ok) hits.push_back(&is);
        }
        // Newest first unless sort=asc; equal times are ordered by iid in the same direction.
        bool asc = req.get_param_value("sort") == "asc";
        std::stable_sort(hits.begin(), hits.end(), [&](const DoubleIssue* x, const DoubleIssue* y) {
          if (x->createdAt != y->createdAt) return asc ? x->createdAt < y->createdAt : x->createdAt > y->createdAt;
          return asc ? x->iid < y->iid : x->iid > y->iid;
        });
        Json list = Json::array();
        // Every issue names the configured current user as author.
        for (const auto* is : slice(hits, p)) {
          // System notes do not count toward user_notes_count.
          int64_t userNotes =
              std::count_if(is->notes.begin(), is->notes.end(), [](const DoubleNote& n) { return !n.system; });
          list.push_back(Json{{"id", 68960000 + is->iid},
                              {"iid", is->iid},
                              {"project_id", opt_.projectId},
                              {"title", is->title},
                              {"description", is->description},
                              {"state", is->state},
                              {"created_at", is->createdAt},
                              {"updated_at", is->createdAt},
                              {"labels", is->labels},
                              {"discussion_locked", is->locked},
                              {"author", userJSON(base, 1, opt_.currentUser)},
                              {"user_notes_count", userNotes},
                              {"upvotes", 0},
                              {"downvotes", 0},
                              {"web_url", base + "/" + opt_.project + "/-/issues/" + std::to_string(is->iid)}});
        }
        a = json(200, list);
        pagingHeaders(a, p, hits.size(), true);
      }
    } else if (route.endpoint == "notes") {
      // The issue is looked up before paging is checked, so an unknown iid is 404 even with bad
      // paging.
      auto it =
          std::find_if(st.issues.begin(), st.issues.end(), [&](const DoubleIssue& is) { return is.iid == route.iid; });
      Paging p = readPaging(req);
      if (it == st.issues.end()) {
        a = json(404, msgBody("404 Issue Not Found"));
      } else if (!p.ok) {
        a = json(400, errBody(p.error));
      } else {
        std::vector<const DoubleNote*> notes;
        for (const auto& n : it->notes) notes.push_back(&n);
        bool asc = req.get_param_value("sort") == "asc";
        // Notes sort by time with ties broken by id, newest first unless sort=asc.
        std::stable_sort(notes.begin(), notes.end(), [&](const DoubleNote* x, const DoubleNote* y) {
          if (x->createdAt != y->createdAt) return asc ? x->createdAt < y->createdAt : x->createdAt > y->createdAt;
          return asc ? x->id < y->id : x->id > y->id;
        });
        Json list = Json::array();
        // Each note author gets id 7, whoever it is.
        for (const auto* n : slice(notes, p)) {
          list.push_back(Json{{"id", n->id},
                              {"type", nullptr},
                              {"body", n->body},
                              {"author", userJSON(base, 7, DoubleMember{n->authorUsername, n->authorName})},
                              {"created_at", n->createdAt},
                              {"updated_at", n->createdAt},
                              {"system", n->system},
                              {"noteable_id", 68960000 + it->iid},
                              {"noteable_type", "Issue"},
                              {"project_id", opt_.projectId},
                              {"resolvable", false},
                              {"confidential", false},
                              {"internal", false},
                              {"noteable_iid", it->iid}});
        }
        a = json(200, list);
        pagingHeaders(a, p, notes.size(), true);
      }
    } else {
      pendingWrite = true;  // issue_new and note_new, below
    }
  }

  // Writes change the state; done under a second short lock so that the
  // read-only answers above share one code path.
  if (pendingWrite && route.endpoint == "issue_new") {
    // A non-empty title is required; labels are split on commas, trimmed, deduplicated and sorted.
    std::string title = req.get_param_value("title");
    if (!req.has_param("title") || title.empty()) {
      a = json(400, errBody("title is missing"));
    } else {
      DoubleIssue is;
      is.title = title;
      std::set<std::string> labels;
      for (const auto& l : split(req.get_param_value("labels"), ","))
        if (!trimSpace(l).empty()) labels.insert(trimSpace(l));
      is.labels.assign(labels.begin(), labels.end());
      std::vector<std::string> ran;
      // Quick actions in the description run on the new issue before it is stored, so "/label
      // ~bug" or "/close" shape the created issue and are removed from its description.
      is.description = runQuickActions(req.get_param_value("description"), is, ran);
      // AddIssue locks mu_ itself, so it runs with no lock held, since taking the non-recursive
      // mutex twice would deadlock; the issue is then read back by iid under a fresh lock for the
      // 201 answer.
      int64_t iid = AddIssue(is);
      std::lock_guard<std::mutex> lock(mu_);
      for (const auto& x : st_->issues) {
        if (x.iid != iid) continue;
        std::string base = URL();
        a = json(201, Json{{"id", 68960000 + x.iid},
                           {"iid", x.iid},
                           {"project_id", opt_.projectId},
                           {"title", x.title},
                           {"description", x.description},
                           {"state", x.state},
                           {"created_at", x.createdAt},
                           {"updated_at", x.createdAt},
                           {"labels", x.labels},
                           {"author", userJSON(base, 1, opt_.currentUser)},
                           {"user_notes_count", 0},
                           {"web_url", base + "/" + opt_.project + "/-/issues/" + std::to_string(x.iid)},
                           {"subscribed", true}});
      }
    }
  } else if (pendingWrite && route.endpoint == "note_new") {
    // An unknown issue is 404 before the body is even looked at; a missing or empty body is 400.
    std::string body = req.get_param_value("body");
    bool known;
    {
      std::lock_guard<std::mutex> lock(mu_);
      known = std::any_of(st_->issues.begin(), st_->issues.end(),
                          [&](const DoubleIssue& is) { return is.iid == route.iid; });
    }
    if (!known) {
      a = json(404, msgBody("404 Issue Not Found"));
    } else if (!req.has_param("body") || body.empty()) {
      a = json(400, errBody("body is missing"));
    } else {
      std::vector<std::string> ran;
      std::string kept;
      {
        std::lock_guard<std::mutex> lock(mu_);
        // Quick actions change the issue in place, under the lock.
        for (auto& is : st_->issues)
          if (is.iid == route.iid) kept = runQuickActions(body, is, ran);
      }
      // A body of "/close" alone closes the issue and returns 202 with summary ["close"], and no
      // note is stored.
      if (kept.empty() && !ran.empty()) {
        // A note of quick actions only is no note.
        a = json(202, Json{{"commands_changes", Json::object()}, {"summary", ran}});
      } else {
        DoubleNote n;
        n.body = kept;
        n.authorUsername = opt_.currentUser.username;
        n.authorName = opt_.currentUser.name;
        // AddNote locks mu_ itself, so it runs after the lock above is released; the answer echoes
        // the kept text, not the original body.
        AddNote(route.iid, n);
        a = json(201, Json{{"body", kept},
                           {"system", false},
                           {"noteable_iid", route.iid},
                           {"author", userJSON(URL(), 1, opt_.currentUser)}});
      }
    }
  }

  // endlessPages always announces page+1, taking the page parameter as at least 1, so a client
  // that only follows X-Next-Page never stops on its own.
  if (faulted && fault.endlessPages) {
    int page = 1;
    if (req.has_param("page")) page = std::max(1, std::atoi(req.get_param_value("page").c_str()));
    a.headers.erase(
        std::remove_if(a.headers.begin(), a.headers.end(), [](const auto& h) { return h.first == "X-Next-Page"; }),
        a.headers.end());
    a.headers.push_back({"X-Next-Page", std::to_string(page + 1)});
  }

  if (faulted) {
    // Fault headers replace any header of the same name, compared case-insensitively, or are
    // added.
    for (const auto& [k, v] : fault.headers) {
      a.headers.erase(std::remove_if(a.headers.begin(), a.headers.end(),
                                     [&](const auto& h) { return asciiLower(h.first) == asciiLower(k); }),
                      a.headers.end());
      a.headers.push_back({k, v});
    }
  }

  res.status = a.status;
  // These two headers go on every answer.
  res.set_header("X-Content-Type-Options", "nosniff");
  res.set_header("X-Frame-Options", "SAMEORIGIN");
  for (const auto& [k, v] : a.headers) res.set_header(k, v);
  // The body moves into a shared string, which keeps it alive in the content providers after
  // handle() returns.
  auto data = std::make_shared<std::string>(std::move(a.body));
  if (faulted && fault.dropMidBody) {
    // dropMidBody announces the full length but sends only the first half, 10 bytes of a 20-byte
    // body, then returns false so the client sees a truncated response.
    size_t half = data->size() / 2;
    res.set_content_provider(data->size(), a.contentType,
                             [data, half](size_t offset, size_t length, httplib::DataSink& sink) {
                               if (offset >= half) return false;  // closes the connection with the body unfinished
                               sink.write(data->data() + offset, std::min(length, half - offset));
                               return true;
                             });
  } else if (a.chunked) {
    // Sends chunks of at most 64 KB, and sink.done() ends the chunked stream; an empty body sends
    // only the final chunk.
    res.set_chunked_content_provider(a.contentType, [data](size_t offset, httplib::DataSink& sink) {
      if (offset >= data->size()) {
        sink.done();
        return true;
      }
      sink.write(data->data() + offset, std::min<size_t>(64 * 1024, data->size() - offset));
      return true;
    });
  } else {
    res.set_content(*data, a.contentType);
  }
}
