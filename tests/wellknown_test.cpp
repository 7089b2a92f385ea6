// The discovery index for the skills client and its archives: name rules,
// byte-stable archives, scopes, bundles, digests across syncs and restarts,
// against the real service and the GitLab double over loopback.
#include "wellknown.h"

#include <gtest/gtest.h>
#include <zip.h>

#include <cstdlib>
#include <filesystem>
#include <set>

#include "gitlab_double.h"
#include "jsonio.h"
#include "testservice.h"
#include "text.h"

namespace fs = std::filesystem;

namespace {

const std::string& gTempDir = privateTempDir();

std::string skillMd(const std::string& name, const std::string& body = "body\n") {
  return "---\nname: " + name +
         "\ndescription: A skill for the discovery tests, long enough to pass the rules.\n---\n" + body;
}

// Entries of a zip held in memory: name → (unix mode, content).
struct ZipView {
  std::map<std::string, std::pair<uint32_t, std::string>> files;
  std::vector<std::string> order;
};

ZipView openZip(const std::string& bytes) {
  ZipView v;
  zip_error_t err;
  zip_error_init(&err);
  zip_source_t* src = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &err);
  zip_t* za = src ? zip_open_from_source(src, ZIP_RDONLY, &err) : nullptr;
  if (!za) {
    ADD_FAILURE() << "not a zip";
    if (src) zip_source_free(src);
    return v;
  }
  for (zip_int64_t i = 0; i < zip_get_num_entries(za, 0); i++) {
    zip_stat_t st;
    zip_stat_index(za, static_cast<zip_uint64_t>(i), 0, &st);
    zip_uint8_t os = 0;
    zip_uint32_t attr = 0;
    zip_file_get_external_attributes(za, static_cast<zip_uint64_t>(i), 0, &os, &attr);
    std::string content(st.size, '\0');
    zip_file_t* f = zip_fopen_index(za, static_cast<zip_uint64_t>(i), 0);
    if (st.size) zip_fread(f, content.data(), st.size);
    zip_fclose(f);
    v.files[st.name] = {attr >> 16, content};
    v.order.push_back(st.name);
  }
  zip_discard(za);
  return v;
}

TEST(WellKnown, ProtocolNames) {
  struct Case {
    std::string name;
    bool ok;
  } cases[] = {
      {"pdf-report", true},
      {"a", true},
      {"x1-2", true},
      {std::string(64, 'a'), true},
      {"", false},
      {std::string(65, 'a'), false},
      {"-pdf", false},
      {"pdf-", false},
      {"pdf--report", false},
      {"PDF-report", false},
      {"pdf_report", false},
      {"文档助手", false},
      {"pdf report", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(protocolName(c.name), c.ok);
  }
}

TEST(WellKnown, PublicationRules) {
  auto skill = [](std::string name) {
    Skill s;
    s.Name = std::move(name);
    s.Rel = "team/cat/" + s.Name;
    s.Description = "A description that the client takes as it is.";
    return s;
  };
  Skill ok = skill("pdf-report");
  Skill copy = skill("pdf-report");
  copy.IsCopy = true;
  Skill bad = skill("pdf--report");
  Skill blocked = skill("blocked-one");
  blocked.Issues.push_back({"description.tooLong", "block", "x"});
  Skill warned = skill("warned-one");
  warned.Issues.push_back({"layout.depth", "warn", "x"});
  Skill collided = skill("shared");
  collided.Issues.push_back({"name.collision", "block", "x"});
  // 600 characters outside the BMP: within 1024 code points, but 1200 UTF-16
  // units, which is how the client counts.
  Skill astral = skill("astral");
  astral.Description.clear();
  for (int i = 0; i < 600; i++) astral.Description += "\xF0\x9F\x98\x80";
  Skill bmp = skill("bmp");
  bmp.Description.clear();
  for (int i = 0; i < 1024; i++) bmp.Description += "文";

  struct Case {
    const Skill* s;
    bool published;
  } cases[] = {{&ok, true},     {&copy, false},    {&bad, false},    {&blocked, false},
               {&warned, true}, {&collided, true}, {&astral, false}, {&bmp, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.s->Name + (c.s->IsCopy ? " (copy)" : ""));
    std::string why = unpublishedReason(*c.s);
    EXPECT_EQ(why.empty(), c.published) << why;
  }
}

TEST(WellKnown, ArchiveBytesDependOnlyOnTheFiles) {
  std::vector<ArchiveFile> files = {
      {"SKILL.md", 0100644, skillMd("alpha")},
      {"scripts/run.sh", 0100755, "#!/bin/sh\necho hi\n"},
      {"docs/中文.md", 0100644, std::string(5000, 'x')},
  };
  std::vector<ArchiveFile> reversed(files.rbegin(), files.rend());
  auto a = buildArchive(files);
  ASSERT_TRUE(a) << a.error().msg;
  // Another time zone must not move the stamped time.
  const char* oldTz = std::getenv("TZ");
  std::string keep = oldTz ? oldTz : "";
  setenv("TZ", "Asia/Kolkata", 1);
  tzset();
  auto b = buildArchive(reversed);
  if (oldTz)
    setenv("TZ", keep.c_str(), 1);
  else
    unsetenv("TZ");
  tzset();
  ASSERT_TRUE(b);
  EXPECT_EQ(*a, *b);
  EXPECT_EQ(contentKey(files), contentKey(reversed));

  ZipView v = openZip(*a);
  EXPECT_EQ(v.order, (std::vector<std::string>{"SKILL.md", "docs/中文.md", "scripts/run.sh"}));
  EXPECT_EQ(v.files["SKILL.md"].first, 0100644u);
  EXPECT_EQ(v.files["scripts/run.sh"].first, 0100755u);
  EXPECT_EQ(v.files["docs/中文.md"].second, std::string(5000, 'x'));

  // Any change to a path, a mode or a byte is a new content version.
  std::set<std::string> keys{contentKey(files)};
  auto changed = files;
  changed[1].mode = 0100644;
  keys.insert(contentKey(changed));
  changed = files;
  changed[0].content += " ";
  keys.insert(contentKey(changed));
  changed = files;
  changed[2].path = "docs/other.md";
  keys.insert(contentKey(changed));
  // The same bytes split differently between a path and its content.
  keys.insert(contentKey({{"ab", 0100644, "c"}}));
  keys.insert(contentKey({{"a", 0100644, "bc"}}));
  EXPECT_EQ(keys.size(), 6u);
}

TEST(WellKnown, Scopes) {
  struct Case {
    std::string prefix;
    bool ok;
    Scope::Kind kind;
  } cases[] = {
      {"", true, Scope::kRoot},          {"/t/team", true, Scope::kTeam}, {"/t/team/cat", true, Scope::kCategory},
      {"/b/pdf", true, Scope::kBundle},  {"/t", false, Scope::kRoot},     {"/t/", false, Scope::kRoot},
      {"/t/a/b/c", false, Scope::kRoot}, {"/b/a/b", false, Scope::kRoot}, {"/x/a", false, Scope::kRoot},
      {"/t//cat", false, Scope::kRoot},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.prefix);
    std::optional<Scope> sc = parseScope(c.prefix);
    EXPECT_EQ(sc.has_value(), c.ok);
    if (c.ok && sc) {
      EXPECT_EQ(sc->kind, c.kind);
    }
  }
}

// A catalog served by the GitLab double: two teams sharing one skill name,
// a chain of dependencies, an executable script, a link, a skill whose name
// the client refuses and one with a blocking finding.
struct Catalog {
  Catalog() {
    EXPECT_TRUE(gl.Start().ok());
    gl.SetFile("ops/deploy/release-notes/SKILL.md", skillMd("release-notes", "Uses changelog-writer.\n"));
    gl.SetFile("ops/deploy/release-notes/scripts/run.sh", "#!/bin/sh\necho notes\n", 0100755);
    gl.SetFile("ops/deploy/release-notes/latest.sh", "scripts/run.sh", 0120000);
    gl.SetFile("ops/deploy/changelog-writer/SKILL.md", skillMd("changelog-writer", "Then git-history-reader.\n"));
    gl.SetFile("ops/deploy/git-history-reader/SKILL.md", skillMd("git-history-reader"));
    gl.SetFile("ops/infra/skill-helper/SKILL.md", skillMd("skill-helper"));
    gl.SetFile("web/tools/skill-helper/SKILL.md", skillMd("skill-helper"));
    gl.SetFile("web/tools/Bad--Name/SKILL.md", skillMd("Bad--Name"));
    gl.SetFile("web/tools/no-desc/SKILL.md", "---\nname: no-desc\n---\nbody\n");
    gl.SetFile(".agents/skills/git-history-reader/SKILL.md", skillMd("git-history-reader"));
    Config cfg;
    cfg.GitLab = {gl.URL(), "RDQ-Demo/skills", "T", ""};
    svc = std::make_unique<TestService>(cfg);
    svc->server->timing.syncDeadline = std::chrono::seconds(20);
  }
  Json get(const std::string& path, int want = 200) {
    auto r = svc->client().Get(path);
    EXPECT_TRUE(r) << path;
    if (!r) return Json();
    EXPECT_EQ(r->status, want) << path << " " << r->body;
    auto j = parseOne(r->body);
    return j ? *j : Json();
  }
  std::string bytes(const std::string& path) {
    auto r = svc->client().Get(path);
    EXPECT_TRUE(r && r->status == 200) << path;
    return r ? r->body : "";
  }
  static std::vector<std::string> names(const Json& index) {
    std::vector<std::string> out;
    for (const auto& e : index["skills"]) out.push_back(e["name"]);
    std::sort(out.begin(), out.end());
    return out;
  }
  static std::map<std::string, std::string> digests(const Json& index) {
    std::map<std::string, std::string> out;
    for (const auto& e : index["skills"]) out[e["name"]] = e["digest"];
    return out;
  }
  GitLabDouble gl;
  std::unique_ptr<TestService> svc;
};

TEST(WellKnown, RootIndexListsWhatTheClientCanInstall) {
  Catalog c;
  EXPECT_EQ(c.svc->client().Get("/.well-known/agent-skills/index.json")->status, 503);
  c.svc->server->bootOnce();
  Json ix = c.get("/.well-known/agent-skills/index.json");
  EXPECT_EQ(ix["$schema"], kDiscoverySchema);
  // The shared name, the refused name, the blocked skill and the copy stay out.
  EXPECT_EQ(Catalog::names(ix), (std::vector<std::string>{"changelog-writer", "git-history-reader", "release-notes"}));
  for (const auto& e : ix["skills"]) {
    SCOPED_TRACE(e.dump());
    EXPECT_EQ(e["type"], "archive");
    EXPECT_FALSE(e["description"].get<std::string>().empty());
    std::string zip = c.bytes(e["url"]);
    EXPECT_EQ(sha256Digest(zip), e["digest"]);
    ZipView v = openZip(zip);
    EXPECT_TRUE(v.files.count("SKILL.md"));
  }
  // The archive holds the whole directory: modes kept, the link as the file it leads to.
  std::string url;
  for (const auto& e : ix["skills"])
    if (e["name"] == "release-notes") url = e["url"];
  ZipView v = openZip(c.bytes(url));
  EXPECT_EQ(v.order, (std::vector<std::string>{"SKILL.md", "latest.sh", "scripts/run.sh"}));
  EXPECT_EQ(v.files["scripts/run.sh"].first, 0100755u);
  EXPECT_EQ(v.files["latest.sh"].second, "#!/bin/sh\necho notes\n");
  EXPECT_EQ(v.files["SKILL.md"].second, skillMd("release-notes", "Uses changelog-writer.\n"));
}

TEST(WellKnown, ArchivesAndIndexesAnswerConditionalRequests) {
  Catalog c;
  c.svc->server->bootOnce();
  auto cli = c.svc->client();
  auto ix = cli.Get("/.well-known/agent-skills/index.json");
  ASSERT_TRUE(ix);
  std::string tag = ix->get_header_value("ETag");
  ASSERT_FALSE(tag.empty());
  auto again = cli.Get("/.well-known/agent-skills/index.json", {{"If-None-Match", tag}});
  EXPECT_EQ(again->status, 304);
  EXPECT_EQ(again->body, "");

  Json j = *parseOne(ix->body);
  std::string url = j["skills"][0]["url"];
  auto zip = cli.Get(url);
  EXPECT_EQ(zip->get_header_value("ETag"), "\"" + j["skills"][0]["digest"].get<std::string>() + "\"");
  EXPECT_EQ(zip->get_header_value("Content-Type"), "application/zip");
  EXPECT_EQ(cli.Get(url, {{"If-None-Match", "\"other\", " + zip->get_header_value("ETag")}})->status, 304);
  EXPECT_EQ(cli.Get(url, {{"If-None-Match", "\"other\""}})->status, 200);
  // Only archives of the shelf are served; nothing else is reachable by name.
  EXPECT_EQ(cli.Get("/.well-known/agent-skills/archives/" + std::string(64, '0') + ".zip")->status, 404);
  EXPECT_EQ(cli.Get("/.well-known/agent-skills/archives/..%2F..%2Ft.db")->status, 404);
}

TEST(WellKnown, TeamCategoryAndBundleScopes) {
  Catalog c;
  c.svc->server->bootOnce();
  struct Case {
    std::string prefix;
    std::vector<std::string> names;
  } cases[] = {
      // A name shared across teams is unique within each team.
      {"/t/ops", {"changelog-writer", "git-history-reader", "release-notes", "skill-helper"}},
      {"/t/ops/infra", {"skill-helper"}},
      {"/t/web", {"skill-helper"}},
      {"/t/web/tools", {"skill-helper"}},
      // The skill and everything it depends on, transitively.
      {"/b/release-notes", {"changelog-writer", "git-history-reader", "release-notes"}},
      {"/b/git-history-reader", {"git-history-reader"}},
  };
  Json root = c.get("/.well-known/agent-skills/index.json");
  for (const auto& k : cases) {
    SCOPED_TRACE(k.prefix);
    Json ix = c.get(k.prefix + "/.well-known/agent-skills/index.json");
    EXPECT_EQ(Catalog::names(ix), k.names);
    // One skill, one archive, whichever index lists it.
    for (const auto& [name, digest] : Catalog::digests(ix))
      if (Catalog::digests(root).count(name)) {
        EXPECT_EQ(digest, Catalog::digests(root)[name]);
      }
  }
  for (const std::string bad : {"/t/nope", "/t/ops/nope", "/b/skill-helper", "/b/nope", "/t/..", "/t/ops/../web"}) {
    SCOPED_TRACE(bad);
    c.get(bad + "/.well-known/agent-skills/index.json", 404);
  }
}

TEST(WellKnown, OlderFormListsFilesServedByName) {
  Catalog c;
  c.svc->server->bootOnce();
  Json ix = c.get("/t/ops/.well-known/skills/index.json");
  EXPECT_FALSE(ix.contains("$schema"));
  Json notes;
  for (const auto& e : ix["skills"])
    if (e["name"] == "release-notes") notes = e;
  EXPECT_EQ(notes["files"], Json({"SKILL.md", "latest.sh", "scripts/run.sh"}));
  EXPECT_EQ(c.bytes("/t/ops/.well-known/skills/release-notes/scripts/run.sh"), "#!/bin/sh\necho notes\n");
  EXPECT_EQ(c.bytes("/.well-known/skills/release-notes/SKILL.md"),
            skillMd("release-notes", "Uses changelog-writer.\n"));
  // Only listed files of listed skills: a shared name at the root, a path
  // outside the skill, a file that is not there.
  for (const std::string bad :
       {"/.well-known/skills/skill-helper/SKILL.md", "/.well-known/skills/release-notes/../no-desc/SKILL.md",
        "/.well-known/skills/release-notes/nothing", "/.well-known/skills/release-notes/"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(c.svc->client().Get(bad)->status, 404);
  }
}

TEST(WellKnown, BundleDownloadHasOneFolderPerSkill) {
  Catalog c;
  c.svc->server->bootOnce();
  auto r = c.svc->client().Get("/dl/release-notes.zip?deps=1");
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200) << r->body;
  ZipView v = openZip(r->body);
  std::set<std::string> tops;
  for (const auto& n : v.order) tops.insert(n.substr(0, n.find('/')));
  EXPECT_EQ(tops, (std::set<std::string>{"changelog-writer", "git-history-reader", "release-notes"}));
  EXPECT_EQ(v.files["release-notes/scripts/run.sh"].first, 0100755u);
  EXPECT_EQ(v.files["git-history-reader/SKILL.md"].second, skillMd("git-history-reader"));
  // Without the flag the download is the one skill, as before.
  ZipView one = openZip(c.bytes("/dl/release-notes.zip"));
  for (const auto& n : one.order) EXPECT_TRUE(hasPrefix(n, "release-notes/")) << n;
}

TEST(WellKnown, DigestsHoldAcrossSyncsAndRestarts) {
  Catalog c;
  c.svc->server->bootOnce();
  auto first = Catalog::digests(c.get("/t/ops/.well-known/agent-skills/index.json"));
  ASSERT_EQ(first.size(), 4u);
  int fetched = c.gl.Count("archive");
  ASSERT_TRUE(c.svc->server->sync(false));
  EXPECT_EQ(Catalog::digests(c.get("/t/ops/.well-known/agent-skills/index.json")), first);
  // Unchanged directories keep their tree ids: nothing is fetched again.
  EXPECT_EQ(c.gl.Count("archive"), fetched);

  // A second service on the same cache, as after a restart.
  Server restarted(c.svc->server->cfg, c.svc->store.get(), c.svc->gl.get(), c.svc->server->dir);
  restarted.timing.syncDeadline = std::chrono::seconds(20);
  ASSERT_TRUE(restarted.sync(true));
  auto shelf = restarted.shelf();
  ASSERT_TRUE(shelf);
  std::map<std::string, std::string> after;
  for (const auto& e : shelf->entries)
    if (e.skill->Team == "ops") after[e.skill->Name] = e.digest;
  EXPECT_EQ(after, first);
  EXPECT_EQ(c.gl.Count("archive"), fetched);

  // With the archives gone, they are fetched and built again, to the same bytes.
  Server rebuilt(c.svc->server->cfg, c.svc->store.get(), c.svc->gl.get(), c.svc->server->dir);
  rebuilt.timing.syncDeadline = std::chrono::seconds(20);
  fs::remove_all(archiveDirFor(c.svc->server->dir));
  ASSERT_TRUE(rebuilt.sync(true));
  after.clear();
  for (const auto& e : rebuilt.shelf()->entries)
    if (e.skill->Team == "ops") after[e.skill->Name] = e.digest;
  EXPECT_EQ(after, first);
  EXPECT_GT(c.gl.Count("archive"), fetched);

  // One edited file changes that skill's digest and no other, and only its
  // directory is fetched.
  c.gl.SetFile("ops/deploy/git-history-reader/notes.txt", "new\n");
  fetched = c.gl.Count("archive");
  ASSERT_TRUE(c.svc->server->sync(false));
  EXPECT_EQ(c.gl.Count("archive"), fetched + 1);
  auto edited = Catalog::digests(c.get("/t/ops/.well-known/agent-skills/index.json"));
  for (const auto& [name, d] : first) {
    SCOPED_TRACE(name);
    EXPECT_EQ(edited[name] != d, name == "git-history-reader");
  }
  // Archives neither of the last two builds uses are removed from disk.
  int zips = 0;
  for (const auto& e : fs::directory_iterator(archiveDirFor(c.svc->server->dir)))
    zips += hasSuffix(e.path().string(), ".zip");
  // Four contents (the two skill-helper skills are the same bytes) and the
  // git-history-reader of the build before.
  EXPECT_EQ(zips, 5);
}

TEST(WellKnown, DetailSheetSaysHowToInstall) {
  Catalog c;
  c.svc->server->bootOnce();
  struct Case {
    std::string query;
    Json scope;
    bool bundle;
    bool reason;
  } cases[] = {
      {"name=release-notes", "", true, false},
      {"name=skill-helper&rel=ops/infra/skill-helper", "/t/ops", false, true},
      {"name=git-history-reader&rel=ops/deploy/git-history-reader", "", false, false},
      {"name=skill-helper&rel=web/tools/skill-helper", "/t/web", false, true},
      {"name=Bad--Name", nullptr, false, true},
      {"name=no-desc", nullptr, false, true},
      {"name=git-history-reader", nullptr, false, true},  // the .agents copy sorts first
  };
  c.get("/api/install?name=nope", 404);
  for (const auto& k : cases) {
    SCOPED_TRACE(k.query);
    Json j = c.get("/api/install?" + k.query);
    EXPECT_EQ(j["scope"], k.scope);
    EXPECT_EQ(j["bundle"], k.bundle);
    EXPECT_EQ(!j["reason"].get<std::string>().empty(), k.reason);
  }
}

}  // namespace
