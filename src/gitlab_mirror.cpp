// The mirror of the skill files and the history of each skill folder.
#include "gitlab.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <optional>
#include <thread>

#include "logging.h"
#include "people.h"
#include "text.h"
#include "workers.h"

namespace fs = std::filesystem;

namespace {

std::string randomSuffix() {
  unsigned char b[8];
  if (RAND_bytes(b, sizeof b) == 1) return hexLower(b, sizeof b);
  auto n = static_cast<unsigned long long>(Context::Clock::now().time_since_epoch().count());
  return std::to_string(n) + "-" + std::to_string(getpid());
}

std::string sysErr(const std::string& op, const std::string& path) {
  return op + " " + path + "：" + std::strerror(errno);
}

// Creates dir and its missing parents with the given mode (umask applies).
Outcome mkdirAll(const std::string& dir, mode_t mode) {
  std::string cur;
  for (const auto& part : split(dir, "/")) {
    cur += part;
    if (!cur.empty() && ::mkdir(cur.c_str(), mode) != 0 && errno != EEXIST) return Err(sysErr("mkdir", cur));
    cur += "/";
  }
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return Err(sysErr("stat", dir));
  if (!S_ISDIR(st.st_mode)) return Err("mkdir " + dir + "：不是目录");
  return {};
}

// Reads a whole file of at most cap bytes; nullopt when it cannot be read or is larger.
std::optional<std::string> readSmallFile(const std::string& path, size_t cap) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string out;
  char buf[65536];
  bool ok = true;
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ok = false;
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
    if (out.size() > cap) {
      ok = false;
      break;
    }
  }
  ::close(fd);
  if (!ok) return std::nullopt;
  return out;
}

Outcome writeFile(const std::string& path, const std::string& data) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return Err(sysErr("open", path));
  size_t off = 0;
  while (off < data.size()) {
    ssize_t w = ::write(fd, data.data() + off, data.size() - off);
    if (w < 0) {
      if (errno == EINTR) continue;
      Outcome o = Err(sysErr("write", path));
      ::close(fd);
      return o;
    }
    off += static_cast<size_t>(w);
  }
  if (::close(fd) != 0) return Err(sysErr("close", path));
  return {};
}

// The repository path made relative and clean, or nullopt when it would land
// outside the cache directory (absolute, climbing with "..", or empty).
std::optional<std::string> safeRel(const std::string& repoPath) {
  if (repoPath.empty() || repoPath.find('\0') != std::string::npos) return std::nullopt;
  fs::path p(repoPath);
  if (p.is_absolute()) return std::nullopt;
  fs::path n = p.lexically_normal();
  if (n.empty() || n == "." || *n.begin() == "..") return std::nullopt;
  std::string s = n.string();
  if (hasSuffix(s, "/")) return std::nullopt;  // names a directory, not a file
  return s;
}

}  // namespace

void removeTree(const std::string& dir) {
  std::error_code ec;
  fs::remove_all(dir, ec);
}

namespace {

// Leftovers of a run that died between fetching and swapping.
void removeStaleSiblings(const fs::path& dir) {
  std::error_code ec;
  std::string base = dir.filename().string();
  fs::path parent = dir.parent_path().empty() ? fs::path(".") : dir.parent_path();
  for (fs::directory_iterator it(parent, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (hasPrefix(name, base + ".new-") || hasPrefix(name, base + ".old-")) removeTree(it->path().string());
  }
}

// Replaces dir by fresh: the old mirror is moved aside first so that a failed
// second rename can put it back. Returns where the old mirror now lies ("" when
// there was none); removing it is the caller's.
Result<std::string> swapIn(const std::string& fresh, const std::string& dir) {
  std::error_code ec;
  bool hadOld = fs::exists(fs::symlink_status(dir, ec));
  std::string old = dir + ".old-" + randomSuffix();
  if (hadOld) {
    fs::rename(dir, old, ec);
    if (ec) return Err("rename " + dir + "：" + ec.message());
  }
  fs::rename(fresh, dir, ec);
  if (ec) {
    std::string msg = "rename " + fresh + "：" + ec.message();
    if (hadOld) {
      std::error_code back;
      fs::rename(old, dir, back);
    }
    return Err(msg);
  }
  return hadOld ? old : std::string();
}

}  // namespace

// ---- mirror and history --------------------------------------------------------

Result<SyncResultAPI> GitLab::Sync(const Context& ctx, const std::string& dirArg,
                                   const std::function<void(const std::string&)>& progressFn, const MirrorBlobs* held,
                                   std::string* oldOut) {
  auto progress = [&](const std::string& text) {
    if (progressFn) progressFn(text);
  };
  progress("正在读取仓库目录…");
  auto tree = Tree(ctx);
  if (!tree) return tree.error();

  MetaMap meta;
  struct SkillFile {
    std::string path, id;
  };
  std::vector<SkillFile> skills;
  for (const auto& e : *tree) {
    if (e.Type != "blob") continue;
    if (e.Path.size() >= 9 && hasSuffix(e.Path, "/SKILL.md")) skills.push_back({e.Path, e.Id});
    auto parts = split(e.Path, "/");
    for (size_t k = parts.size() - 1; k >= 1; k--) {
      std::vector<std::string> prefix(parts.begin(), parts.begin() + static_cast<std::ptrdiff_t>(k));
      meta[join(prefix, "/")].Files++;
    }
  }
  if (skills.empty()) return Err("仓库里没有找到任何 SKILL.md");
  for (const auto& e : *tree) {
    if (e.Type != "tree") continue;
    auto it = meta.find(e.Path);
    if (it != meta.end()) it->second.TreeId = e.Id;
  }
  MirrorBlobs blobs;
  for (const auto& f : skills)
    if (safeRel(f.path)) blobs[f.path] = f.id;

  fs::path dirPath = fs::path(dirArg).lexically_normal();
  if (dirPath.filename().empty()) dirPath = dirPath.parent_path();
  std::string dir = dirPath.string();
  if (dir.empty() || dir == "." || dir == "/") return Err("缓存目录不能是 " + goQuote(dirArg));

  SyncResultAPI res;
  res.Dir = dirArg;
  res.Meta = std::move(meta);
  res.Files = static_cast<int>(tree->size());
  res.Skills = static_cast<int>(skills.size());
  // Everything needed from the listing is taken; on a large repository it is
  // the biggest thing held during the downloads.
  std::vector<TreeEntry>().swap(*tree);
  std::error_code ec;
  // Blob ids name content, so equal ids mean the mirror already holds these
  // very files.
  bool known = std::none_of(skills.begin(), skills.end(), [](const SkillFile& f) { return f.id.empty(); });
  if (held && known && *held == blobs && fs::is_directory(dir, ec)) {
    res.Ref = Ref(ctx);
    res.Blobs = std::move(blobs);
    return res;
  }

  // Fetch into a fresh sibling and swap it in only when every file arrived,
  // so a failed or cancelled sync never leaves half a mirror behind.
  if (!dirPath.parent_path().empty()) {
    Outcome o = mkdirAll(dirPath.parent_path().string(), 0755);
    if (!o) return o.error();
  }
  // Leftovers of a run that died between fetching and swapping. Within one
  // process (held given) the moved-aside mirrors may still be being removed
  // by the caller.
  if (!held) removeStaleSiblings(dirPath);
  std::string fresh = dir + ".new-" + randomSuffix();
  if (::mkdir(fresh.c_str(), 0755) != 0) return Err(sysErr("mkdir", fresh));

  // A file of the current mirror can stand for the listed blob when the last
  // run says it holds that blob or, without that word, when its content has
  // that id. It is linked, not copied: mirror files are only ever replaced,
  // never written in place.
  auto reuse = [&](const SkillFile& f, const std::string& rel, const std::string& target) {
    if (f.id.empty()) return false;
    std::string old = dir + "/" + rel;
    std::optional<std::string> body;  // read at most once, to check it or to copy it
    if (held) {
      auto it = held->find(f.path);
      if (it == held->end() || it->second != f.id) return false;
    } else {
      body = readSmallFile(old, kRawFileCap);
      if (!body || gitBlobId(*body) != f.id) return false;
    }
    if (::link(old.c_str(), target.c_str()) == 0) return true;
    if (!body) body = readSmallFile(old, kRawFileCap);
    return body && writeFile(target, *body).ok();
  };

  progress("正在读取 " + std::to_string(skills.size()) + " 份技能说明…");
  std::atomic<int> done{0}, fetchedCount{0};
  const int total = static_cast<int>(skills.size());
  Outcome fetched = eachConcurrent(ctx, kGitLabWorkers, skills.size(), [&](const Context& c, size_t i) -> Outcome {
    const SkillFile& f = skills[i];
    auto rel = safeRel(f.path);
    if (!rel) return {};  // would land outside the cache directory
    std::string target = fresh + "/" + *rel;
    Outcome o = mkdirAll(fs::path(target).parent_path().string(), 0755);
    if (!o) return o;
    if (!reuse(f, *rel, target)) {
      auto body = RawFile(c, f.path);
      if (!body) return Err("读取 " + f.path + " 失败：" + body.error().msg);
      fetchedCount++;
      o = writeFile(target, *body);
      if (!o) return o;
    }
    int n = ++done;
    if (n % 10 == 0) progress("正在读取技能说明… " + std::to_string(n) + "/" + std::to_string(total));
    return {};
  });
  if (!fetched) {
    removeTree(fresh);
    return fetched.error();
  }
  auto swapped = swapIn(fresh, dir);
  if (!swapped) {
    removeTree(fresh);
    return swapped.error();
  }
  if (oldOut)
    *oldOut = *swapped;
  else if (!swapped->empty())
    removeTree(*swapped);

  res.Ref = Ref(ctx);
  res.Blobs = std::move(blobs);
  res.Fetched = fetchedCount.load();
  res.Changed = true;
  return res;
}

std::vector<std::optional<Commit>> GitLab::ReadHistories(const Context& ctx, const std::vector<std::string>& paths) {
  // Each item writes only its own slot.
  std::vector<std::optional<Commit>> out(paths.size());
  eachConcurrent(ctx, kGitLabWorkers, paths.size(), [&](const Context& c, size_t i) -> Outcome {
    auto r = CommitsForRaw(c, paths[i]);
    if (r) out[i] = std::move(*r);
    return {};
  });
  return out;
}

HistoryMap GitLab::LoadHistory(const Context& ctx, const std::vector<std::string>& paths) {
  HistoryMap out;
  out.reserve(paths.size());
  auto read = ReadHistories(ctx, paths);
  for (size_t i = 0; i < paths.size(); i++)
    if (read[i] && read[i]->At != 0) out[paths[i]] = displayed(*read[i]);
  return out;
}
