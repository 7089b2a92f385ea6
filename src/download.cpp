#include "download.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <vector>

#include "gitlab.h"
#include "server.h"
#include "skill.h"
#include "store.h"
#include "text.h"
#include "wellknown.h"

namespace {

// Bytes handed to the connection per call while sending an archive.
constexpr size_t kSendChunk = 64 * 1024;

// An empty zip archive: only the end-of-central-directory record. libzip
// writes no file at all for an archive without entries.
constexpr char kEmptyZip[22] = {'P', 'K', 5, 6};

std::string errnoText() { return std::strerror(errno); }

// A temporary file that is closed and removed when it goes out of scope.
struct TempFile {
  std::string path;
  int fd = -1;

  TempFile() = default;
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile() {
    if (fd >= 0) close(fd);
    if (!path.empty()) unlink(path.c_str());
  }
};

// Creates "tolvane-*.zip" in the system's temporary directory.
Outcome openTemp(TempFile& t) {
  std::string pattern = (std::filesystem::path(tempDir()) / "tolvane-XXXXXX.zip").string();
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  int fd = mkstemps(name.data(), 4);
  if (fd < 0) return Err("建临时文件失败：" + errnoText());
  t.path = name.data();
  t.fd = fd;
  return {};
}

bool writeAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

struct ZipDiscard {
  void operator()(zip_t* z) const { zip_discard(z); }
};
using ZipPtr = std::unique_ptr<zip_t, ZipDiscard>;

std::string zipErrText(int code) {
  zip_error_t e;
  zip_error_init_with_code(&e, code);
  std::string s = zip_error_strerror(&e);
  zip_error_fini(&e);
  return s;
}

std::string zipErrText(zip_t* z) { return zip_error_strerror(zip_get_error(z)); }

// A directory entry by its name or its mode, as zip readers judge it.
bool isDirEntry(const std::string& name, zip_uint8_t opsys, zip_uint32_t attr) {
  if (hasSuffix(name, "/")) return true;
  if (opsys == ZIP_OPSYS_UNIX) return S_ISDIR(attr >> 16);
  if (opsys == ZIP_OPSYS_DOS) return (attr & 0x10) != 0;
  return false;
}

// Extra fields of one header (local or central) copied as they are. Fields
// libzip keeps for itself (ZIP64 sizes, Info-ZIP UTF-8 names) are refused by
// it and written anew from the entry, so a refusal is not an error.
void copyExtraFields(zip_t* src, zip_uint64_t from, zip_t* dst, zip_uint64_t to, zip_flags_t where) {
  zip_int16_t n = zip_file_extra_fields_count(src, from, where);
  for (zip_int16_t k = 0; k < n; k++) {
    zip_uint16_t id = 0, len = 0;
    const zip_uint8_t* data = zip_file_extra_field_get(src, from, static_cast<zip_uint16_t>(k), &id, &len, where);
    if (data) zip_file_extra_field_set(dst, to, id, ZIP_EXTRA_FIELD_NEW, data, len, where);
  }
}

// Adds one entry of src under newName to dst with src's header fields and
// Deflate. Content is read from src only when dst is closed.
Outcome copyEntry(zip_t* src, zip_uint64_t i, zip_uint8_t opsys, zip_uint32_t attr, zip_t* dst,
                  const std::string& newName) {
  zip_source_t* data = nullptr;
  // An entry that cannot be opened (encrypted, unknown method) goes in empty.
  if (zip_file_t* probe = zip_fopen_index(src, i, 0)) {
    zip_fclose(probe);
    data = zip_source_zip(dst, src, i, 0, 0, -1);
  } else {
    data = zip_source_buffer(dst, nullptr, 0, 0);
  }
  if (!data) return Err("条目 " + newName + "：" + zipErrText(dst));
  // A repeated name replaces the earlier entry, as unpacking both would.
  zip_int64_t idx = zip_file_add(dst, newName.c_str(), data, ZIP_FL_ENC_GUESS | ZIP_FL_OVERWRITE);
  if (idx < 0) {
    zip_source_free(data);
    return Err("条目 " + newName + "：" + zipErrText(dst));
  }
  auto to = static_cast<zip_uint64_t>(idx);
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_stat_index(src, i, 0, &st) == 0 && (st.valid & ZIP_STAT_MTIME)) zip_file_set_mtime(dst, to, st.mtime, 0);
  if (zip_set_file_compression(dst, to, ZIP_CM_DEFLATE, 0) != 0 ||
      zip_file_set_external_attributes(dst, to, 0, opsys, attr) != 0)
    return Err("条目 " + newName + "：" + zipErrText(dst));
  zip_uint32_t clen = 0;
  const char* comment = zip_file_get_comment(src, i, &clen, ZIP_FL_ENC_RAW);
  if (comment && clen > 0) zip_file_set_comment(dst, to, comment, static_cast<zip_uint16_t>(clen), 0);
  copyExtraFields(src, i, dst, to, ZIP_FL_LOCAL);
  copyExtraFields(src, i, dst, to, ZIP_FL_CENTRAL);
  return {};
}

bool isLinkEntry(zip_uint8_t opsys, zip_uint32_t attr) { return opsys == ZIP_OPSYS_UNIX && S_ISLNK(attr >> 16); }

// The target a link entry holds as its content; nullopt when it cannot be
// read or is longer than any path a system takes.
std::optional<std::string> readLinkTarget(zip_t* src, zip_uint64_t i) {
  zip_file_t* f = zip_fopen_index(src, i, 0);
  if (!f) return std::nullopt;
  char buf[4097];
  zip_int64_t n = zip_fread(f, buf, sizeof buf);
  zip_fclose(f);
  if (n < 0 || n >= static_cast<zip_int64_t>(sizeof buf)) return std::nullopt;
  return std::string(buf, static_cast<size_t>(n));
}

}  // namespace

std::optional<std::string> readZipEntry(zip_t* za, zip_uint64_t i, zip_uint64_t size) {
  zip_file_t* zf = zip_fopen_index(za, i, 0);
  if (!zf) return std::nullopt;
  std::string out(size, '\0');
  zip_int64_t got = size ? zip_fread(zf, out.data(), size) : 0;
  zip_fclose(zf);
  if (got < 0 || static_cast<zip_uint64_t>(got) != size) return std::nullopt;
  return out;
}

namespace {

int cancelWhenDone(zip_t*, void* ud) { return static_cast<const Context*>(ud)->done() ? 1 : 0; }

// An open file shared by the body provider; closed when the answer is done
// with it, however the sending ended.
struct OpenFile {
  int fd;
  std::vector<char> buf;
  explicit OpenFile(int f) : fd(f), buf(kSendChunk) {}
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;
  ~OpenFile() { close(fd); }
};

// A skill with everything it depends on, one top-level folder per skill.
// Files come from the published archive when the skill has one, else from
// GitLab; the zip is built whole before the status line goes out.
Outcome downloadBundle(Server& s, const Request& req, Response& res, const Index& idx,
                       const std::shared_ptr<const Skill>& root) {
  if (!s.gl) return Err("没有 GitLab 客户端");
  Context ctx = requestContext(req, kDownloadDeadline);
  std::shared_ptr<const Shelf> shelf = s.shelf();
  std::vector<ArchiveFile> all;
  std::set<std::string> folders;
  int64_t total = 0;
  for (const auto& sk : bundleOf(idx, root)) {
    Result<std::vector<ArchiveFile>> files = Err("");
    if (shelf) {
      auto it = shelf->byRel.find(sk->Rel);
      if (it != shelf->byRel.end()) files = readArchiveFiles(shelf->entries[it->second].file);
    }
    if (!files) files = fetchSkillFiles(ctx, *s.gl, sk->Rel);
    if (!files) return files.error();
    // Two skills of one directory name (from two teams) each keep a folder.
    std::string folder = sk->DirName.empty() ? sk->Name : sk->DirName;
    for (int k = 2; !folders.insert(folder).second; k++) folder = sk->DirName + "-" + std::to_string(k);
    for (ArchiveFile& f : *files) {
      total += static_cast<int64_t>(f.content.size());
      if (total > kSkillFilesLimit) return Err("技能包超过 " + std::to_string(kSkillFilesLimit >> 20) + " MB");
      f.path = folder + "/" + f.path;
      all.push_back(std::move(f));
    }
  }
  auto zip = buildArchive(std::move(all));
  if (!zip) return zip.error();
  auto body = std::make_shared<const std::string>(std::move(*zip));
  res.status = 200;
  res.set_stream(body->size(), "application/zip",
                 [body](size_t offset) { return std::string_view(*body).substr(offset); });
  writeZipHeaders(res, (root->DirName.empty() ? root->Name : root->DirName) + "-deps");
  return {};
}

// The download after the visitor is known and the name is settled. A path
// (rel), when the request gives one, picks among skills that share the name.
void serveDownload(Server& s, const Request& req, Response& res, const Visitor& v, const std::string& name,
                   const std::string& rel) {
  std::string phase = s.status().Phase;
  std::shared_ptr<const Index> idx = s.index();
  if (phase != "ready") {
    writeText(res, 503, "技能内容还在准备中，稍后再下载");
    return;
  }
  std::shared_ptr<const Skill> skill = FindSkill(idx.get(), name, rel);
  if (!skill) {
    writeText(res, 404, "没有这个技能");
    return;
  }
  // A failed fetch still counts as a download.
  if (s.store) s.store->Log(v.uid, v.ip, "download", skill->Rel);
  if (queryValue(req, "deps") == "1") {
    if (!downloadBundle(s, req, res, *idx, skill)) writeText(res, 502, "这次没能取回技能文件，请再试一次");
    return;
  }
  if (!downloadViaAPI(req, res, s.gl, *skill)) writeText(res, 502, "这次没能取回技能文件，请再试一次");
}

}  // namespace

std::string tempDir() {
  std::error_code ec;
  std::filesystem::path dir = std::filesystem::temp_directory_path(ec);
  return ec ? "/tmp" : dir.string();
}

namespace {

// The names mkstemps and libzip give the download's files: "tolvane-XXXXXX.zip"
// and, while libzip writes an archive, "tolvane-XXXXXX.zip.XXXXXX".
bool isTempName(std::string_view name) {
  auto random6 = [](std::string_view s) {
    auto alnum = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; };
    return s.size() == 6 && std::all_of(s.begin(), s.end(), alnum);
  };
  if (!hasPrefix(name, "tolvane-") || name.size() < 18) return false;
  if (!random6(name.substr(8, 6)) || name.substr(14, 4) != ".zip") return false;
  std::string_view rest = name.substr(18);
  return rest.empty() || (rest.size() == 7 && rest[0] == '.' && random6(rest.substr(1)));
}

}  // namespace

int RemoveStaleTemps(const std::string& dir, std::chrono::seconds olderThan) {
  int removed = 0;
  std::error_code ec;
  auto now = std::chrono::system_clock::now();
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    std::string name = e.path().filename().string();
    if (!isTempName(name)) continue;
    struct stat st {};
    if (::lstat(e.path().c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) continue;
    auto written = std::chrono::system_clock::from_time_t(st.st_mtime);
    if (now - written <= olderThan) continue;
    if (::unlink(e.path().c_str()) == 0) removed++;
  }
  return removed;
}

std::string rewriteArchivePath(const std::string& name, const std::string& rel, const std::string& dir) {
  std::string rest = name;
  size_t slash = rest.find('/');
  if (slash != std::string::npos) rest = rest.substr(slash + 1);
  if (hasPrefix(rest, rel + "/")) rest = rest.substr(rel.size() + 1);
  if (rest.empty() || hasSuffix(rest, "/")) return "";
  return dir + "/" + rest;
}

bool escapesFolder(const std::string& path) {
  if (path.empty()) return false;
  if (path[0] == '/' || path[0] == '\\') return true;
  if (path.size() >= 2 && path[1] == ':' && ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z')))
    return true;
  size_t start = 0;
  for (size_t i = 0; i <= path.size(); i++) {
    if (i == path.size() || path[i] == '/' || path[i] == '\\') {
      if (path.compare(start, i - start, "..") == 0) return true;
      start = i + 1;
    }
  }
  return false;
}

bool linkStaysInside(const std::string& path, const std::string& target, const std::set<std::string>& links) {
  // Backslashes and drive letters are refused as escapesFolder refuses them
  // in entry names: some unpackers take them as separators and roots.
  if (target.empty() || target[0] == '/' || target.find_first_of(std::string("\\\0", 2)) != std::string::npos)
    return false;
  if (target.size() >= 2 && target[1] == ':' && std::isalpha(static_cast<unsigned char>(target[0]))) return false;
  std::vector<std::string> at = split(path, "/");
  at.pop_back();  // the folder the link itself sits in
  std::vector<std::string> parts = split(target, "/");
  auto meaningful = [](const std::string& c) { return !c.empty() && c != "."; };
  for (size_t k = 0; k < parts.size(); k++) {
    const std::string& c = parts[k];
    if (!meaningful(c)) continue;
    if (c == "..") {
      if (at.empty()) return false;
      at.pop_back();
      continue;
    }
    at.push_back(c);
    bool more = std::any_of(parts.begin() + static_cast<std::ptrdiff_t>(k) + 1, parts.end(), meaningful);
    if (more && links.count(join(at, "/"))) return false;
  }
  return true;
}

std::string asciiName(const std::string& dir) {
  std::string out;
  for (char c : dir) {
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (keep) out += c;
  }
  return out.empty() ? "skill.zip" : out + ".zip";
}

void writeZipHeaders(Response& res, const std::string& dir) {
  auto put = [&res](const std::string& key, const std::string& value) {
    res.headers.erase(key);
    res.set_header(key, value);
  };
  put("Content-Type", "application/zip");
  put("X-Content-Type-Options", "nosniff");
  put("Content-Disposition",
      "attachment; filename=\"" + asciiName(dir) + "\"; filename*=UTF-8''" + pathEscape(dir + ".zip"));
}

namespace {

// Calls f for each file entry of za (directories passed over) with its raw
// name and external attributes; stops at f's first error.
Outcome forEachFileEntry(zip_t* za,
                         const std::function<Outcome(zip_uint64_t, const std::string&, zip_uint8_t, zip_uint32_t)>& f) {
  zip_int64_t n = zip_get_num_entries(za, 0);
  for (zip_int64_t k = 0; k < n; k++) {
    auto i = static_cast<zip_uint64_t>(k);
    const char* raw = zip_get_name(za, i, ZIP_FL_ENC_RAW);
    if (!raw) continue;
    std::string name = raw;
    zip_uint8_t opsys = ZIP_OPSYS_DEFAULT;
    zip_uint32_t attr = 0;
    zip_file_get_external_attributes(za, i, 0, &opsys, &attr);
    if (isDirEntry(name, opsys, attr)) continue;
    if (Outcome o = f(i, name, opsys, attr); !o) return o;
  }
  return {};
}

// Fetches rel's archive from GitLab into in and opens it. The zip directory
// sits at the end of the archive, so the whole answer goes to disk before
// anything can be read from it.
Result<ZipPtr> fetchArchive(const Context& ctx, GitLab& gl, const std::string& rel, TempFile& in) {
  if (Outcome o = openTemp(in); !o) return o.error();
  int64_t got = 0;
  bool diskFull = false;
  Outcome fetched = gl.ArchiveZip(ctx, rel, [&](const char* p, size_t n) {
    if (!writeAll(in.fd, p, n)) {
      diskFull = true;
      return false;
    }
    got += static_cast<int64_t>(n);
    return true;
  });
  if (diskFull) return Err("写临时文件失败：" + errnoText());
  if (!fetched) return fetched.error();
  // GitLab answers 200 with an empty body when the path is missing at the ref.
  if (got == 0) return Err("GitLab 给的技能包是空的");
  int zerr = 0;
  ZipPtr za(zip_open(in.path.c_str(), ZIP_RDONLY, &zerr));
  if (!za) return Err("技能包不是有效的 zip：" + zipErrText(zerr));
  return za;
}

}  // namespace

Result<Repacked> repackSkill(const Context& ctx, GitLab& gl, const std::string& rel, const std::string& dir) {
  TempFile in;
  auto opened = fetchArchive(ctx, gl, rel, in);
  if (!opened) return opened.error();
  ZipPtr src = std::move(*opened);

  TempFile out;
  if (Outcome o = openTemp(out); !o) return o.error();
  int zerr = 0;
  ZipPtr dst(zip_open(out.path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &zerr));
  if (!dst) return Err("建 zip 失败：" + zipErrText(zerr));
  zip_register_cancel_callback_with_state(dst.get(), cancelWhenDone, nullptr, const_cast<Context*>(&ctx));

  // The install command unzips straight into the visitor's skills folder:
  // nothing may land beside or above the skill's own folder, neither an
  // entry nor what a symbolic link (which unzip recreates) points to.
  struct Pick {
    zip_uint64_t index;
    zip_uint8_t opsys;
    zip_uint32_t attr;
    std::string newName;
  };
  std::vector<Pick> picks;
  std::set<std::string> links;  // paths of the links inside the skill's folder
  forEachFileEntry(src.get(), [&](zip_uint64_t i, const std::string& name, zip_uint8_t opsys, zip_uint32_t attr) {
    std::string newName = rewriteArchivePath(name, rel, dir);
    if (newName.empty() || escapesFolder(newName)) return Outcome{};
    if (isLinkEntry(opsys, attr)) links.insert(newName.substr(dir.size() + 1));
    picks.push_back({i, opsys, attr, std::move(newName)});
    return Outcome{};
  });

  int added = 0;
  for (const Pick& p : picks) {
    if (isLinkEntry(p.opsys, p.attr)) {
      std::optional<std::string> target = readLinkTarget(src.get(), p.index);
      if (!target || !linkStaysInside(p.newName.substr(dir.size() + 1), *target, links)) continue;
    }
    if (Outcome o = copyEntry(src.get(), p.index, p.opsys, p.attr, dst.get(), p.newName); !o) return o.error();
    added++;
  }

  if (added == 0) {
    if (!writeAll(out.fd, kEmptyZip, sizeof kEmptyZip)) return Err("写临时文件失败：" + errnoText());
    Repacked r{out.fd, static_cast<int64_t>(sizeof kEmptyZip)};
    out.fd = -1;  // handed to the caller; the name still goes with `out`
    return r;
  }
  if (ctx.done()) return Err(ctx.err());
  // Entries are read from src and compressed here, one at a time.
  if (zip_close(dst.get()) != 0) return Err("写 zip 失败：" + zipErrText(dst.get()));
  dst.release();
  int fd = open(out.path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Err("读临时文件失败：" + errnoText());
  struct stat st {};
  if (fstat(fd, &st) != 0 || st.st_size <= 0) {
    close(fd);
    return Err("读临时文件失败");
  }
  return Repacked{fd, static_cast<int64_t>(st.st_size)};
}

namespace {

// The file a link at path (inside the skill) leads to, following links of
// the skill on the way; "" when it leaves the skill, loops or ends nowhere.
std::string linkTarget(const std::string& path, const std::map<std::string, std::string>& links,
                       const std::map<std::string, size_t>& regular) {
  std::string at = path;
  for (int hops = 0; hops < 16; hops++) {
    auto link = links.find(at);
    if (link == links.end()) return regular.count(at) ? at : "";
    std::set<std::string> none;
    if (!linkStaysInside(at, link->second, none)) return "";
    std::vector<std::string> dirParts = split(at, "/");
    dirParts.pop_back();
    for (const std::string& c : split(link->second, "/")) {
      if (c.empty() || c == ".") continue;
      if (c == "..") {
        if (dirParts.empty()) return "";
        dirParts.pop_back();
        continue;
      }
      dirParts.push_back(c);
    }
    at = join(dirParts, "/");
  }
  return "";
}

}  // namespace

Result<std::vector<ArchiveFile>> fetchSkillFiles(const Context& ctx, GitLab& gl, const std::string& rel) {
  TempFile in;
  auto opened = fetchArchive(ctx, gl, rel, in);
  if (!opened) return opened.error();
  ZipPtr src = std::move(*opened);

  std::vector<ArchiveFile> files;
  std::map<std::string, size_t> regular;     // path → index in files
  std::map<std::string, std::string> links;  // path → target
  int64_t total = 0;
  Outcome walked = forEachFileEntry(
      src.get(), [&](zip_uint64_t i, const std::string& name, zip_uint8_t opsys, zip_uint32_t attr) -> Outcome {
        std::string path = rewriteArchivePath(name, rel, "x");
        if (path.empty()) return Outcome{};
        path = path.substr(2);
        if (escapesFolder(path) || contains(path, std::string_view("\\", 1))) return Outcome{};
        if (isLinkEntry(opsys, attr)) {
          if (auto target = readLinkTarget(src.get(), i)) links[path] = *target;
          return Outcome{};
        }
        zip_stat_t st;
        zip_stat_init(&st);
        if (zip_stat_index(src.get(), i, 0, &st) != 0 || !(st.valid & ZIP_STAT_SIZE)) return Err("读不出条目 " + path);
        total += static_cast<int64_t>(st.size);
        if (total > kSkillFilesLimit) return Err("技能目录超过 " + std::to_string(kSkillFilesLimit >> 20) + " MB");
        ArchiveFile f;
        f.path = path;
        // Git knows two file modes; anything executable by its owner is the second.
        f.mode = opsys == ZIP_OPSYS_UNIX && ((attr >> 16) & 0100) ? 0100755 : 0100644;
        std::optional<std::string> content = readZipEntry(src.get(), i, st.size);
        if (!content) return Err("读不出条目 " + path);
        f.content = std::move(*content);
        auto [it, fresh] = regular.emplace(path, files.size());
        if (fresh) {
          files.push_back(std::move(f));
        } else {
          files[it->second] = std::move(f);  // a repeated name: the later entry wins, as unpacking would
        }
        return Outcome{};
      });
  if (!walked) return walked.error();
  for (const auto& [path, target] : links) {
    if (regular.count(path)) continue;
    std::string to = linkTarget(path, links, regular);
    if (to.empty()) continue;
    ArchiveFile copy = files[regular.at(to)];
    copy.path = path;
    files.push_back(std::move(copy));
  }
  return files;
}

Outcome downloadViaAPI(const Request& req, Response& res, GitLab* gl, const Skill& skill) {
  if (!gl) return Err("没有 GitLab 客户端");
  Context ctx = requestContext(req, kDownloadDeadline);
  // The archive is finished before the status line goes out, so a failure
  // can still be told as a failure instead of a damaged archive.
  Result<Repacked> r = repackSkill(ctx, *gl, skill.Rel, skill.DirName);
  if (!r) return r.error();
  auto file = std::make_shared<OpenFile>(r->fd);
  res.status = 200;
  res.set_stream(static_cast<size_t>(r->size), "application/zip", [file](size_t offset) {
    ssize_t got = pread(file->fd, file->buf.data(), file->buf.size(), static_cast<off_t>(offset));
    if (got <= 0) return std::string_view();
    return std::string_view(file->buf.data(), static_cast<size_t>(got));
  });
  writeZipHeaders(res, skill.DirName);
  return {};
}

void handleDownload(Server& s, const Request& req, Response& res) {
  Visitor v = s.identify(res, req);
  serveDownload(s, req, res, v, queryValue(req, "name"), queryValue(req, "rel"));
}

void handleDownloadPath(Server& s, const Request& req, Response& res) {
  std::string rest = req.path;
  if (hasPrefix(rest, "/dl/")) rest = rest.substr(4);
  if (hasSuffix(rest, ".zip")) rest.resize(rest.size() - 4);
  // The server has decoded the path once; one more pass lets a name that was
  // encoded twice arrive intact, and text that is not an escape stays as it is.
  std::string name = pathUnescape(rest).value_or(rest);
  Visitor v = s.identify(res, req);
  serveDownload(s, req, res, v, name, queryValue(req, "rel"));
}
