#include "skill.h"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>
#include <unicode/utf8.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <deque>
#include <filesystem>
#include <optional>
#include <functional>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>
#include <unordered_map>

#include "health.h"
#include "people.h"
#include "text.h"

namespace fs = std::filesystem;

// ---- JSON ----

Json toJSON(const Issue& i) {
  Json j;
  j["rule"] = i.Rule;
  j["level"] = i.Level;
  j["msg"] = i.Msg;
  return j;
}

Json toJSON(const Contributor& c) {
  Json j;
  j["name"] = c.Name;
  j["commits"] = c.Commits;
  return j;
}

namespace {

template <typename T>
Json listJSON(const std::vector<T>& v) {
  Json a = Json::array();
  for (const auto& x : v) a.push_back(toJSON(x));
  return a;
}

Json textsOrNull(const std::vector<std::string>& v) {
  if (v.empty()) return nullptr;
  Json a = Json::array();
  for (const auto& s : v) a.push_back(s);
  return a;
}

}  // namespace

Json toJSON(const Skill& s) {
  Json j;
  j["name"] = s.Name;
  j["dirName"] = s.DirName;
  j["rel"] = s.Rel;
  j["team"] = s.Team;
  if (!s.DeclaredTeam.empty()) j["declaredTeam"] = s.DeclaredTeam;
  j["category"] = s.Category;
  j["depth"] = s.Depth;
  j["isSub"] = s.IsSub;
  j["isCopy"] = s.IsCopy;
  j["description"] = s.Description;
  if (!s.ZhName.empty()) j["zhName"] = s.ZhName;
  if (!s.Summary.empty()) j["summary"] = s.Summary;
  j["sizeBytes"] = s.SizeBytes;
  if (!s.SizeFrom.empty()) j["sizeFrom"] = s.SizeFrom;
  j["fileCount"] = s.FileCount;
  j["bodyLen"] = s.BodyLen;
  j["hash"] = s.Hash;
  if (!s.Author.empty()) j["author"] = s.Author;
  if (!s.Contributors.empty()) j["contributors"] = listJSON(s.Contributors);
  if (!s.Byline.empty()) j["byline"] = s.Byline;
  if (s.ModifiedAt != 0) j["modifiedAt"] = s.ModifiedAt;
  if (!s.ModifiedBy.empty()) j["modifiedBy"] = s.ModifiedBy;
  j["deps"] = textsOrNull(s.Deps);
  if (!s.Issues.empty()) j["issues"] = listJSON(s.Issues);
  return j;
}

Json toJSON(const Group& g) {
  Json j;
  j["name"] = g.Name;
  j["count"] = g.Count;
  if (!g.Categories.empty()) j["categories"] = listJSON(g.Categories);
  return j;
}

Json toJSON(const Stats& s) {
  Json j;
  j["total"] = s.Total;
  j["sub"] = s.Sub;
  j["copies"] = s.Copies;
  j["blocked"] = s.Blocked;
  j["warned"] = s.Warned;
  j["depEdge"] = s.DepEdge;
  return j;
}

std::shared_ptr<const Skill> FindSkill(const Index* idx, const std::string& name, const std::string& rel) {
  if (!idx) return nullptr;
  for (const auto& sk : idx->Skills)
    if (rel.empty() ? sk->Name == name : sk->Rel == rel) return sk;
  return nullptr;
}

Json toJSON(const Index& idx) {
  Json j;
  j["repo"] = idx.Repo;
  j["commit"] = idx.Commit;
  if (idx.Skills.empty()) {
    j["skills"] = nullptr;
  } else {
    Json a = Json::array();
    for (const auto& s : idx.Skills) a.push_back(toJSON(*s));
    j["skills"] = std::move(a);
  }
  j["teams"] = idx.Teams.empty() ? Json(nullptr) : listJSON(idx.Teams);
  j["stats"] = toJSON(idx.stats);
  return j;
}

// ---- SKILL.md ----

Split splitFrontmatter(std::string text) {
  Split out;
  // CR LF → LF in place: the text is most of a scan's memory traffic.
  if (text.find("\r\n") != std::string::npos) {
    size_t w = 0;
    for (size_t r = 0; r < text.size(); r++) {
      if (text[r] == '\r' && r + 1 < text.size() && text[r + 1] == '\n') continue;
      text[w++] = text[r];
    }
    text.resize(w);
  }
  if (text.size() >= 3 && text.compare(0, 3, "---") == 0) {
    size_t p = text.find("\n---", 3);
    if (p != std::string::npos) {
      out.front = text.substr(3, p - 3);
      text.erase(0, p + 4);
      out.body = std::move(text);
      out.found = true;
      return out;
    }
  }
  out.body = std::move(text);
  return out;
}

namespace {

// True when every byte of v is printable: well-formed UTF-8 with no control
// characters, and none of the code points YAML readers treat as line breaks
// or byte-order marks.
bool plainText(std::string_view v) {
  int32_t i = 0;
  const int32_t n = static_cast<int32_t>(v.size());
  while (i < n) {
    UChar32 c;
    U8_NEXT(v.data(), i, n, c);
    if (c < 0x20 || (c >= 0x7F && c < 0xA0) || c == 0x2028 || c == 0x2029 || c == 0xFEFF) return false;
  }
  return true;
}

bool keyChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-'; }

// The value of one "key: value" line as the YAML reader would give it, or
// nullopt for a form this reader leaves to it. *isNull is set for an empty
// value and the null words.
std::optional<std::string> simpleValue(std::string_view v, bool* isNull) {
  *isNull = false;
  while (!v.empty() && v.back() == ' ') v.remove_suffix(1);
  while (!v.empty() && v.front() == ' ') v.remove_prefix(1);
  if (v.empty() || v == "~" || v == "null" || v == "Null" || v == "NULL") {
    *isNull = true;
    return std::string();
  }
  if (!plainText(v)) return std::nullopt;
  char q = v.front();
  if (q == '"' || q == '\'') {
    // Quoted without escapes: the text between the quotes, exactly.
    if (v.size() < 2 || v.back() != q) return std::nullopt;
    std::string_view in = v.substr(1, v.size() - 2);
    if (in.find(q) != std::string_view::npos || (q == '"' && in.find('\\') != std::string_view::npos))
      return std::nullopt;
    return std::string(in);
  }
  // Indicators, block and flow scalars, anchors, tags and reserved starts.
  if (std::strchr("-?:,[]{}#&*!|>%@`", q)) return std::nullopt;
  if (v.back() == ':' || v.find(": ") != std::string_view::npos || v.find(" #") != std::string_view::npos)
    return std::nullopt;
  return std::string(v);
}

}  // namespace

// Most frontmatter is a flat list of "key: value" lines. Those are read here
// directly, which costs a small part of a full YAML parse; anything else
// (nesting, block scalars, escapes, anchors, repeated keys, …) returns
// nullopt and goes to the YAML reader. Where it answers, the answer equals
// the reader's (a test and a fuzz target compare the two).
std::optional<Frontmatter> readSimpleFrontmatter(std::string_view yaml) {
  Frontmatter fm;
  std::string* dest[5] = {&fm.name, &fm.description, &fm.team, &fm.author, &fm.version};
  static const std::string_view names[5] = {"name", "description", "team", "author", "version"};
  std::vector<std::string_view> keys;
  size_t pos = 0;
  bool first = true;
  while (pos <= yaml.size()) {
    size_t eol = yaml.find('\n', pos);
    if (eol == std::string_view::npos) eol = yaml.size();
    std::string_view line = yaml.substr(pos, eol - pos);
    pos = eol + 1;
    bool blank = line.find_first_not_of(' ') == std::string_view::npos;
    if (first) {  // the rest of the opening "---" line
      first = false;
      if (!blank) return std::nullopt;
      continue;
    }
    if (blank || line.front() == '#') continue;
    size_t k = 0;
    while (k < line.size() && keyChar(line[k])) k++;
    if (k == 0 || !std::isalpha(static_cast<unsigned char>(line[0])) || k >= line.size() || line[k] != ':')
      return std::nullopt;
    if (k + 1 < line.size() && line[k + 1] != ' ') return std::nullopt;
    std::string_view key = line.substr(0, k);
    if (std::find(keys.begin(), keys.end(), key) != keys.end()) return std::nullopt;
    keys.push_back(key);
    bool isNull = false;
    auto value = simpleValue(line.substr(k + 1), &isNull);
    if (!value) return std::nullopt;
    for (int i = 0; i < 5; i++)
      if (key == names[i] && !isNull) *dest[i] = std::move(*value);
  }
  return fm;
}

Result<Frontmatter> readFrontmatter(const std::string& yaml) {
  if (auto simple = readSimpleFrontmatter(yaml)) return *simple;
  return readFrontmatterYAML(yaml);
}

Result<Frontmatter> readFrontmatterYAML(const std::string& yaml) {
  Frontmatter fm;
  try {
    const YAML::Node root = YAML::Load(yaml);
    if (!root.IsDefined() || root.IsNull()) return fm;
    if (!root.IsMap()) throw YAML::Exception(root.Mark(), "frontmatter is not a mapping of keys to values");
    struct Key {
      const char* name;
      std::string* dest;
    };
    const Key keys[] = {{"name", &fm.name},
                        {"description", &fm.description},
                        {"team", &fm.team},
                        {"author", &fm.author},
                        {"version", &fm.version}};
    for (const auto& k : keys) {
      const YAML::Node v = root[k.name];
      if (!v.IsDefined() || v.IsNull()) continue;
      // A scalar of any type (number, boolean, date) is taken as written; a
      // sequence or mapping makes as<> throw the reader's own conversion error.
      *k.dest = v.as<std::string>();
    }
  } catch (const std::exception& e) {
    std::string msg = e.what();
    return Err(msg.substr(0, msg.find('\n')));
  }
  return fm;
}

// ---- content hash ----

namespace {

// One SHA-256 context, freed on every way out.
struct Sha256 {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  Sha256() {
    if (ctx) EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  }
  ~Sha256() { EVP_MD_CTX_free(ctx); }
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(const void* p, size_t n) {
    if (ctx && n > 0) EVP_DigestUpdate(ctx, p, n);
  }
  std::string hex() {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    if (!ctx || EVP_DigestFinal_ex(ctx, md, &n) != 1) return "";
    return hexLower(md, n);
  }
};

// Feeds the whole file to h; false when it cannot be opened.
// Special files (FIFOs, devices) are fed nothing, so a stray one can neither
// block nor feed the hash forever.
bool feedFile(const std::string& path, Sha256& h) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return true;
  }
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    h.update(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return true;
}

// "/"-separated path of p below dir, as the walk of dir produced it.
std::string relativeTo(const fs::path& dir, const fs::path& p) {
  std::string d = dir.generic_string();
  std::string s = p.generic_string();
  if (s.compare(0, d.size(), d) != 0) return s;
  s.erase(0, d.size());
  if (!s.empty() && s[0] == '/') s.erase(0, 1);
  return s;
}

}  // namespace

Result<DirHash> hashDir(const std::string& dir) {
  const fs::path root(dir);
  std::error_code ec;
  std::vector<std::string> rels;
  // Symbolic links are listed like files and never followed, so a link loop
  // cannot trap the walk.
  fs::recursive_directory_iterator it(root, fs::directory_options::none, ec);
  if (ec) return Err("无法读取目录 " + dir + "：" + ec.message());
  for (const fs::recursive_directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return Err("无法读取目录 " + dir + "：" + ec.message());
    fs::file_status st = it->symlink_status(ec);
    if (ec) return Err("无法读取 " + it->path().string() + "：" + ec.message());
    if (fs::is_directory(st)) continue;
    rels.push_back(relativeTo(root, it->path()));
  }
  if (ec) return Err("无法读取目录 " + dir + "：" + ec.message());
  std::sort(rels.begin(), rels.end());

  Sha256 h;
  DirHash out;
  for (const auto& rel : rels) {
    std::string full = (root / rel).string();
    struct stat st {};
    if (::stat(full.c_str(), &st) != 0) continue;
    std::string size = std::to_string(static_cast<int64_t>(st.st_size));
    h.update(rel.data(), rel.size());
    h.update("\0", 1);
    h.update(size.data(), size.size());
    h.update("\0", 1);
    out.size += st.st_size;
    out.files++;
    feedFile(full, h);
  }
  std::string hex = h.hex();
  if (hex.empty()) return Err("无法计算摘要");
  out.hash = "sha256:" + hex;
  return out;
}

// ---- the walk ----

namespace {

const std::string kUncategorised = "(未分类)";
const std::string kOtherCategory = "其它";

// Reads a whole regular file from an open descriptor. Anything else (a FIFO,
// a device, a directory) counts as unreadable, so a stray special file can
// neither hang nor flood the scan.
bool readRegular(int fd, std::string& out) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
  size_t len = 0;
  out.resize(std::max<size_t>(static_cast<size_t>(st.st_size) + 1, 4096));
  for (;;) {
    if (len == out.size()) out.resize(out.size() * 2);
    ssize_t n = ::read(fd, out.data() + len, out.size() - len);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) break;
    len += static_cast<size_t>(n);
  }
  out.resize(len);
  return true;
}

struct ScanInputs {
  const MetaMap* meta;
  const HistoryMap* history;
};

// Builds the record of the SKILL.md in dir (text is its content).
void readSkill(std::string text, const std::string& dir, const std::string& rel, const ScanInputs& in, Skill& s) {
  std::vector<std::string> parts = split(rel, "/");
  s.Rel = rel;
  s.DirName = parts.back();
  s.Depth = static_cast<int>(parts.size());
  s.Team = parts.front();
  s.IsCopy = parts.front() == ".agents";
  s.IsSub = s.Depth > 3;
  s.Category = s.Depth >= 3 ? parts[1] : kUncategorised;

  Sha256 md;
  md.update(text.data(), text.size());
  s.mdHash = "sha256:" + md.hex();
  Split sp = splitFrontmatter(std::move(text));
  s.body = std::move(sp.body);
  s.BodyLen = static_cast<int>(s.body.size());

  if (sp.found) {
    auto fm = readFrontmatter(sp.front);
    if (!fm) {
      s.Issues.push_back(Issue{"frontmatter.yaml", "block",
                               "YAML 解析失败：" + fm.error().msg + "（常见原因：description 未加引号且含冒号）"});
    } else {
      s.Name = fm->name;
      s.Description = fm->description;
      s.Author = displayName(fm->author);
      s.DeclaredTeam = fm->team;
    }
  } else {
    s.Issues.push_back(Issue{"frontmatter.missing", "block", "没有 frontmatter，agent 无法识别"});
  }
  if (s.Name.empty()) s.Name = s.DirName;

  if (in.history) {
    auto h = in.history->find(rel);
    if (h != in.history->end()) {
      s.ModifiedAt = h->second.At;
      s.ModifiedBy = h->second.By;
      s.Contributors = rankContributors(h->second.Authors);
    }
  }
  s.Byline = byline(s.Author, s.Contributors);

  const TreeMeta* m = nullptr;
  if (in.meta) {
    auto it = in.meta->find(rel);
    if (it != in.meta->end()) m = &it->second;
  }
  if (m) {
    s.Hash = m->Hash;
    s.SizeBytes = m->Size;
    s.FileCount = m->Files;
    s.TreeId = m->TreeId;
  } else if (auto h = hashDir(dir)) {
    s.Hash = h->hash;
    s.SizeBytes = h->size;
    s.FileCount = h->files;
  }
}

struct Dir {
  std::string path;
  std::string rel;  // "." for the root
};

// Runs worker() on up to hardware-concurrency threads (at most 8, at least
// one: the caller's). Each worker pulls its items from a shared counter, so
// uneven items balance out; state a worker needs of its own lives in it.
void runWorkers(size_t items, const std::function<void()>& worker) {
  size_t n = std::min<size_t>({std::max(1u, std::thread::hardware_concurrency()), 8, items});
  std::vector<std::thread> threads;
  for (size_t i = 1; i < n; i++) threads.emplace_back(worker);
  worker();
  for (auto& t : threads) t.join();
}

// Calls f(i) for every i below n, spread over runWorkers.
void parallelFor(size_t n, const std::function<void(size_t)>& f) {
  std::atomic<size_t> next{0};
  runWorkers(n, [&] {
    for (size_t i; (i = next.fetch_add(1)) < n;) f(i);
  });
}

// Lists one directory: its sub-directories to walk (".git" never; symbolic
// links are not directories here, so they are never followed) and whether
// it holds an entry named SKILL.md. An unreadable directory lists nothing.
bool listDir(const Dir& d, std::vector<Dir>& subdirs) {
  int fd = ::open(d.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  DIR* dp = ::fdopendir(fd);
  if (!dp) {
    ::close(fd);
    return false;
  }
  bool hasSkillFile = false;
  while (const dirent* e = ::readdir(dp)) {
    const char* name = e->d_name;
    if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
    bool isDir = e->d_type == DT_DIR;
    if (e->d_type == DT_UNKNOWN) {
      struct stat st {};
      if (::fstatat(fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      isDir = S_ISDIR(st.st_mode);
    }
    if (isDir) {
      if (std::strcmp(name, ".git") != 0)
        subdirs.push_back(Dir{d.path + "/" + name, d.rel == "." ? name : d.rel + "/" + name});
    } else if (std::strcmp(name, "SKILL.md") == 0) {
      hasSkillFile = true;
    }
  }
  ::closedir(dp);
  return hasSkillFile;
}

// The record of the SKILL.md in d, or null when it cannot be read as a
// regular file.
std::shared_ptr<Skill> loadSkill(const Dir& d, const ScanInputs& in) {
  // O_NONBLOCK: opening a FIFO must not wait for a writer.
  int f = ::open((d.path + "/SKILL.md").c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (f < 0) return nullptr;
  std::string text;
  bool ok = readRegular(f, text);
  ::close(f);
  if (!ok) return nullptr;
  auto s = std::make_shared<Skill>();
  readSkill(std::move(text), d.path, d.rel, in, *s);
  return s;
}

// Walks root and reads every SKILL.md on it, spread over the cores: the
// system calls of listing thousands of directories cost as much as reading
// the files. Directories wait in a shared list; a worker takes one, lists it,
// reads its skill if it has one and puts its sub-directories back. The walk
// ends when the list is empty and no worker is still listing. Records come
// in no particular order (the caller sorts them by Rel). Iterative, so a
// deep tree cannot exhaust the stack; errors pass the entry over.
std::vector<std::shared_ptr<Skill>> walkSkills(const std::string& root, const ScanInputs& in) {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Dir> pending{Dir{root, "."}};
  size_t listing = 0;
  std::vector<std::shared_ptr<Skill>> out;
  runWorkers(SIZE_MAX, [&] {
    std::vector<Dir> subdirs;
    std::unique_lock<std::mutex> lock(mu);
    for (;;) {
      cv.wait(lock, [&] { return !pending.empty() || listing == 0; });
      if (pending.empty()) return;  // and nobody is listing: the walk is over
      Dir d = std::move(pending.back());
      pending.pop_back();
      listing++;
      lock.unlock();
      subdirs.clear();
      std::shared_ptr<Skill> skill = listDir(d, subdirs) ? loadSkill(d, in) : nullptr;
      lock.lock();
      listing--;
      for (auto& sub : subdirs) pending.push_back(std::move(sub));
      if (skill) out.push_back(std::move(skill));
      cv.notify_all();
    }
  });
  return out;
}

// toLower, with runs of ASCII lowered in bulk; non-ASCII runs go through
// toLower itself. Equal to toLower(s): UTF-8 sequences never contain ASCII
// bytes, so cutting at them never splits a character.
std::string lowerCopy(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    size_t j = i;
    while (j < s.size() && static_cast<unsigned char>(s[j]) < 0x80) j++;
    size_t at = out.size();
    out.append(s.data() + i, j - i);
    for (size_t k = at; k < out.size(); k++)
      if (out[k] >= 'A' && out[k] <= 'Z') out[k] = static_cast<char>(out[k] + ('a' - 'A'));
    i = j;
    while (j < s.size() && static_cast<unsigned char>(s[j]) >= 0x80) j++;
    if (j > i) out += toLower(s.substr(i, j - i));
    i = j;
  }
  return out;
}

}  // namespace

// ---- dependencies ----

namespace {

// Aho-Corasick automaton over the candidate names, as a dense transition
// table over byte classes (only bytes that occur in some name get a class of
// their own), so one pass over a body finds every candidate it contains.
// A table entry holds the target's row offset shifted left by one, with the
// low bit set when a name ends at the target or at one of its suffixes; the
// per-byte step is then one table load with no other look-up.
struct NameMatcher {
  std::vector<std::string> names;  // candidates, ascending
  uint16_t cls[256] = {};
  uint32_t classes = 1;            // class 0: bytes in no name
  std::vector<uint32_t> next;      // row offset + class → encoded target
  std::vector<int32_t> out;        // state → name ending here, or -1
  std::vector<uint32_t> dict;      // state → nearest proper suffix state ending a name, or 0

  // False when the table would not fit the 31-bit encoding.
  static bool fits(const std::vector<std::string>& ns) {
    uint64_t states = 1;
    bool seen[256] = {};
    uint64_t classes = 1;
    for (const auto& n : ns) {
      states += n.size();
      for (unsigned char b : n)
        if (!seen[b]) seen[b] = true, classes++;
    }
    return states * classes < (uint64_t{1} << 31);
  }

  explicit NameMatcher(std::vector<std::string> ns) : names(std::move(ns)) {
    size_t bytes = 0;
    for (const auto& n : names) {
      bytes += n.size();
      for (unsigned char b : n)
        if (cls[b] == 0) cls[b] = static_cast<uint16_t>(classes++);
    }
    next.reserve((bytes + 1) * classes);
    // Trie with state numbers; 0 in a row means "no edge yet" (the root is
    // never a child).
    newState();
    for (size_t i = 0; i < names.size(); i++) {
      uint32_t s = 0;
      for (unsigned char b : names[i]) {
        uint32_t t = next[s * classes + cls[b]];
        if (t == 0) {
          t = newState();
          next[s * classes + cls[b]] = t;
        }
        s = t;
      }
      out[s] = static_cast<int32_t>(i);
    }
    // Breadth-first: failure links, suffix-output links, and the missing
    // edges taken from the failure state's row.
    std::vector<uint32_t> fail(out.size(), 0);
    std::deque<uint32_t> queue;
    for (uint32_t c = 0; c < classes; c++)
      if (uint32_t t = next[c]) queue.push_back(t);
    while (!queue.empty()) {
      uint32_t s = queue.front();
      queue.pop_front();
      dict[s] = out[fail[s]] >= 0 ? fail[s] : dict[fail[s]];
      for (uint32_t c = 0; c < classes; c++) {
        uint32_t& t = next[s * classes + c];
        uint32_t viaFail = next[fail[s] * classes + c];
        if (t != 0) {
          fail[t] = viaFail;
          queue.push_back(t);
        } else {
          t = viaFail;
        }
      }
    }
    for (uint32_t& t : next) t = (t * classes) << 1 | ((out[t] >= 0 || dict[t] != 0) ? 1u : 0u);
  }

  uint32_t newState() {
    next.resize(next.size() + classes, 0);
    out.push_back(-1);
    dict.push_back(0);
    return static_cast<uint32_t>(out.size() - 1);
  }

  // One body being scanned: names it contains are marked in seen (with
  // stamp) and each newly marked index is added to found once.
  struct Lane {
    const unsigned char* p = nullptr;
    const unsigned char* end = nullptr;
    uint32_t row = 0;
    uint32_t stamp = 0;
    std::vector<uint32_t>* seen = nullptr;
    std::vector<int32_t>* found = nullptr;
  };
  static constexpr int kLanes = 4;

  void report(uint32_t row, Lane& l) const {
    uint32_t s = row / classes;
    // A marked state's whole suffix chain was marked with it, so the chain
    // walk stops at the first name already seen.
    for (uint32_t t = out[s] >= 0 ? s : dict[s]; t != 0; t = dict[t]) {
      int32_t n = out[t];
      if ((*l.seen)[n] == l.stamp) break;
      (*l.seen)[n] = l.stamp;
      l.found->push_back(n);
    }
  }

  void step(Lane& l) const {
    uint32_t e = next[l.row + cls[*l.p++]];
    l.row = e >> 1;
    if (e & 1) report(l.row, l);
  }

  // Scans kLanes bodies side by side: the walk through the table is a chain
  // of dependent loads, and interleaving independent chains hides their
  // latency. Whatever is left once the shortest body ends goes one by one.
  void scan(Lane (&lanes)[kLanes]) const {
    size_t common = SIZE_MAX;
    for (const Lane& l : lanes) common = std::min(common, static_cast<size_t>(l.end - l.p));
    for (size_t i = 0; i < common; i++)
      for (Lane& l : lanes) step(l);
    for (Lane& l : lanes)
      while (l.p != l.end) step(l);
  }
};

std::vector<std::string> candidateNames(const std::vector<std::shared_ptr<Skill>>& skills) {
  std::set<std::string> set;
  for (const auto& s : skills) {
    if (s->Name.size() > 6) set.insert(s->Name);
    if (s->DirName.size() > 6) set.insert(s->DirName);
  }
  return std::vector<std::string>(set.begin(), set.end());
}

}  // namespace

void resolveDeps(std::vector<std::shared_ptr<Skill>>& skills) {
  std::vector<std::string> names = candidateNames(skills);
  if (!NameMatcher::fits(names)) {
    resolveDepsNaive(skills);
    return;
  }
  for (auto& s : skills) s->Deps.clear();
  if (names.empty()) return;
  NameMatcher m(std::move(names));
  constexpr int kLanes = NameMatcher::kLanes;
  // Bodies of similar length share a group, so lanes run side by side for
  // most of their length.
  std::vector<Skill*> order;
  for (auto& s : skills) order.push_back(s.get());
  std::stable_sort(order.begin(), order.end(),
                   [](const Skill* a, const Skill* b) { return a->body.size() < b->body.size(); });
  const size_t groups = (order.size() + kLanes - 1) / kLanes;
  std::atomic<size_t> nextGroup{0};
  // Groups are independent (the matcher is only read), so they are spread
  // over the cores; each worker keeps its own marks.
  runWorkers(groups, [&] {
    std::vector<uint32_t> seen[kLanes];
    std::vector<int32_t> found[kLanes];
    for (auto& v : seen) v.assign(m.names.size(), 0);
    uint32_t stamp = 0;
    for (size_t gi; (gi = nextGroup.fetch_add(1)) < groups;) {
      size_t g = gi * kLanes;
      NameMatcher::Lane lanes[kLanes];
      for (int k = 0; k < kLanes; k++) {
        lanes[k].seen = &seen[k];
        lanes[k].found = &found[k];
        lanes[k].stamp = ++stamp;
        found[k].clear();
        if (g + k < order.size()) {
          const std::string& body = order[g + k]->body;
          lanes[k].p = reinterpret_cast<const unsigned char*>(body.data());
          lanes[k].end = lanes[k].p + body.size();
        }
      }
      m.scan(lanes);
      for (int k = 0; k < kLanes && g + k < order.size(); k++) {
        Skill& s = *order[g + k];
        // Names are ascending, so sorting the indexes sorts the texts.
        std::sort(found[k].begin(), found[k].end());
        for (int32_t i : found[k]) {
          const std::string& n = m.names[i];
          if (n != s.Name && n != s.DirName) s.Deps.push_back(n);
        }
      }
    }
  });
}

void resolveDepsNaive(std::vector<std::shared_ptr<Skill>>& skills) {
  std::vector<std::string> names = candidateNames(skills);
  for (auto& s : skills) {
    s->Deps.clear();
    for (const auto& n : names)
      if (n != s->Name && n != s->DirName && s->body.find(n) != std::string::npos) s->Deps.push_back(n);
  }
}

// ---- team tree and totals ----

std::vector<Group> groupTeams(const std::vector<std::shared_ptr<Skill>>& skills) {
  std::vector<Group> teams;
  std::unordered_map<std::string, size_t> teamAt;
  std::vector<std::unordered_map<std::string, size_t>> catAt;
  for (const auto& s : skills) {
    if (s->IsCopy) continue;
    auto [t, fresh] = teamAt.try_emplace(s->Team, teams.size());
    if (fresh) {
      teams.push_back(Group{s->Team, 0, {}});
      catAt.emplace_back();
    }
    Group& team = teams[t->second];
    team.Count++;
    auto [c, freshCat] = catAt[t->second].try_emplace(s->Category, team.Categories.size());
    if (freshCat) team.Categories.push_back(Group{s->Category, 0, {}});
    team.Categories[c->second].Count++;
  }
  for (auto& team : teams) {
    auto& cats = team.Categories;
    if (cats.size() > 6) {
      std::vector<Group> kept;
      int folded = 0;
      for (auto& c : cats) {
        if (c.Count == 1) {
          folded++;
        } else {
          kept.push_back(std::move(c));
        }
      }
      if (folded > 0) kept.push_back(Group{kOtherCategory, folded, {}});
      cats = std::move(kept);
    }
    std::stable_sort(cats.begin(), cats.end(), [](const Group& a, const Group& b) {
      bool ao = a.Name == kOtherCategory, bo = b.Name == kOtherCategory;
      if (ao != bo) return bo;
      return a.Count > b.Count;
    });
  }
  std::stable_sort(teams.begin(), teams.end(), [](const Group& a, const Group& b) { return a.Count > b.Count; });
  return teams;
}

namespace {

Stats countTotals(const std::vector<std::shared_ptr<Skill>>& skills) {
  Stats st;
  for (const auto& s : skills) {
    if (s->IsCopy) {
      st.Copies++;
      continue;
    }
    st.Total++;
    if (s->IsSub) st.Sub++;
    st.DepEdge += static_cast<int>(s->Deps.size());
    bool block = false, warn = false;
    for (const auto& i : s->Issues) {
      block = block || i.Level == "block";
      warn = warn || i.Level == "warn";
    }
    if (block) st.Blocked++;
    if (warn) st.Warned++;
  }
  return st;
}

}  // namespace

Result<std::shared_ptr<Index>> ScanWithMeta(const std::string& root, const MetaMap* meta,
                                             const HistoryMap* history) {
  auto idx = std::make_shared<Index>();
  idx->Repo = root;
  std::vector<std::shared_ptr<Skill>> skills = walkSkills(root, ScanInputs{meta, history});
  std::sort(skills.begin(), skills.end(),
            [](const std::shared_ptr<Skill>& a, const std::shared_ptr<Skill>& b) { return a->Rel < b->Rel; });
  resolveDeps(skills);
  checkHealth(skills);
  parallelFor(skills.size(), [&](size_t i) {
    Skill& s = *skills[i];
    s.lowerName = lowerCopy(s.Name);
    s.lowerDirName = lowerCopy(s.DirName);
    s.lowerDescription = lowerCopy(s.Description);
    s.lowerBody = lowerCopy(s.body);
    s.utf8Description = validUTF8(s.Description);
    s.utf8Body = validUTF8(s.body);
  });
  idx->Teams = groupTeams(skills);
  idx->stats = countTotals(skills);
  idx->Skills.assign(skills.begin(), skills.end());
  return idx;
}
