// Skill download over loopback against the real service and the GitLab
// double: name resolution, phases, the re-packed archive as `unzip` unpacks
// it, hand-made GitLab archives, failures, and temporary files.
#include "download.h"

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zip.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <thread>

#include "gitlab_double.h"
#include "jsonio.h"
#include "testservice.h"
#include "text.h"

// Declared so that posix_spawnp in run() hands the child this process's own environment, including
// the PATH it searches to find unzip.
extern char** environ;

namespace fs = std::filesystem;

namespace {

// The whole program works in a temp directory of its own, so files a failed
// download leaves behind can be seen.
const std::string& gTempDir = privateTempDir();

// Descriptors of this process still open on a download's temporary file.
std::vector<std::string> openTempFiles() {
  // Collects the target paths, one for each open descriptor, so one file held open twice shows up
  // twice.
  std::vector<std::string> out;
  // Each entry under /proc/self/fd is a symlink naming what that descriptor refers to, so this
  // check works only on Linux.
  for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    // The error_code overload is used because a descriptor can close between listing and reading;
    // such an entry is skipped instead of throwing.
    std::string target = fs::read_symlink(e.path(), ec).string();
    // The prefix plus ".zip" anywhere in the name matches both a download's own file, such as
    // tolvane-a1B2c3.zip, and the suffixed file libzip writes beside it.
    if (!ec && hasPrefix(target, gTempDir + "/tolvane-") && contains(target, ".zip")) out.push_back(target);
  }
  return out;
}

// Waits (up to 20 s) until no descriptor is open on a temporary archive.
bool tempFilesClosed() {
  // 400 tries at 50 ms each gives the 20 s limit, and it returns at the first check that finds
  // nothing open.
  for (int i = 0; i < 400; i++) {
    if (openTempFiles().empty()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

// Runs argv without a shell; the exit status, or -1.
int run(const std::vector<std::string>& argv) {
  // posix_spawnp takes non-const char pointers, so the const is cast away; the strings live in
  // argv, which outlives the call.
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid;
  // spawnp searches PATH for args[0]; a failure to start returns -1, the same value as a signal
  // death, so a caller expecting 0 fails either way.
  if (posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return -1;
  int st = 0;
  if (waitpid(pid, &st, 0) < 0) return -1;
  // A child killed by a signal has no exit status, so it reports -1.
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// The whole file as bytes; a file that cannot be opened gives an empty string, because the stream
// starts out failed.
std::string readAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// One entry of a hand-made archive.
struct ZEntry {
  std::string name;
  std::string content;
  // makeZip shifts this value into the upper 16 bits of the external attributes, where unix modes
  // live.
  uint32_t mode = 0100644;  // unix mode kept in the external attributes
  bool stored = false;      // no compression
  std::string comment;
  bool encrypted = false;
  bool extraField = false;  // a private extra field 0xCAFE "hello" in both headers
  // 0 leaves whatever method libzip chose; any other value is patched into the bytes after libzip
  // has written them.
  uint16_t method = 0;      // when set, the method written in both headers (withMethod)
};

// The name decides whether makeZip adds a directory (trailing "/") or a file; a directory mode on
// a name without a slash still yields a file entry.
ZEntry file(const std::string& name, const std::string& content, uint32_t mode = 0100644) {
  ZEntry e;
  e.name = name;
  e.content = content;
  e.mode = mode;
  return e;
}

// DOS time has two-second resolution, so an even value survives the round trip and mtime
// comparisons after reading back can be exact.
constexpr time_t kEntryTime = 1700000000;  // even, so DOS time keeps it exactly

// The end-of-central-directory signature followed by 18 zero bytes: a 22-byte archive with no
// entries and no comment, which is also what the tests expect the service to send when it keeps
// nothing.
const std::string kEmptyZip = std::string("PK\x05\x06", 4) + std::string(18, '\0');

// zip with the compression method of the named entry set to method in both
// its local and its central header (the data stays as it was).
std::string withMethod(std::string zip, const std::string& name, uint16_t method) {
  // Reads a little-endian 16-bit field at the given offset.
  auto u16 = [&](size_t at) {
    return static_cast<size_t>(static_cast<uint8_t>(zip[at]) | static_cast<uint8_t>(zip[at + 1]) << 8);
  };
  // Writes method little-endian at the given offset, the byte order zip headers use.
  auto put = [&](size_t at) {
    zip[at] = static_cast<char>(method & 0xff);
    zip[at + 1] = static_cast<char>(method >> 8);
  };
  // In a local file header the name length is at offset 26, the name at 30 and the method at 8;
  // stepping 4 past each match continues the search after that signature.
  for (size_t at = 0; (at = zip.find("PK\x03\x04", at)) != std::string::npos; at += 4)
    if (zip.compare(at + 30, u16(at + 26), name) == 0) put(at + 8);
  // In a central directory header the name length is at 28, the name at 46 and the method at 10;
  // both headers are patched so either reader sees the same method.
  for (size_t at = 0; (at = zip.find("PK\x01\x02", at)) != std::string::npos; at += 4)
    if (zip.compare(at + 46, u16(at + 28), name) == 0) put(at + 10);
  // Sizes and CRC stay as written, so the entry announces a method while holding data written with
  // another.
  return zip;
}

// A zip built with libzip in memory, the way GitLab's would look.
std::string makeZip(const std::vector<ZEntry>& entries) {
  // With no entries the fixed empty archive is returned, so that case has a known byte form to
  // compare against.
  if (entries.empty()) return kEmptyZip;
  zip_error_t ze;
  zip_error_init(&ze);
  // A growable in-memory source with no data; ZIP_TRUNCATE opens it as a new, empty archive.
  zip_source_t* src = zip_source_buffer_create(nullptr, 0, 0, &ze);
  zip_t* za = zip_open_from_source(src, ZIP_TRUNCATE, &ze);
  EXPECT_NE(za, nullptr);
  // zip_close would otherwise drop the last reference to src; the extra reference keeps the
  // written bytes readable afterwards, and the zip_source_free call releases it.
  zip_source_keep(src);
  for (const auto& e : entries) {
    zip_int64_t idx;
    if (hasSuffix(e.name, "/")) {
      // Names ending in "/" become directory entries with no content.
      idx = zip_dir_add(za, e.name.c_str(), ZIP_FL_ENC_UTF_8);
    } else {
      // With freep 0 libzip does not take ownership of the bytes, which must stay valid until
      // zip_close; they belong to the caller's entries, which outlive this call.
      zip_source_t* data = zip_source_buffer(za, e.content.data(), e.content.size(), 0);
      idx = zip_file_add(za, e.name.c_str(), data, ZIP_FL_ENC_UTF_8);
    }
    EXPECT_GE(idx, 0) << e.name;
    auto i = static_cast<zip_uint64_t>(idx);
    // The mode goes into the upper half of the external attributes with the unix opsys; for
    // example, 0100755 becomes 0100755 << 16.
    zip_file_set_external_attributes(za, i, 0, ZIP_OPSYS_UNIX, e.mode << 16);
    // Every entry gets the same mtime, so readback checks compare against kEntryTime alone.
    zip_file_set_mtime(za, i, kEntryTime, 0);
    // Store instead of libzip's default compression, so the raw content appears in the archive
    // bytes.
    if (e.stored) zip_set_file_compression(za, i, ZIP_CM_STORE, 0);
    if (!e.comment.empty())
      zip_file_set_comment(za, i, e.comment.data(), static_cast<zip_uint16_t>(e.comment.size()), 0);
    if (e.encrypted) {
      // AES-256 with a password; a reader that has no password cannot open the entry.
      EXPECT_EQ(zip_file_set_encryption(za, i, ZIP_EM_AES_256, "secret"), 0);
    }
    if (e.extraField)
      zip_file_extra_field_set(za, i, 0xCAFE, ZIP_EXTRA_FIELD_NEW, reinterpret_cast<const zip_uint8_t*>("hello"), 5,
                               ZIP_FL_LOCAL | ZIP_FL_CENTRAL);
  }
  // The archive is written into src only at close.
  EXPECT_EQ(zip_close(za), 0);
  std::string out;
  // The written archive is read back whole: open, seek to the end to learn its size, rewind, and
  // read.
  zip_source_open(src);
  zip_source_seek(src, 0, SEEK_END);
  out.resize(static_cast<size_t>(zip_source_tell(src)));
  zip_source_seek(src, 0, SEEK_SET);
  zip_source_read(src, out.data(), out.size());
  zip_source_close(src);
  zip_source_free(src);
  // Method overrides come last because they patch bytes that libzip has already written.
  for (const auto& e : entries)
    if (e.method != 0) out = withMethod(out, e.name, e.method);
  return out;
}

// One entry as read back from an answer.
struct ZRead {
  // The name is raw bytes as stored, so rewritten paths can be compared exactly.
  std::string name;
  std::string content;
  uint32_t mode = 0;
  uint8_t opsys = 0;
  uint16_t method = 0;
  time_t mtime = 0;
  std::string comment;
  std::string extraCafe;  // central header's 0xCAFE field, if any
};

// The entries of a zip given as bytes; false when it is not a readable zip.
bool readZip(const std::string& bytes, std::vector<ZRead>& out) {
  zip_error_t ze;
  zip_error_init(&ze);
  zip_source_t* src = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &ze);
  // ZIP_CHECKCONS adds consistency checks at open, so a malformed answer fails here instead of
  // reading back partly.
  zip_t* za = src ? zip_open_from_source(src, ZIP_RDONLY | ZIP_CHECKCONS, &ze) : nullptr;
  if (!za) {
    // Only on failure is the source freed here; once the archive is open it owns the source, and
    // zip_discard releases both.
    if (src) zip_source_free(src);
    return false;
  }
  bool ok = true;
  // Entries come back in archive order, which lets tests compare ordered lists.
  for (zip_int64_t i = 0; i < zip_get_num_entries(za, 0); i++) {
    auto k = static_cast<zip_uint64_t>(i);
    ZRead r;
    zip_stat_t st;
    zip_stat_index(za, k, 0, &st);
    // ZIP_FL_ENC_RAW returns the name bytes unconverted, matching how the entries were written
    // with UTF-8 names.
    r.name = zip_get_name(za, k, ZIP_FL_ENC_RAW);
    r.method = st.comp_method;
    r.mtime = st.mtime;
    zip_uint32_t attr = 0;
    zip_file_get_external_attributes(za, k, 0, &r.opsys, &attr);
    // The unix mode sits in the upper 16 bits; an entry written with 0100644 reads back as
    // 0100644.
    r.mode = attr >> 16;
    zip_uint32_t clen = 0;
    if (const char* c = zip_file_get_comment(za, k, &clen, ZIP_FL_ENC_RAW)) r.comment.assign(c, clen);
    zip_uint16_t flen = 0;
    // Only the central header's copy is read, so a field present only in the local header is not
    // seen.
    if (const zip_uint8_t* f = zip_file_extra_field_get_by_id(za, k, 0xCAFE, 0, &flen, ZIP_FL_CENTRAL))
      r.extraCafe.assign(reinterpret_cast<const char*>(f), flen);
    // An entry that cannot be opened, or whose read fails, makes the result false, but it is still
    // appended with whatever content was read.
    if (zip_file_t* f = zip_fopen_index(za, k, 0)) {
      char buf[65536];
      zip_int64_t n;
      while ((n = zip_fread(f, buf, sizeof buf)) > 0) r.content.append(buf, static_cast<size_t>(n));
      // A negative count is a read error, including a CRC mismatch found while decompressing.
      if (n < 0) ok = false;
      zip_fclose(f);
    } else {
      ok = false;
    }
    out.push_back(r);
  }
  zip_discard(za);
  return ok;
}

// Minimal front matter; only the name varies, so index entries and archive files can be told
// apart.
std::string skillMd(const std::string& name) { return "---\nname: " + name + "\ndescription: d\n---\nbody\n"; }

// Each test gets a fresh GitLab double and a service pointed at it; TearDown requires that no
// temporary files remain afterwards.
class Download : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(gl.Start());
    Config cfg;
    // The GitLab base URL, the project path and the token; the direct archive request further down
    // uses the same project and token.
    cfg.GitLab = {gl.URL(), "RDQ-Demo/skills", "T", ""};
    svc = std::make_unique<TestService>(cfg);
  }
  void TearDown() override {
    // The service goes down before the double, and temp files are checked only after both have
    // stopped.
    svc.reset();
    gl.Stop();
    EXPECT_EQ(leftTempFiles(), std::vector<std::string>{});
  }
  // A skill in the service's cache (for the index) and in GitLab.
  void addSkill(const std::string& rel, const std::string& name) {
    // The service's cache makes the name findable, while GitLab holds the file that ends up in the
    // archive.
    svc->addSkill(rel, skillMd(name));
    gl.SetFile(rel + "/SKILL.md", skillMd(name));
  }
  httplib::Result get(const std::string& target) { return svc->client().Get(target); }

  GitLabDouble gl;
  std::unique_ptr<TestService> svc;
};

// Plain-text answers end with one newline; the ASSERT makes this helper return early on a missing
// result instead of dereferencing it.
void expectText(const httplib::Result& r, int status, const std::string& text) {
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, status);
  EXPECT_EQ(r->body, text + "\n");
  EXPECT_EQ(r->get_header_value("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(r->get_header_value("X-Content-Type-Options"), "nosniff");
}

// Sent with 503 while the service has no usable index.
const char* const kPreparing = "技能内容还在准备中，稍后再下载";
// Sent with 404 when no skill matches the request.
const char* const kNoSkill = "没有这个技能";
// Sent with 502 when the archive could not be fetched or rebuilt.
const char* const kFetchFailed = "这次没能取回技能文件，请再试一次";

// The cases show non-ASCII, dots, spaces and quotes dropped, letters, digits, "_" and "-" kept,
// and "skill.zip" when nothing remains; "r1.2 beta" gives r12beta.zip.
TEST(DownloadNames, AsciiName) {
  struct Case {
    std::string dir, want;
  } cases[] = {
      {"pdf-report", "pdf-report.zip"},
      {"文档助手", "skill.zip"},
      {"r1.2 beta", "r12beta.zip"},
      {"a_b-C9", "a_b-C9.zip"},
      {"..", "skill.zip"},
      {"", "skill.zip"},
      {"x\"; y", "xy.zip"},
      {"中文-zh", "-zh.zip"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dir);
    EXPECT_EQ(asciiName(c.dir), c.want);
  }
}

// A Content-Type already set is replaced, not duplicated; filename* percent-encodes UTF-8 bytes,
// so "." stays but a space becomes %20 and ";" becomes %3B.
TEST(DownloadNames, ZipHeaders) {
  struct Case {
    std::string dir, disposition;
  } cases[] = {
      {"pdf-report", "attachment; filename=\"pdf-report.zip\"; filename*=UTF-8''pdf-report.zip"},
      {"文档助手", "attachment; filename=\"skill.zip\"; filename*=UTF-8''%E6%96%87%E6%A1%A3%E5%8A%A9%E6%89%8B.zip"},
      {"r1.2 beta", "attachment; filename=\"r12beta.zip\"; filename*=UTF-8''r1.2%20beta.zip"},
      {"a&b+c=d@e$f:g;h", "attachment; filename=\"abcdefgh.zip\"; filename*=UTF-8''a&b+c=d@e$f:g%3Bh.zip"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dir);
    Response res;
    res.set_header("Content-Type", "text/plain");
    writeZipHeaders(res, c.dir);
    // count of 1 shows the earlier text/plain header was overwritten instead of a second
    // Content-Type being added.
    EXPECT_EQ(res.headers.count("Content-Type"), 1u);
    EXPECT_EQ(res.headers.find("Content-Type")->second, "application/zip");
    EXPECT_EQ(res.headers.find("X-Content-Type-Options")->second, "nosniff");
    EXPECT_EQ(res.headers.find("Content-Disposition")->second, c.disposition);
  }
}

// The first component is always dropped; a following rel plus "/" is dropped too; anything left
// goes under dir, and a directory maps to "", meaning it is skipped.
TEST(DownloadNames, RewriteArchivePath) {
  const std::string rel = "team/cat/pdf-report", dir = "pdf-report";
  struct Case {
    std::string entry, want;
  } cases[] = {
      {"top/team/cat/pdf-report/scripts/run.py", "pdf-report/scripts/run.py"},
      {"top/team/cat/pdf-report/SKILL.md", "pdf-report/SKILL.md"},
      {"top/team/cat/pdf-report/", ""},
      {"top/team/cat/pdf-report/scripts/", ""},
      {"top/", ""},
      {"top", "pdf-report/top"},  // no folder to drop
      {"top/README.md", "pdf-report/README.md"},
      {"README.md", "pdf-report/README.md"},
      {"top/other/place/x.txt", "pdf-report/other/place/x.txt"},
      {"top/team/cat/pdf-report-extra/x", "pdf-report/team/cat/pdf-report-extra/x"},
      {"top/team/cat/pdf-report", "pdf-report/team/cat/pdf-report"},
      {"any-name/team/cat/pdf-report/a/b/c", "pdf-report/a/b/c"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.entry);
    EXPECT_EQ(rewriteArchivePath(c.entry, rel, dir), c.want);
  }
}

// A ".." component, a leading "/", a backslash anywhere or a drive letter counts as escaping;
// "a..b" and "..hidden" are ordinary names.
TEST(DownloadNames, EscapesFolder) {
  struct Case {
    std::string path;
    bool escapes;
  } cases[] = {
      {"pdf-report/SKILL.md", false},
      {"pdf-report/a..b/c", false},
      {"pdf-report/..hidden", false},
      {"pdf-report/./x", false},
      {"pdf-report//etc/passwd", false},  // stays below the folder when unpacked
      {"pdf-report/../x", true},
      {"pdf-report/a/../../x", true},
      {"pdf-report/..", true},
      {"../x", true},
      {"/etc/passwd", true},
      {"pdf-report\\..\\..\\x", true},
      {"pdf-report/..\\x", true},
      {"\\x", true},
      {"C:/x", true},
      {"c:\\x", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(escapesFolder(c.path), c.escapes);
  }
}

// Targets resolve from the link's own folder; passing through another link before the last
// component is refused, while ending on a link is accepted.
TEST(DownloadNames, LinkStaysInside) {
  // Links of the archive, by their path inside the skill's folder.
  const std::set<std::string> links = {"here", "docs/up", "loop"};
  struct Case {
    std::string path, target;
    bool inside;
  } cases[] = {
      {"passwd", "/etc/passwd", false},
      {"ssh", "../../../../.ssh", false},
      {"sibling", "../other-skill/SKILL.md", false},
      {"docs/readme.md", "../SKILL.md", true},
      {"docs/readme.md", "../../SKILL.md", false},
      {"a/b/c", "../../d/./e", true},
      {"guide", "./docs//guide.md", true},
      {"here", ".", true},
      {"top", "..", false},
      {"docs/top", "..", true},
      {"docs/back", "../docs/..", true},
      {"docs/out", "../docs/../..", false},
      // A walk through another link goes wherever that link points.
      {"up", "here/..", false},
      {"via", "docs/up/x", false},
      {"to-a-link", "here", true},
      {"to-a-link-dir", "docs/up/", true},
      {"self", "loop", true},
      {"win", "..\\..\\x", false},
      {"drive", "C:/x", false},
      {"nul", std::string("a\0b", 3), false},
      {"empty", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " -> " + c.target);
    EXPECT_EQ(linkStaysInside(c.path, c.target, links), c.inside);
  }
}

// Only names of the two shapes a download makes, older than kStaleTempAge, are removed; 11 minutes
// goes, 9 minutes stays.
TEST(DownloadTemps, StaleFilesOfADeadDownloadAreRemoved) {
  TempDir t;
  auto now = fs::file_time_type::clock::now();
  struct Case {
    std::string name;
    std::chrono::minutes age;
    bool removed;
  } cases[] = {
      {"tolvane-a1B2c3.zip", std::chrono::minutes(11), true},
      {"tolvane-a1B2c3.zip.Xy12Zw", std::chrono::minutes(60 * 24), true},  // libzip's output, half written
      {"tolvane-d4E5f6.zip", std::chrono::minutes(0), false},              // a download running now
      {"tolvane-g7H8i9.zip", std::chrono::minutes(9), false},              // within twice the deadline
      {"tolvane-backup-2026.zip", std::chrono::minutes(60), false},        // not a name downloads make
      {"tolvane-a1B2c3.zip.bak", std::chrono::minutes(60), false},
      {"other-a1B2c3.zip", std::chrono::minutes(60), false},
  };
  for (const auto& c : cases) {
    writeFile(t.path, c.name, "x");
    // Backdating the mtime sets each file's age relative to one shared now.
    fs::last_write_time(t.path / c.name, now - c.age);
  }
  // A directory with a matching name and age must survive.
  fs::create_directory(t.path / "tolvane-dir123.zip");
  fs::last_write_time(t.path / "tolvane-dir123.zip", now - std::chrono::minutes(60));
  // The symlink points at a file that is about to be removed, and it must survive as a link, not
  // be followed.
  fs::create_symlink(t.path / "tolvane-a1B2c3.zip.Xy12Zw", t.path / "tolvane-lnk123.zip");

  // The return value counts removed files: the two old ones of the right shape.
  EXPECT_EQ(RemoveStaleTemps(t.str(), kStaleTempAge), 2);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(fs::exists(t.path / c.name), !c.removed);
  }
  EXPECT_TRUE(fs::is_directory(t.path / "tolvane-dir123.zip"));
  EXPECT_TRUE(fs::is_symlink(t.path / "tolvane-lnk123.zip"));
  // The stale age is tied to the download deadline, so a running download's file is never old
  // enough.
  EXPECT_EQ(kStaleTempAge, 2 * kDownloadDeadline);
}

// The phase is checked before the name, so even an unknown name gets 503, GitLab is never asked
// and no event is recorded.
TEST_F(Download, PhaseIsCheckedFirst) {
  addSkill("team/cat/pdf-report", "pdf-report");
  const char* targets[] = {"/api/download?name=pdf-report", "/api/download?name=nothing", "/dl/pdf-report.zip", "/dl/"};
  // Before the first sync, then with an index but still syncing, then failed.
  for (int stage = 0; stage < 3; stage++) {
    // Stage 1 loads an index while the state stays syncing; stage 2 marks the sync failed.
    if (stage == 1) svc->server->reload();
    if (stage == 2) svc->server->setState("error", "拉取技能仓库失败");
    for (const char* t : targets) {
      SCOPED_TRACE(std::to_string(stage) + " " + t);
      expectText(get(t), 503, kPreparing);
    }
  }
  EXPECT_EQ(gl.Count("archive"), 0);
  EXPECT_EQ((*svc->store->CountEvents(0))["download"], 0);
}

// The cases show a /dl/ name decoded up to twice, so %252D becomes "-" and %2525 becomes "%"; a
// trailing ".zip" is stripped once, and matching is case-sensitive.
TEST_F(Download, NamesFromThePathAndTheQuery) {
  addSkill("team/cat/pdf-report", "pdf-report");
  addSkill("team/cat/pct", "100%");
  addSkill("team/cat/plus", "a+b");
  addSkill("team/cat/bad", "bad");
  svc->publish();
  struct Case {
    std::string target;
    std::string dir;  // the skill's folder, or "" for 404
  };
  const std::vector<Case> cases = {
      {"/dl/pdf-report.zip", "pdf-report"},
      {"/dl/pdf-report", "pdf-report"},
      {"/dl/pdf%252Dreport.zip", "pdf-report"},
      {"/dl/pdf%2Dreport.zip", "pdf-report"},
      {"/dl/100%25.zip", "pct"},
      {"/dl/100%2525.zip", "pct"},
      {"/dl/a+b.zip", "plus"},
      {"/api/download?name=pdf-report", "pdf-report"},
      {"/api/download?name=100%25", "pct"},
      {"/dl/", ""},
      {"/dl/.zip", ""},
      {"/dl/pdf-report.zip.zip", ""},
      {"/dl/team%252Fcat%252Fpdf-report.zip", ""},
      {"/dl/..%252F..%252Fetc%252Fpasswd.zip", ""},
      {"/dl/%252e%252e.zip", ""},
      {"/dl/..%2F..%2Fbad.zip", ""},
      {"/dl/%25zz.zip", ""},
      {"/dl/%25.zip", ""},
      {"/dl/a%2500b.zip", ""},
      {"/dl/%25ff%25fe.zip", ""},
      {"/dl/%ff.zip", ""},
      {"/dl/" + std::string(7000, 'x') + ".zip", ""},
      {"/api/download", ""},
      {"/api/download?name=", ""},
      {"/api/download?name=%00", ""},
      {"/api/download?name=PDF-REPORT", ""},
  };
  // Each successful case must cause exactly one GitLab archive request and one download event.
  int found = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target.substr(0, 80));
    auto r = get(c.target);
    if (c.dir.empty()) {
      expectText(r, 404, kNoSkill);
      continue;
    }
    found++;
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->get_header_value("Content-Type"), "application/zip");
    EXPECT_TRUE(contains(r->get_header_value("Content-Disposition"), "filename*=UTF-8''" + c.dir + ".zip"));
    std::vector<ZRead> entries;
    ASSERT_TRUE(readZip(r->body, entries));
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].name, c.dir + "/SKILL.md");
  }
  EXPECT_EQ(gl.Count("archive"), found);
  EXPECT_EQ((*svc->store->CountEvents(0))["download"], found);

  // A name longer than the server takes in a request line is refused by the
  // server itself; either way nothing breaks and the next request is served.
  auto huge = get("/dl/" + std::string(10 * 1024, 'x') + ".zip");
  ASSERT_TRUE(huge);
  EXPECT_TRUE(huge->status == 404 || huge->status == 414) << huge->status;
  // The connection that refused the long line must not leave the server unable to serve.
  EXPECT_EQ(get("/dl/pdf-report.zip")->status, 200);
}

// Skills of two teams, and a .agents copy, may bear one name; a path in the
// request picks the one meant, by the query or beside a /dl/ address.
TEST_F(Download, APathPicksAmongSkillsThatShareAName) {
  // Every copy carries the same name but different GitLab content, so the file that arrives shows
  // which copy was chosen.
  for (const char* rel : {".agents/skills/maker", "alpha/cat/maker", "beta/cat/maker"}) {
    svc->addSkill(rel, skillMd("maker"));
    gl.SetFile(std::string(rel) + "/SKILL.md", std::string("from ") + rel);
  }
  svc->publish();
  struct Case {
    std::string target;
    std::string from;  // the path whose files arrive, or "" for 404
  };
  // Without rel the first path in sort order wins, and ".agents/…" sorts before the team folders.
  const std::vector<Case> cases = {
      {"/api/download?name=maker", ".agents/skills/maker"},  // without a path: the first by path
      {"/api/download?name=maker&rel=beta/cat/maker", "beta/cat/maker"},
      {"/api/download?name=maker&rel=alpha%2Fcat%2Fmaker", "alpha/cat/maker"},
      {"/dl/maker.zip?rel=beta%2Fcat%2Fmaker", "beta/cat/maker"},
      {"/dl/maker.zip", ".agents/skills/maker"},
      {"/api/download?name=maker&rel=gamma/cat/maker", ""},
      {"/dl/maker.zip?rel=alpha/cat", ""},
  };
  // Expected download counts, keyed by the rel that was sent.
  std::map<std::string, int> want;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto r = get(c.target);
    if (c.from.empty()) {
      expectText(r, 404, kNoSkill);
      continue;
    }
    want[c.from]++;
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200);
    std::vector<ZRead> entries;
    ASSERT_TRUE(readZip(r->body, entries));
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].name, "maker/SKILL.md");
    EXPECT_EQ(entries[0].content, "from " + c.from);
  }
  // Each download is counted for the skill that was sent.
  auto loads = svc->store->TopTargets("download", 0, 10);
  ASSERT_TRUE(loads);
  std::map<std::string, int> got;
  for (const auto& t : *loads) got[t.Target] = t.N;
  EXPECT_EQ(got, want);
}

// The answer is unpacked by the system unzip, exactly as the install command does.
TEST_F(Download, UnpacksIntoTheSkillsFolderLikeTheInstallCommand) {
  const std::string rel = "team/cat/pdf-report";
  addSkill(rel, "pdf-report");
  gl.SetFile(rel + "/scripts/run.sh", "#!/bin/sh\necho hi\n", 0100755);
  gl.SetFile(rel + "/docs/guide.md", "# Guide\n" + std::string(5000, 'g'));
  gl.SetFile(rel + "/资料/说明.md", "中文内容");
  gl.SetFile("team/cat/other/SKILL.md", skillMd("other"));
  gl.SetFile("team/cat/pdf-report-extra/x.md", "not ours");
  svc->addSkill("team/cat/other", skillMd("other"));
  svc->publish();

  auto r = get("/dl/pdf-report.zip");
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200);
  EXPECT_EQ(r->get_header_value("Content-Type"), "application/zip");
  EXPECT_EQ(r->get_header_value("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(r->get_header_value("Content-Disposition"),
            "attachment; filename=\"pdf-report.zip\"; filename*=UTF-8''pdf-report.zip");
  // The answer carries an exact length that matches the body.
  EXPECT_EQ(r->get_header_value("Content-Length"), std::to_string(r->body.size()));

  // Exactly the page's command: unzip -oq FILE -d SKILLS/
  fs::path work = svc->tmp.path / "install";
  fs::create_directories(work / "skills");
  std::ofstream(work / "pdf-report.zip", std::ios::binary) << r->body;
  // The trailing "/" after the skills folder matches the install command.
  ASSERT_EQ(run({"unzip", "-oq", (work / "pdf-report.zip").string(), "-d", (work / "skills").string() + "/"}), 0);

  // Only regular files are gathered; directories come from their paths.
  std::map<std::string, std::pair<std::string, fs::perms>> tree;
  for (const auto& e : fs::recursive_directory_iterator(work / "skills")) {
    if (!e.is_regular_file()) continue;
    std::string relPath = fs::relative(e.path(), work / "skills").string();
    tree[relPath] = {readAll(e.path()), e.status().permissions()};
  }
  const auto rw = fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read;
  const auto rwx = rw | fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec;
  std::map<std::string, std::pair<std::string, fs::perms>> want = {
      {"pdf-report/SKILL.md", {skillMd("pdf-report"), rw}},
      {"pdf-report/scripts/run.sh", {"#!/bin/sh\necho hi\n", rwx}},
      {"pdf-report/docs/guide.md", {"# Guide\n" + std::string(5000, 'g'), rw}},
      {"pdf-report/资料/说明.md", {"中文内容", rw}},
  };
  // unzip applies the process umask; compare what it would allow.
  mode_t mask = umask(0);
  umask(mask);
  // The same mask is cleared on both sides, so the comparison holds whatever umask the test runs
  // under.
  for (auto& [k, v] : want) v.second &= ~static_cast<fs::perms>(mask);
  for (auto& [k, v] : tree) v.second &= ~static_cast<fs::perms>(mask);
  EXPECT_EQ(tree, want);

  // Header fields come from GitLab's entries; every entry is Deflate.
  std::string target = "/api/v4/projects/RDQ-Demo%2Fskills/repository/archive.zip?sha=main&path=" + formEscape(rel);
  httplib::Client glc("127.0.0.1", gl.Port());
  auto orig = glc.Get(target, {{"PRIVATE-TOKEN", "T"}});
  ASSERT_TRUE(orig);
  std::vector<ZRead> from, got;
  ASSERT_TRUE(readZip(orig->body, from));
  ASSERT_TRUE(readZip(r->body, got));
  std::map<std::string, ZRead> byNewName;
  // Originals are keyed by their rewritten names, and directories, which map to "", are dropped,
  // so sizes match only if nothing else was lost.
  for (const auto& e : from) {
    std::string n = rewriteArchivePath(e.name, rel, "pdf-report");
    if (!n.empty()) byNewName[n] = e;
  }
  ASSERT_EQ(got.size(), byNewName.size());
  for (const auto& e : got) {
    SCOPED_TRACE(e.name);
    ASSERT_TRUE(byNewName.count(e.name));
    const ZRead& src = byNewName[e.name];
    // Output is always Deflate, whatever method the source used.
    EXPECT_EQ(e.method, ZIP_CM_DEFLATE);
    EXPECT_EQ(e.content, src.content);
    EXPECT_EQ(e.mode, src.mode);
    EXPECT_EQ(e.opsys, src.opsys);
    EXPECT_EQ(e.mtime, src.mtime);
  }
  EXPECT_EQ((*svc->store->CountEvents(0))["download"], 1);
}

// Mode 0120000 marks a symlink whose content is the target; /etc/passwd, ../../../../.ssh and
// here/.. must not come out as links.
TEST_F(Download, LinksStayInsideTheSkillsFolder) {
  const std::string rel = "team/cat/pdf-report";
  addSkill(rel, "pdf-report");
  const int kLink = 0120000;
  gl.SetFile(rel + "/passwd", "/etc/passwd", kLink);
  gl.SetFile(rel + "/ssh", "../../../../.ssh", kLink);
  gl.SetFile(rel + "/docs/readme.md", "../SKILL.md", kLink);
  gl.SetFile(rel + "/here", ".", kLink);
  gl.SetFile(rel + "/up", "here/..", kLink);
  gl.SetFile(rel + "/run.sh", "#!/bin/sh\n", 0100755);
  svc->publish();
  auto r = get("/dl/pdf-report.zip");
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200);

  // Unpacked as the install command does, only the links into the folder are there.
  fs::path skills = svc->tmp.path / "install" / "skills";
  fs::create_directories(skills);
  std::ofstream(skills.parent_path() / "x.zip", std::ios::binary) << r->body;
  ASSERT_EQ(run({"unzip", "-oq", (skills.parent_path() / "x.zip").string(), "-d", skills.string() + "/"}), 0);
  std::map<std::string, std::string> links;
  std::set<std::string> files;
  for (const auto& e : fs::recursive_directory_iterator(skills)) {
    // lexically_relative does not resolve links, and the iterator does not descend through the
    // "here" link, so listing does not loop.
    std::string p = e.path().lexically_relative(skills).string();  // links not followed
    if (e.is_symlink())
      links[p] = fs::read_symlink(e.path()).string();
    else if (e.is_regular_file())
      files.insert(p);
  }
  EXPECT_EQ(links, (std::map<std::string, std::string>{{"pdf-report/docs/readme.md", "../SKILL.md"},
                                                       {"pdf-report/here", "."}}));
  EXPECT_EQ(files, (std::set<std::string>{"pdf-report/SKILL.md", "pdf-report/run.sh"}));
}

TEST_F(Download, HandMadeArchives) {
  const std::string rel = "team/cat/pdf-report";
  addSkill(rel, "pdf-report");
  svc->publish();
  // top imitates GitLab's own top folder; in is where the skill's files sit inside it.
  const std::string top = "skills-main-0123-team-cat-pdf-report/";
  const std::string in = top + rel + "/";

  ZEntry locked = file(in + "locked.txt", "secret text");
  locked.encrypted = true;
  ZEntry odd = file(in + "odd.bin", "made with a method libzip cannot read");
  odd.stored = true;
  // The data is stored, while the headers claim method 6, which the service's reader cannot
  // decode.
  odd.method = 6;  // PKWARE implode
  struct Want {
    std::string name, content;
  };
  struct Case {
    const char* what;
    std::vector<ZEntry> entries;
    std::vector<Want> want;
  };
  const std::vector<Case> cases = {
      {"empty archive", {}, {}},
      {"directories only", {file(top, "", 040755), file(in, "", 040755)}, {}},
      {"paths outside the skill's folder are skipped",
       {file(in + "SKILL.md", "skill"), file(in + "../../../../evil.txt", "evil"), file(in + "a/../../b.txt", "evil"),
        file(in + "..\\..\\evil.txt", "evil"), file(top + "..", "evil"), file(in + "ok.txt", "fine")},
       {{"pdf-report/SKILL.md", "skill"}, {"pdf-report/ok.txt", "fine"}}},
      {"entries outside the prefix keep their path; order kept",
       {file(in + "z.txt", "z"), file(top + "README.md", "readme"), file(top + "other/place.txt", "p"),
        file("noslash.txt", "n")},
       {{"pdf-report/z.txt", "z"},
        {"pdf-report/README.md", "readme"},
        {"pdf-report/other/place.txt", "p"},
        {"pdf-report/noslash.txt", "n"}}},
      {"a directory by its mode alone is skipped",
       {file(in + "modedir", "", 040755), file(in + "file", "f")},
       {{"pdf-report/file", "f"}}},
      {"an entry that cannot be opened goes in empty and the loop goes on",
       {locked, file(in + "after.txt", "after")},
       {{"pdf-report/locked.txt", ""}, {"pdf-report/after.txt", "after"}}},
      {"an entry with an unsupported compression method goes in empty and the loop goes on",
       {odd, file(in + "after.txt", "after")},
       {{"pdf-report/odd.bin", ""}, {"pdf-report/after.txt", "after"}}},
      {"a repeated name keeps the later entry",
       {file(top + "dup.txt", "first"), file(in + "dup.txt", "second")},
       {{"pdf-report/dup.txt", "second"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Clearing faults before each case makes only this case's archive answer.
    gl.ClearFaults();
    gl.AddFault(
        {.pattern = "archive.zip", .status = 200, .body = makeZip(c.entries), .contentType = "application/zip"});
    auto r = get("/dl/pdf-report.zip");
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200);
    EXPECT_EQ(r->get_header_value("Content-Length"), std::to_string(r->body.size()));
    std::vector<ZRead> got;
    ASSERT_TRUE(readZip(r->body, got));
    std::vector<std::pair<std::string, std::string>> names, wantNames;
    for (const auto& e : got) names.push_back({e.name, e.content});
    for (const auto& w : c.want) wantNames.push_back({w.name, w.content});
    EXPECT_EQ(names, wantNames);
    // When nothing is kept, the answer is byte-for-byte the 22-byte empty archive.
    if (c.want.empty()) {
      EXPECT_EQ(r->body, kEmptyZip);
    }
  }
}

// A stored input comes out Deflate, while the mode, opsys, mtime, comment and extra field of the
// entry are kept.
TEST_F(Download, HeaderFieldsAreCopied) {
  const std::string rel = "team/cat/pdf-report";
  addSkill(rel, "pdf-report");
  svc->publish();
  const std::string in = "top/" + rel + "/";
  ZEntry stored = file(in + "stored.bin", std::string(3000, 'a'), 0100755);
  stored.stored = true;
  stored.comment = "a note";
  stored.extraField = true;
  gl.AddFault({.pattern = "archive.zip", .status = 200, .body = makeZip({stored}), .contentType = "application/zip"});
  auto r = get("/dl/pdf-report.zip");
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200);
  std::vector<ZRead> got;
  ASSERT_TRUE(readZip(r->body, got));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].name, "pdf-report/stored.bin");
  EXPECT_EQ(got[0].content, std::string(3000, 'a'));
  EXPECT_EQ(got[0].method, ZIP_CM_DEFLATE);
  EXPECT_EQ(got[0].mode, 0100755u);
  EXPECT_EQ(got[0].opsys, ZIP_OPSYS_UNIX);
  EXPECT_EQ(got[0].mtime, kEntryTime);
  EXPECT_EQ(got[0].comment, "a note");
  EXPECT_EQ(got[0].extraCafe, "hello");
}

TEST_F(Download, FailuresAnswer502AndLeaveNoFiles) {
  const std::string rel = "team/cat/pdf-report";
  addSkill(rel, "pdf-report");
  gl.SetFile(rel + "/big.txt", std::string(200000, 'b'));
  svc->publish();
  const std::string in = "top/" + rel + "/";

  // A stored entry whose bytes no longer match its checksum: the archive
  // opens, and the damage shows only while the content is copied.
  ZEntry plain = file(in + "a.txt", std::string(1000, 'x'));
  plain.stored = true;
  std::string damaged = makeZip({plain});
  // The change lands in the middle of the 1000-byte run, well inside the data and away from the
  // headers.
  size_t at = damaged.find(std::string(1000, 'x'));
  ASSERT_NE(at, std::string::npos);
  damaged[at + 500] = 'y';
  // The central directory sits at the end, so half the archive has none.
  std::string whole = makeZip({file(in + "a.txt", "some content"), file(in + "b.txt", "more content")});

  struct Case {
    const char* what;
    DoubleFault fault;
  };
  const std::vector<Case> cases = {
      {"GitLab 500", {.pattern = "archive.zip", .status = 500, .body = R"({"message":"500 Internal Server Error"})"}},
      {"GitLab 404", {.pattern = "archive.zip", .status = 404, .body = R"({"message":"404 File Not Found"})"}},
      {"GitLab 429", {.pattern = "archive.zip", .status = 429, .body = R"({"message":{"error":"x"}})"}},
      {"200 with an empty body",
       {.pattern = "archive.zip", .status = 200, .body = "", .contentType = "application/zip"}},
      {"not a zip",
       {.pattern = "archive.zip", .status = 200, .body = "<html>login</html>", .contentType = "text/html"}},
      {"archive cut short",
       {.pattern = "archive.zip",
        .status = 200,
        .body = whole.substr(0, whole.size() / 2),
        .contentType = "application/zip"}},
      {"connection dropped mid-body", {.pattern = "archive.zip", .dropMidBody = true}},
      {"damaged entry", {.pattern = "archive.zip", .status = 200, .body = damaged, .contentType = "application/zip"}},
  };
  // n counts the failed requests, each of which must still be recorded as a download.
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    gl.ClearFaults();
    gl.AddFault(c.fault);
    expectText(get("/dl/pdf-report.zip"), 502, kFetchFailed);
    n++;
    // After every single failure, both the files and their descriptors must already be gone.
    EXPECT_EQ(leftTempFiles(), std::vector<std::string>{});
    EXPECT_TRUE(tempFilesClosed());
  }
  // A failed fetch still counts as a download.
  EXPECT_EQ((*svc->store->CountEvents(0))["download"], n);
}

// 8 MiB of random bytes does not compress, so the server is still sending when the client hangs
// up.
TEST_F(Download, ClientLeavingMidSendClosesTheFile) {
  const std::string rel = "team/cat/pdf-report";
  addSkill(rel, "pdf-report");
  // Incompressible content, so the answer is far larger than socket buffers.
  std::mt19937 rng(7);
  std::string noise(8 << 20, '\0');
  for (auto& ch : noise) ch = static_cast<char>(rng());
  gl.SetFile(rel + "/noise.bin", noise);
  svc->publish();

  auto c = svc->client();
  size_t seen = 0;
  auto r = c.Get("/dl/pdf-report.zip", [&](const char*, size_t len) {
    seen += len;
    // Returning false from the receiver aborts the request, which is why r is false.
    return seen < 100000;  // hang up after the first bytes
  });
  EXPECT_FALSE(r);
  EXPECT_GT(seen, 0u);
  // On failure the number of descriptors still open is printed.
  EXPECT_TRUE(tempFilesClosed()) << openTempFiles().size();
  EXPECT_EQ(leftTempFiles(), std::vector<std::string>{});

  // The whole answer, for comparison, is complete and readable.
  auto full = get("/dl/pdf-report.zip");
  ASSERT_TRUE(full);
  ASSERT_EQ(full->status, 200);
  std::vector<ZRead> got;
  ASSERT_TRUE(readZip(full->body, got));
  // Two entries: the SKILL.md file and noise.bin.
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1].name, "pdf-report/noise.bin");
  // Comparing inside EXPECT_TRUE avoids printing 8 MiB on a mismatch.
  EXPECT_TRUE(got[1].content == noise);
  EXPECT_TRUE(tempFilesClosed());
}

TEST_F(Download, WithoutGitLabSettingsTheFetchFails) {
  // A config with no GitLab settings; SetUp's fixture service still runs and is checked at
  // TearDown.
  Config cfg;  // no GitLab base URL
  TestService bare(cfg);
  bare.addSkill("team/cat/pdf-report", skillMd("pdf-report"));
  bare.publish();
  expectText(bare.client().Get("/dl/pdf-report.zip"), 502, kFetchFailed);
}

}  // namespace
