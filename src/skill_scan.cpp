// The parallel walk of the mirror and the content hash of a skill folder.
#include "skill.h"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unicode/utf8.h>
#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <system_error>
#include <thread>
#include <unordered_map>

#include "health.h"
#include "people.h"
#include "sha256.h"
#include "text.h"
#include "workers.h"

namespace fs = std::filesystem;

// ---- content hash ----

namespace {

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
std::vector<std::shared_ptr<Skill>> walkSkillsWith(const std::string& root, const ScanInputs& in) {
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

}  // namespace

std::vector<std::shared_ptr<Skill>> walkSkills(const std::string& root, const MetaMap* meta,
                                               const HistoryMap* history) {
  return walkSkillsWith(root, ScanInputs{meta, history});
}
