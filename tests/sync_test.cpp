// The start-up sequence and the sync cycle against the GitLab double: status
// transitions, failures that keep the last good state, deadlines, and
// concurrent publication.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "gitlab_double.h"
#include "logging.h"
#include "people.h"
#include "testservice.h"
#include "text.h"

namespace {

const char* kSkill = "---\nname: %s\ndescription: A skill used by the sync tests, long enough to pass.\n---\nbody\n";

std::string skillText(const std::string& name) { return replaceAll(kSkill, "%s", name); }

struct Fixture {
  explicit Fixture(bool token = true) {
    EXPECT_TRUE(gl.Start().ok());
    gl.SetFile("team/cat/alpha/SKILL.md", skillText("alpha"));
    gl.SetFile("team/cat/alpha/run.sh", "#!/bin/sh\n", 0100755);
    gl.SetFile("team/cat/beta/SKILL.md", skillText("beta"));
    gl.SetCommits({{"", "zhangsan", "2026-11-02T10:00:00.000+08:00", "beta", {"team/cat/beta/SKILL.md"}},
                   {"", "张三", "2026-10-01T10:00:00.000+08:00", "alpha", {"team/cat/alpha/SKILL.md"}}});
    Config cfg;
    cfg.GitLab = {gl.URL(), "RDQ-Demo/skills", token ? "T" : "", ""};
    svc = std::make_unique<TestService>(cfg);
    svc->server->timing.syncDeadline = std::chrono::seconds(20);
  }
  Status status() const { return svc->server->status(); }
  size_t skills() const {
    auto idx = svc->server->index();
    return idx ? idx->Skills.size() : 0;
  }
  GitLabDouble gl;
  std::unique_ptr<TestService> svc;
};

TEST(Sync, FirstSyncReachesReadyWithHistory) {
  Fixture f;
  f.svc->server->bootOnce();
  Status st = f.status();
  EXPECT_EQ(st.Phase, "ready");
  EXPECT_EQ(st.Message, "");
  EXPECT_EQ(st.Detail, "");
  EXPECT_EQ(st.Repo, "RDQ-Demo/skills");
  EXPECT_EQ(st.Ref, "main");
  EXPECT_EQ(st.Skills, 2);
  EXPECT_GT(st.SyncedAt, 0);
  EXPECT_TRUE(st.HasHistory);
  auto idx = f.svc->server->index();
  ASSERT_EQ(idx->Skills.size(), 2u);
  EXPECT_EQ(idx->Repo, "RDQ-Demo/skills");
  const Skill& beta = *idx->Skills[1];
  EXPECT_EQ(beta.Rel, "team/cat/beta");
  EXPECT_GT(beta.ModifiedAt, 0);
  EXPECT_EQ(idx->Skills[0]->FileCount, 2);  // from the tree listing, not the mirror
  // Only the ASCII author name is looked up as a login.
  EXPECT_EQ(f.gl.Count("users"), 1);
}

TEST(Sync, FirstSyncWithoutTokenIsAnError) {
  Fixture f(false);
  f.svc->server->bootOnce();
  Status st = f.status();
  EXPECT_EQ(st.Phase, "error");
  EXPECT_EQ(st.Message, "拉取技能仓库失败");
  EXPECT_EQ(st.Detail, "没有配置 GitLab 令牌");
  EXPECT_EQ(st.Repo, "");
  EXPECT_EQ(st.Skills, 0);
  EXPECT_EQ(st.SyncedAt, 0);
  EXPECT_EQ(f.gl.Total(), 0);
}

TEST(Sync, RejectedTokenReachesTheDetail) {
  Fixture f;
  f.gl.AddFault({.pattern = "/api/v4/", .status = 401, .body = "{\"message\":\"401 Unauthorized\"}"});
  f.svc->server->bootOnce();
  EXPECT_EQ(f.status().Phase, "error");
  EXPECT_EQ(f.status().Detail, "GitLab 拒绝了令牌（401）：令牌无效或已过期");
}

std::vector<std::string> gLogged;
void keepEntry(const std::string& e) { gLogged.push_back(e); }

// A proxy in front of GitLab that echoes the request's token in its error
// page: the status page and the log show the error without it.
TEST(Sync, EchoedSecretsAreMaskedOnTheStatusPageAndInTheLog) {
  const std::string token = "glpat-secret-0123456789";
  GitLabDouble gl({.token = token});
  ASSERT_TRUE(gl.Start().ok());
  gl.SetFile("team/cat/alpha/SKILL.md", skillText("alpha"));
  gl.AddFault({.pattern = "repository/tree", .status = 502,
               .body = "upstream refused PRIVATE-TOKEN: " + token, .contentType = "text/plain"});
  Config cfg;
  cfg.GitLab = {gl.URL(), "RDQ-Demo/skills", token, ""};
  setSecrets(cfg.secrets());  // as the serve command does at start-up
  TestService svc(cfg);
  gLogged.clear();
  setLogSinkForTest(keepEntry);
  svc.server->bootOnce();
  setLogSinkForTest(nullptr);
  setSecrets({});
  Status st = svc.server->status();
  EXPECT_EQ(st.Phase, "error");
  EXPECT_TRUE(contains(st.Detail, "upstream refused PRIVATE-TOKEN: ******")) << st.Detail;
  auto r = svc.client().Get("/api/status");
  ASSERT_TRUE(r);
  EXPECT_FALSE(contains(r->body, token)) << r->body;
  ASSERT_FALSE(gLogged.empty());
  for (const auto& e : gLogged) EXPECT_FALSE(contains(e, token)) << e;
}

TEST(Sync, LaterSuccessAfterFailedFirstSyncBecomesReady) {
  Fixture f;
  f.gl.AddFault({.pattern = "repository/tree", .status = 500, .body = "{\"message\":\"500 Internal Server Error\"}"});
  f.svc->server->bootOnce();
  EXPECT_EQ(f.status().Phase, "error");
  f.gl.ClearFaults();
  ASSERT_TRUE(f.svc->server->sync(false).ok());
  EXPECT_EQ(f.status().Phase, "ready");
  EXPECT_EQ(f.status().Detail, "");
  EXPECT_EQ(f.skills(), 2u);
}

TEST(Sync, FailedFileKeepsPreviousIndexAndMirror) {
  Fixture f;
  f.svc->server->bootOnce();
  auto before = f.svc->server->index();
  auto cache = f.svc->tmp.path / "cache";
  ASSERT_TRUE(std::filesystem::exists(cache / "team/cat/alpha/SKILL.md"));

  f.gl.SetFile("team/cat/gamma/SKILL.md", skillText("gamma"));
  f.gl.AddFault({.pattern = "gamma%2FSKILL.md/raw", .status = 500, .body = "{\"message\":\"500 Internal Server Error\"}"});
  auto r = f.svc->server->sync(false);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(hasPrefix(r.msg(), "读取 team/cat/gamma/SKILL.md 失败：GitLab 返回 500：")) << r.msg();
  EXPECT_EQ(f.svc->server->index(), before);
  EXPECT_EQ(f.status().Phase, "ready");
  // The mirror on disk is still the previous one, whole, so a later reload
  // (a roster change, the six-hour timer) publishes the same catalog.
  EXPECT_TRUE(std::filesystem::exists(cache / "team/cat/alpha/SKILL.md"));
  EXPECT_TRUE(std::filesystem::exists(cache / "team/cat/beta/SKILL.md"));
  ASSERT_TRUE(f.svc->server->reload().ok());
  EXPECT_EQ(f.skills(), 2u);
}

TEST(Sync, HangingGitLabEndsAtTheDeadline) {
  Fixture f;
  f.svc->server->bootOnce();
  f.svc->server->timing.syncDeadline = std::chrono::milliseconds(800);
  f.gl.AddFault({.pattern = "repository/tree", .delay = std::chrono::seconds(30)});
  auto r = f.svc->server->sync(false);
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(f.skills(), 2u);
  f.gl.Stop();
}

TEST(Sync, FailedHistoryLoadKeepsThePreviousHistory) {
  Fixture f;
  f.svc->server->bootOnce();
  auto hist = f.svc->server->history();
  ASSERT_TRUE(hist && !hist->empty());
  f.gl.AddFault({.pattern = "repository/commits", .status = 500, .body = "{}"});
  ASSERT_TRUE(f.svc->server->sync(false).ok());
  EXPECT_EQ(f.svc->server->history(), hist);
  EXPECT_GT(f.svc->server->index()->Skills[1]->ModifiedAt, 0);  // bylines keep the old data
}

TEST(Sync, ConcurrentReloadsPublishWholeIndexes) {
  Fixture f;
  f.svc->server->bootOnce();
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::thread reader([&] {
    while (!stop) {
      auto idx = f.svc->server->index();
      if (!idx || static_cast<int>(idx->Skills.size()) != idx->stats.Total) bad++;
    }
  });
  std::thread a([&] {
    for (int i = 0; i < 20; i++) f.svc->server->reload();
  });
  std::thread b([&] {
    for (int i = 0; i < 20; i++) f.svc->server->reload();
  });
  a.join();
  b.join();
  stop = true;
  reader.join();
  EXPECT_EQ(bad, 0);
  EXPECT_EQ(f.skills(), 2u);
}

}  // namespace
