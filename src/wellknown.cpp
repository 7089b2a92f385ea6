#include "wellknown.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <set>

#include "download.h"
#include "gitlab.h"
#include "logging.h"
#include "server.h"
#include "sha256.h"
#include "text.h"
#include "workers.h"

namespace fs = std::filesystem;

namespace {

// Archives fetched from GitLab side by side while a shelf is built; few, since
// GitLab limits how often its archive endpoint may be asked.
constexpr int kShelfWorkers = 4;

// Every entry carries this DOS time and date (1980-01-01 00:00), written as
// they are: a time_t would go through the local time zone.
constexpr zip_uint16_t kDosTime = 0;
constexpr zip_uint16_t kDosDate = (0 << 9) | (1 << 5) | 1;

// Changes whenever the archive layout changes, so no archive of an older
// layout is taken for the content it holds.
constexpr const char* kLayout = "tolvane-skill-archive-1";

const std::string kAgentSkills = "agent-skills/";
const std::string kLegacySkills = "skills/";
// Length in UTF-16 code units, which is how the client measures a description.
size_t utf16Length(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size();) {
    char32_t c = 0;
    size_t len = decodeRune(s, i, c);
    if (len == 0) {
      n++;
      i++;
      continue;
    }
    n += c > 0xFFFF ? 2 : 1;
    i += len;
  }
  return n;
}

bool blockedBeyondName(const Skill& s) {
  for (const Issue& i : s.Issues)
    if (i.Level == "block" && i.Rule != "name.collision" && i.Rule != "name.format") return true;
  return false;
}

std::optional<std::string> readFileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A content key as written by contentKey: 64 lower-case hex digits, so a
// key read back from disk can only ever name a file of the archive folder.
bool protocolKey(const std::string& k) {
  return k.size() == 64 &&
         std::all_of(k.begin(), k.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

struct ZipClose {
  void operator()(zip_t* z) const { zip_discard(z); }
};

// The skills of a scope before publication rules: the catalog's non-copy
// skills that the scope covers.
std::vector<std::shared_ptr<const Skill>> scopeSkills(const Index& idx, const Scope& sc, bool& found) {
  std::vector<std::shared_ptr<const Skill>> out;
  found = false;
  if (sc.kind == Scope::kBundle) {
    for (const auto& sk : idx.Skills) {
      if (sk->IsCopy || sk->Name != sc.name) continue;
      if (found) {  // a shared name names no one skill
        found = false;
        return {};
      }
      found = true;
      out = bundleOf(idx, sk);
    }
    return out;
  }
  for (const auto& sk : idx.Skills) {
    if (sk->IsCopy) continue;
    bool in =
        sc.kind == Scope::kRoot || (sk->Team == sc.team && (sc.kind == Scope::kTeam || sk->Category == sc.category));
    if (in) out.push_back(sk);
  }
  found = sc.kind == Scope::kRoot || !out.empty();
  return out;
}

// Names borne by more than one of skills.
std::set<std::string> sharedNames(const std::vector<std::shared_ptr<const Skill>>& skills) {
  std::map<std::string, int> seen;
  for (const auto& sk : skills) seen[sk->Name]++;
  std::set<std::string> out;
  for (const auto& [name, n] : seen)
    if (n > 1) out.insert(name);
  return out;
}

// The paths of the skills bearing name among skills, for the sheet's reason.
std::string relsNamed(const std::vector<std::shared_ptr<const Skill>>& skills, const std::string& name) {
  std::vector<std::string> rels;
  for (const auto& sk : skills)
    if (sk->Name == name) rels.push_back(sk->Rel);
  return join(rels, " · ");
}

// The cached archive for key, or a new one written under a temporary name
// and renamed, so a reader never sees half a file.
Result<Shelved> shelve(const std::string& dir, const std::string& key, std::vector<ArchiveFile> files) {
  Shelved out;
  out.key = key;
  out.file = dir + "/" + key + ".zip";
  for (const auto& f : files) out.files.push_back(f.path);
  std::sort(out.files.begin(), out.files.end());
  std::string bytes = readFileText(out.file).value_or("");
  if (bytes.empty()) {
    auto built = buildArchive(std::move(files));
    if (!built) return built.error();
    bytes = std::move(*built);
    // Two builders of one archive (the shelf after a sync and a client's
    // request, or two skills with the same files) each write their own
    // temporary file; either rename leaves the same bytes in place.
    static std::atomic<uint64_t> serial{0};
    std::string tmp = out.file + ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(serial++);
    {
      std::ofstream o(tmp, std::ios::binary | std::ios::trunc);
      o.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
      if (!o.good()) {
        std::error_code ec;
        fs::remove(tmp, ec);
        return Err("写技能包失败：" + tmp);
      }
    }
    std::error_code ec;
    fs::rename(tmp, out.file, ec);
    if (ec) {
      fs::remove(tmp, ec);
      return Err("写技能包失败：" + out.file);
    }
  }
  out.digest = sha256Digest(bytes);
  out.size = static_cast<int64_t>(bytes.size());
  return out;
}

// What the client itself requires of an archive's SKILL.md: a frontmatter
// with a name and a description. "" when it has them.
std::string skillMdProblem(const std::vector<ArchiveFile>& files) {
  for (const auto& f : files) {
    if (f.path != "SKILL.md") continue;
    Split sp = splitFrontmatter(f.content);
    if (!sp.found) return "SKILL.md 没有 frontmatter，skills 命令装不了";
    auto fm = readFrontmatter(sp.front);
    if (!fm) return "SKILL.md 的 frontmatter 读不出来，skills 命令装不了";
    if (trimSpace(fm->name).empty()) return "SKILL.md 的 frontmatter 没写 name，skills 命令装不了";
    if (trimSpace(fm->description).empty()) return "SKILL.md 的 frontmatter 没写 description，skills 命令装不了";
    return "";
  }
  return "技能目录里没有 SKILL.md";
}

// The archive of key already on disk, for a skill whose tree id says its
// content is the one the archive was built from.
Result<Shelved> shelvedFromDisk(const std::string& dir, const std::string& key) {
  Shelved out;
  out.key = key;
  out.file = dir + "/" + key + ".zip";
  std::string bytes = readFileText(out.file).value_or("");
  if (bytes.empty()) return Err("没有技能包 " + key);
  // The names are read from the bytes just read for the digest, not from a
  // second read of the file (a restart does this for every skill).
  zip_error_t zerr;
  zip_error_init(&zerr);
  zip_source_t* src = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &zerr);
  if (!src) return Err("读技能包失败：" + out.file);
  std::unique_ptr<zip_t, ZipClose> za(zip_open_from_source(src, ZIP_RDONLY, &zerr));
  if (!za) {
    zip_source_free(src);
    return Err("读技能包失败：" + out.file);
  }
  zip_int64_t n = zip_get_num_entries(za.get(), 0);
  for (zip_int64_t k = 0; k < n; k++) {
    const char* name = zip_get_name(za.get(), static_cast<zip_uint64_t>(k), ZIP_FL_ENC_RAW);
    if (!name) return Err("读技能包失败：" + out.file);
    out.files.push_back(name);
  }
  std::sort(out.files.begin(), out.files.end());
  out.digest = sha256Digest(bytes);
  out.size = static_cast<int64_t>(bytes.size());
  return out;
}

// Tree id → content key of the last build, kept beside the archives so a
// restarted service need not fetch every skill again.
const char* kTreesFile = "trees.json";

std::map<std::string, std::string> loadTrees(const std::string& dir) {
  std::map<std::string, std::string> out;
  std::optional<std::string> text = readFileText(dir + "/" + kTreesFile);
  if (!text) return out;
  Result<Json> j = parseOne(*text);
  if (!j || !j->is_object()) return out;
  for (const auto& [tree, key] : j->items())
    if (key.is_string() && protocolKey(key.get<std::string>())) out[tree] = key.get<std::string>();
  return out;
}

void saveTrees(const std::string& dir, const Shelf& shelf) {
  Json j = Json::object();
  for (const auto& e : shelf.entries)
    if (!e.treeId.empty()) j[e.treeId] = e.key;
  std::string tmp = dir + "/" + kTreesFile + ".tmp";
  {
    std::ofstream o(tmp, std::ios::binary | std::ios::trunc);
    o << encodeJSON(j) << "\n";
    if (!o.good()) return;
  }
  std::error_code ec;
  fs::rename(tmp, dir + "/" + kTreesFile, ec);
}

}  // namespace

bool protocolName(const std::string& name) {
  if (name.empty() || name.size() > 64 || name.front() == '-' || name.back() == '-') return false;
  if (name.find("--") != std::string::npos) return false;
  return std::all_of(name.begin(), name.end(),
                     [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; });
}

std::string sha256Digest(const std::string& bytes) {
  Sha256 d;
  d.update(bytes);
  return "sha256:" + d.hex();
}

std::string contentKey(std::vector<ArchiveFile> files) {
  std::sort(files.begin(), files.end(), [](const ArchiveFile& a, const ArchiveFile& b) { return a.path < b.path; });
  Sha256 d;
  d.update(kLayout);
  d.update(std::string_view("\0", 1));
  for (const auto& f : files) {
    // Lengths first, so no boundary between fields can be moved.
    std::string head = std::to_string(f.path.size()) + ":" + f.path + " " + std::to_string(f.mode) + " " +
                       std::to_string(f.content.size()) + ":";
    d.update(head);
    d.update(f.content);
  }
  return d.hex();
}

Result<std::string> buildArchive(std::vector<ArchiveFile> files) {
  std::sort(files.begin(), files.end(), [](const ArchiveFile& a, const ArchiveFile& b) { return a.path < b.path; });
  if (files.empty()) return std::string("PK\x05\x06" + std::string(18, '\0'));
  zip_error_t zerr;
  zip_error_init(&zerr);
  zip_source_t* mem = zip_source_buffer_create(nullptr, 0, 0, &zerr);
  if (!mem) return Err("建 zip 失败");
  zip_t* za = zip_open_from_source(mem, ZIP_TRUNCATE, &zerr);
  if (!za) {
    zip_source_free(mem);
    return Err("建 zip 失败：" + std::string(zip_error_strerror(&zerr)));
  }
  // The buffer outlives the archive object, so the written bytes can be read.
  zip_source_keep(mem);
  auto fail = [&](const std::string& what) -> Error {
    std::string msg = "建 zip 失败：" + what + "：" + zip_strerror(za);
    zip_discard(za);
    zip_source_free(mem);
    return Err(msg);
  };
  for (const auto& f : files) {
    zip_source_t* data = zip_source_buffer(za, f.content.data(), f.content.size(), 0);
    if (!data) return fail(f.path);
    zip_int64_t idx = zip_file_add(za, f.path.c_str(), data, ZIP_FL_ENC_UTF_8);
    if (idx < 0) {
      zip_source_free(data);
      return fail(f.path);
    }
    auto i = static_cast<zip_uint64_t>(idx);
    if (zip_set_file_compression(za, i, ZIP_CM_DEFLATE, 9) != 0 ||
        zip_file_set_external_attributes(za, i, 0, ZIP_OPSYS_UNIX, static_cast<zip_uint32_t>(f.mode) << 16) != 0 ||
        zip_file_set_dostime(za, i, kDosTime, kDosDate, 0) != 0)
      return fail(f.path);
  }
  if (zip_close(za) != 0) return fail("写入");
  std::string out;
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_source_stat(mem, &st) != 0 || !(st.valid & ZIP_STAT_SIZE) || zip_source_open(mem) != 0) {
    zip_source_free(mem);
    return Err("读 zip 失败");
  }
  out.resize(st.size);
  zip_int64_t got = zip_source_read(mem, out.data(), st.size);
  zip_source_close(mem);
  zip_source_free(mem);
  if (got < 0 || static_cast<zip_uint64_t>(got) != st.size) return Err("读 zip 失败");
  return out;
}

std::string unpublishedReason(const Skill& s) {
  if (s.IsCopy) return "这是仓库自带的副本，skills 命令只装主版本";
  if (!protocolName(s.Name))
    return "名字 " + goQuote(s.Name) +
           " 不合 skills 命令的规则（小写字母、数字和 -，不以 - 开头结尾，不含 --，最多 64 个字符），只能下载安装";
  if (blockedBeyondName(s)) return "有阻断级的健康问题，修好之前不发布给 skills 命令";
  if (s.Description.empty()) return "没有 description，skills 命令装不了";
  if (utf16Length(s.Description) > 1024) return "description 太长，skills 命令装不了";
  return "";
}

std::vector<std::shared_ptr<const Skill>> dependencyTargets(const Index& idx, const Skill& from,
                                                            const std::string& text) {
  std::vector<std::shared_ptr<const Skill>> hits;
  for (const auto& sk : idx.Skills)
    if (!sk->IsCopy && sk->Rel != from.Rel && (sk->Name == text || sk->DirName == text)) hits.push_back(sk);
  auto narrow = [&hits](auto keep) {
    std::vector<std::shared_ptr<const Skill>> in;
    for (const auto& sk : hits)
      if (keep(*sk)) in.push_back(sk);
    if (!in.empty()) hits = std::move(in);
  };
  if (hits.size() > 1) narrow([&](const Skill& s) { return s.Team == from.Team; });
  if (hits.size() > 1) narrow([&](const Skill& s) { return s.Team == from.Team && s.Category == from.Category; });
  return hits;
}

std::vector<std::shared_ptr<const Skill>> bundleOf(const Index& idx, const std::shared_ptr<const Skill>& root) {
  std::vector<std::shared_ptr<const Skill>> out{root};
  std::set<std::string> seen{root->Rel};
  for (size_t k = 0; k < out.size(); k++) {
    std::shared_ptr<const Skill> cur = out[k];
    for (const auto& dep : cur->Deps)
      for (const auto& t : dependencyTargets(idx, *cur, dep))
        if (seen.insert(t->Rel).second) out.push_back(t);
  }
  return out;
}

std::optional<Scope> parseScope(const std::string& prefix) {
  Scope out;
  if (prefix.empty()) return out;
  std::vector<std::string> parts = split(prefix, "/");
  // A leading "/" gives an empty first part.
  if (parts.size() < 3 || !parts[0].empty()) return std::nullopt;
  for (size_t i = 1; i < parts.size(); i++)
    if (parts[i].empty()) return std::nullopt;
  if (parts[1] == "t" && parts.size() == 3) {
    out.kind = Scope::kTeam;
    out.team = parts[2];
    return out;
  }
  if (parts[1] == "t" && parts.size() == 4) {
    out.kind = Scope::kCategory;
    out.team = parts[2];
    out.category = parts[3];
    return out;
  }
  if (parts[1] == "b" && parts.size() == 3) {
    out.kind = Scope::kBundle;
    out.name = parts[2];
    return out;
  }
  return std::nullopt;
}

ScopeView viewScope(const Shelf& shelf, const Scope& scope) {
  ScopeView v;
  if (!shelf.idx) return v;
  auto skills = scopeSkills(*shelf.idx, scope, v.found);
  std::set<std::string> shared = sharedNames(skills);
  for (const auto& sk : skills) {
    if (shared.count(sk->Name)) continue;
    auto it = shelf.byRel.find(sk->Rel);
    if (it != shelf.byRel.end()) v.entries.push_back(&shelf.entries[it->second]);
  }
  return v;
}

Json agentSkillsIndex(const std::vector<const Shelved*>& entries) {
  Json list = Json::array();
  for (const Shelved* e : entries) {
    Json j;
    j["name"] = e->skill->Name;
    j["type"] = "archive";
    j["description"] = e->skill->Description;
    j["url"] = "/.well-known/agent-skills/archives/" + e->digest.substr(7) + ".zip";
    j["digest"] = e->digest;
    list.push_back(std::move(j));
  }
  Json j;
  j["$schema"] = kDiscoverySchema;
  j["skills"] = std::move(list);
  return j;
}

Json legacySkillsIndex(const std::vector<const Shelved*>& entries) {
  Json list = Json::array();
  for (const Shelved* e : entries) {
    // The older client refuses the whole index over one path it finds unsafe.
    bool safe = std::none_of(e->files.begin(), e->files.end(),
                             [](const std::string& p) { return contains(p, "..") || p.empty() || p[0] == '/'; });
    if (!safe) continue;
    Json j;
    j["name"] = e->skill->Name;
    j["description"] = e->skill->Description;
    j["files"] = e->files;
    list.push_back(std::move(j));
  }
  Json j;
  j["skills"] = std::move(list);
  return j;
}

Json installInfo(const Index& idx, const Shelf* shelf, const Skill& s) {
  Json j;
  j["scope"] = nullptr;
  j["reason"] = "";
  j["bundle"] = false;
  std::string why = unpublishedReason(s);
  if (why.empty() && shelf) {
    auto it = shelf->refused.find(s.Rel);
    if (it != shelf->refused.end()) why = it->second;
  }
  if (!why.empty()) {
    j["reason"] = why;
    return j;
  }
  bool found = false;
  auto all = scopeSkills(idx, Scope{}, found);
  if (!sharedNames(all).count(s.Name)) {
    j["scope"] = "";
    // A bundle is worth offering only when a dependency leads somewhere.
    for (const auto& sk : idx.Skills)
      if (sk->Rel == s.Rel) j["bundle"] = bundleOf(idx, sk).size() > 1;
    return j;
  }
  j["reason"] = "与 " + relsNamed(all, s.Name) + " 同名，不在总索引里";
  Scope team{Scope::kTeam, s.Team, "", ""};
  Scope cat{Scope::kCategory, s.Team, s.Category, ""};
  for (const Scope& sc : {team, cat}) {
    auto in = scopeSkills(idx, sc, found);
    if (!sharedNames(in).count(s.Name)) {
      std::string path = "/t/" + pathEscape(s.Team);
      if (sc.kind == Scope::kCategory) path += "/" + pathEscape(s.Category);
      j["scope"] = path;
      j["reason"] =
          j["reason"].get<std::string>() + "，请从" + (sc.kind == Scope::kTeam ? "团队" : "分类") + "范围安装";
      return j;
    }
  }
  j["reason"] = j["reason"].get<std::string>() + "，skills 命令装不了，请用下载安装";
  return j;
}

std::string archiveDirFor(const std::string& mirrorDir) {
  fs::path p = fs::path(mirrorDir).lexically_normal();
  if (p.filename().empty()) p = p.parent_path();
  return p.string() + "-archives";
}

Result<std::vector<ArchiveFile>> readArchiveFiles(const std::string& zipFile) {
  int zerr = 0;
  std::unique_ptr<zip_t, ZipClose> za(zip_open(zipFile.c_str(), ZIP_RDONLY, &zerr));
  if (!za) return Err("读技能包失败：" + zipFile);
  std::vector<ArchiveFile> out;
  zip_int64_t n = zip_get_num_entries(za.get(), 0);
  for (zip_int64_t k = 0; k < n; k++) {
    auto i = static_cast<zip_uint64_t>(k);
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(za.get(), i, 0, &st) != 0 || !st.name) return Err("读技能包失败：" + zipFile);
    ArchiveFile f;
    f.path = st.name;
    zip_uint8_t opsys = 0;
    zip_uint32_t attr = 0;
    zip_file_get_external_attributes(za.get(), i, 0, &opsys, &attr);
    f.mode = attr >> 16;
    std::optional<std::string> content = readZipEntry(za.get(), i, st.size);
    if (!content) return Err("读技能包失败：" + zipFile);
    f.content = std::move(*content);
    out.push_back(std::move(f));
  }
  return out;
}

Result<std::string> readArchiveEntry(const std::string& zipFile, const std::string& path) {
  int zerr = 0;
  std::unique_ptr<zip_t, ZipClose> za(zip_open(zipFile.c_str(), ZIP_RDONLY, &zerr));
  if (!za) return Err("读技能包失败：" + zipFile);
  zip_int64_t i = zip_name_locate(za.get(), path.c_str(), ZIP_FL_ENC_RAW);
  zip_stat_t st;
  zip_stat_init(&st);
  if (i < 0 || zip_stat_index(za.get(), static_cast<zip_uint64_t>(i), 0, &st) != 0) return Err("没有这个文件");
  std::optional<std::string> out = readZipEntry(za.get(), static_cast<zip_uint64_t>(i), st.size);
  if (!out) return Err("读技能包失败：" + zipFile);
  return *out;
}

std::shared_ptr<const Shelf> BuildShelf(const Context& ctx, GitLab& gl, std::shared_ptr<const Index> idx,
                                        const Shelf* prev, const std::string& dir, bool diskOnly) {
  auto shelf = std::make_shared<Shelf>();
  shelf->idx = idx;
  if (!idx) return shelf;
  std::error_code ec;
  fs::create_directories(dir, ec);

  std::vector<std::shared_ptr<const Skill>> todo;
  for (const auto& sk : idx->Skills)
    if (unpublishedReason(*sk).empty()) todo.push_back(sk);

  struct Slot {
    bool ok = false;
    Shelved entry;
    std::string refused;  // the skill's files arrived but cannot be published
  };
  std::vector<Slot> slots(todo.size());
  std::atomic<int> failed{0}, missing{0};
  // Content keys by tree id: the last build's, else those noted on disk.
  std::map<std::string, std::string> known;
  if (prev) {
    for (const auto& e : prev->entries)
      if (!e.treeId.empty()) known[e.treeId] = e.key;
  } else {
    known = loadTrees(dir);
  }
  eachConcurrent(ctx, kShelfWorkers, todo.size(), [&](const Context& c, size_t i) -> Outcome {
    const Skill& sk = *todo[i];
    if (auto k = known.find(sk.TreeId); !sk.TreeId.empty() && k != known.end()) {
      if (auto kept = shelvedFromDisk(dir, k->second)) {
        slots[i].ok = true;
        slots[i].entry = std::move(*kept);
        slots[i].entry.treeId = sk.TreeId;
        return {};
      }
    }
    if (diskOnly) {
      missing++;
      return {};
    }
    auto files = fetchSkillFiles(c, gl, sk.Rel);
    if (!files) {
      failed++;
      logLine("取技能包失败 " + sk.Rel + "：" + files.error().msg);
      return {};
    }
    if (std::string why = skillMdProblem(*files); !why.empty()) {
      slots[i].refused = why;
      return {};
    }
    std::string key = contentKey(*files);
    auto shelved = shelve(dir, key, std::move(*files));
    if (!shelved) {
      failed++;
      logLine("存技能包失败 " + sk.Rel + "：" + shelved.error().msg);
      return {};
    }
    slots[i].ok = true;
    slots[i].entry = std::move(*shelved);
    slots[i].entry.treeId = sk.TreeId;
    return {};
  });

  if (diskOnly && missing > 0) return nullptr;
  for (size_t i = 0; i < todo.size(); i++) {
    Slot& s = slots[i];
    if (!s.refused.empty()) {
      shelf->refused[todo[i]->Rel] = s.refused;
      continue;
    }
    if (!s.ok && prev) {
      // A skill whose archive could not be fetched this time keeps the one it
      // had, rather than vanishing from the index until the next sync.
      auto it = prev->byRel.find(todo[i]->Rel);
      if (it != prev->byRel.end()) {
        s.entry = prev->entries[it->second];
        s.ok = true;
      }
    }
    if (!s.ok) continue;
    s.entry.skill = todo[i];
    shelf->byRel[todo[i]->Rel] = shelf->entries.size();
    shelf->entries.push_back(std::move(s.entry));
  }
  // Archives of the shelf before stay reachable: a client that read the
  // previous index just before this one was published still gets its bytes.
  if (prev)
    for (const auto& e : prev->entries) shelf->byHex[e.digest.substr(7)] = e;
  for (const auto& e : shelf->entries) shelf->byHex[e.digest.substr(7)] = e;

  std::set<std::string> keep;
  for (const auto& [hex, e] : shelf->byHex) keep.insert(e.file);
  for (const auto& f : fs::directory_iterator(dir, ec)) {
    std::string p = f.path().string();
    if (!keep.count(p) && (hasSuffix(p, ".zip") || contains(p, ".zip.tmp-"))) fs::remove(f.path(), ec);
  }
  saveTrees(dir, *shelf);
  if (failed > 0) logLine("有 " + std::to_string(failed.load()) + " 个技能包这次没取到");
  return shelf;
}

// ---- service side ------------------------------------------------------------

std::shared_ptr<const Shelf> Server::shelf() const {
  std::shared_lock lock(mu_);
  return shelf_;
}

void Server::refreshShelf(const Context& ctx, bool diskOnly) {
  if (!gl) return;
  std::shared_ptr<const Index> idx = index();
  std::shared_ptr<const Shelf> prev = shelf();
  std::shared_ptr<const Shelf> next = BuildShelf(ctx, *gl, idx, prev.get(), archiveDirFor(dir), diskOnly);
  if (!next) return;
  {
    std::unique_lock lock(mu_);
    prev = std::move(shelf_);
    shelf_ = std::move(next);
  }
  // The replaced shelf is released outside the lock.
}

namespace {

// Whether If-None-Match names etag (or is "*"); sets the ETag either way.
bool notModified(const Request& req, Response& res, const std::string& etag) {
  res.set_header("ETag", etag);
  std::string want = req.get_header_value("If-None-Match");
  if (want.empty()) return false;
  for (std::string tag : split(want, ",")) {
    tag = trimASCIISpace(tag);
    if (hasPrefix(tag, "W/")) tag = tag.substr(2);
    if (tag == "*" || tag == etag) {
      res.status = 304;
      return true;
    }
  }
  return false;
}

void serveDocument(const Request& req, Response& res, const Json& doc) {
  std::string body = encodeJSON(doc) + "\n";
  res.set_header("Cache-Control", "no-cache");
  if (notModified(req, res, "\"" + sha256Digest(body).substr(7, 32) + "\"")) return;
  res.status = 200;
  res.set_content(std::move(body), "application/json; charset=utf-8");
}

// An archive file, read as the client takes it. The file is never rewritten
// in place (a new content gets a new name), so an open descriptor stays right.
struct ArchiveBody {
  int fd;
  std::vector<char> buf;
  explicit ArchiveBody(int f) : fd(f), buf(64 * 1024) {}
  ArchiveBody(const ArchiveBody&) = delete;
  ArchiveBody& operator=(const ArchiveBody&) = delete;
  ~ArchiveBody() { ::close(fd); }
};

void serveArchive(const Request& req, Response& res, const Shelved& e) {
  res.set_header("Cache-Control", "public, max-age=31536000, immutable");
  res.set_header("X-Content-Type-Options", "nosniff");
  if (notModified(req, res, "\"" + e.digest + "\"")) return;
  int fd = ::open(e.file.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat st {};
  if (fd < 0 || ::fstat(fd, &st) != 0 || st.st_size != e.size) {
    if (fd >= 0) ::close(fd);
    res.headers.erase("ETag");
    writeText(res, 503, "技能包正在更新，稍后再试");
    return;
  }
  auto body = std::make_shared<ArchiveBody>(fd);
  res.status = 200;
  res.set_stream(static_cast<size_t>(e.size), "application/zip", [body](size_t offset) {
    ssize_t got = ::pread(body->fd, body->buf.data(), body->buf.size(), static_cast<off_t>(offset));
    if (got <= 0) return std::string_view();
    return std::string_view(body->buf.data(), static_cast<size_t>(got));
  });
}

}  // namespace

void handleWellKnown(Server& s, const Request& req, Response& res) {
  const std::string& path = req.path;
  const std::string mark = "/.well-known/";
  size_t at = path.find(mark);
  std::optional<Scope> found = at == std::string::npos ? std::nullopt : parseScope(path.substr(0, at));
  if (!found) {
    writeText(res, 404, "not found");
    return;
  }
  const Scope scope = *found;
  std::string rest = path.substr(at + mark.size());
  bool agentIndex = rest == kAgentSkills + "index.json";
  bool legacyIndex = rest == kLegacySkills + "index.json";
  bool archive = scope.kind == Scope::kRoot && hasPrefix(rest, kAgentSkills + "archives/") && hasSuffix(rest, ".zip");
  bool legacyFile = !legacyIndex && hasPrefix(rest, kLegacySkills);
  if (!agentIndex && !legacyIndex && !archive && !legacyFile) {
    writeText(res, 404, "not found");
    return;
  }
  std::shared_ptr<const Shelf> shelf = s.shelf();
  if (!shelf) {
    res.set_header("Retry-After", "30");
    writeText(res, 503, "技能包还在准备中，稍后再试");
    return;
  }
  if (archive) {
    std::string hex = rest.substr(kAgentSkills.size() + 9, rest.size() - kAgentSkills.size() - 9 - 4);
    auto it = shelf->byHex.find(hex);
    if (it == shelf->byHex.end()) {
      writeText(res, 404, "没有这个技能包");
      return;
    }
    serveArchive(req, res, it->second);
    return;
  }
  ScopeView view = viewScope(*shelf, scope);
  if (!view.found) {
    writeText(res, 404, "没有这个团队、分类或技能");
    return;
  }
  if (agentIndex || legacyIndex) {
    serveDocument(req, res, agentIndex ? agentSkillsIndex(view.entries) : legacySkillsIndex(view.entries));
    return;
  }
  // An older client fetches each listed file by the skill's name and the
  // file's path; only names and paths of the listing are looked up.
  std::string tail = rest.substr(kLegacySkills.size());
  size_t slash = tail.find('/');
  std::string name = tail.substr(0, slash);
  std::string file = slash == std::string::npos ? "" : tail.substr(slash + 1);
  for (const Shelved* e : view.entries) {
    if (e->skill->Name != name || !std::binary_search(e->files.begin(), e->files.end(), file)) continue;
    auto bytes = readArchiveEntry(e->file, file);
    if (!bytes) {
      writeText(res, 503, "技能包正在更新，稍后再试");
      return;
    }
    res.set_header("Cache-Control", "no-cache");
    res.set_header("X-Content-Type-Options", "nosniff");
    if (notModified(req, res, "\"" + sha256Digest(*bytes).substr(7, 32) + "\"")) return;
    res.status = 200;
    res.set_content(std::move(*bytes),
                    hasSuffix(file, ".md") ? "text/markdown; charset=utf-8" : "application/octet-stream");
    return;
  }
  writeText(res, 404, "not found");
}

void handleInstall(Server& s, const Request& req, Response& res) {
  std::shared_ptr<const Index> idx = s.index();
  auto skill = FindSkill(idx.get(), queryValue(req, "name"), queryValue(req, "rel"));
  if (!skill) {
    writeText(res, 404, "not found");
    return;
  }
  writeJSON(res, installInfo(*idx, s.shelf().get(), *skill));
}
