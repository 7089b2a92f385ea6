// The start-up sequence and the sync cycle against the GitLab double: status
// transitions, failures that keep the last good state, deadlines, and
// concurrent publication.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <thread>

#include "gitlab_double.h"
#include "logging.h"
#include "people.h"
#include "testservice.h"
#include "text.h"

namespace {

// Front-matter template; skillText replaces each %s with the name, so the skill texts differ only
// in their name.
const char* kSkill = "---\nname: %s\ndescription: A skill used by the sync tests, long enough to pass.\n---\nbody\n";

std::string skillText(const std::string& name) { return replaceAll(kSkill, "%s", name); }

// Starts a fake GitLab with two skills, alpha carrying an executable script, and a commit for
// each. The TestService is built only after the double is running, so the config can carry its
// URL; token=false hands the service an empty token.
struct Fixture {
  explicit Fixture(bool token = true) {
    EXPECT_TRUE(gl.Start().ok());
    gl.SetFile("team/cat/alpha/SKILL.md", skillText("alpha"));
    gl.SetFile("team/cat/alpha/run.sh", "#!/bin/sh\n", 0100755);
    gl.SetFile("team/cat/beta/SKILL.md", skillText("beta"));
    // Commits are listed newest first; one author is an ASCII login and the other is not, which
    // the users-lookup count in the first test relies on.
    gl.SetCommits({{"", "zhangsan", "2026-11-02T10:00:00.000+08:00", "beta", {"team/cat/beta/SKILL.md"}},
                   {"", "张三", "2026-10-01T10:00:00.000+08:00", "alpha", {"team/cat/alpha/SKILL.md"}}});
    Config cfg;
    cfg.GitLab = {gl.URL(), "RDQ-Demo/skills", token ? "T" : "", ""};
    svc = std::make_unique<TestService>(cfg);
    // A generous deadline so a slow machine does not fail a sync; the hanging test lowers it after
    // boot.
    svc->server->timing.syncDeadline = std::chrono::seconds(20);
  }
  Status status() const { return svc->server->status(); }
  // Gives 0 while nothing is published, so a test can ask before any sync has succeeded.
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
  // The test expects alpha at index 0 and beta at index 1.
  const Skill& beta = *idx->Skills[1];
  EXPECT_EQ(beta.Rel, "team/cat/beta");
  EXPECT_GT(beta.ModifiedAt, 0);
  // Alpha has SKILL.md and run.sh, hence a count of 2.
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
  // With no token the service sends no request at all.
  EXPECT_EQ(f.gl.Total(), 0);
}

TEST(Sync, RejectedTokenReachesTheDetail) {
  Fixture f;
  // This pattern matches every API path, so every GitLab call gets the 401.
  f.gl.AddFault({.pattern = "/api/v4/", .status = 401, .body = "{\"message\":\"401 Unauthorized\"}"});
  f.svc->server->bootOnce();
  EXPECT_EQ(f.status().Phase, "error");
  EXPECT_EQ(f.status().Detail, "GitLab 拒绝了令牌（401）：令牌无效或已过期");
}

// Filled by keepEntry while it is the log sink; the test reads it only after bootOnce has returned
// and the sink has been removed.
std::vector<std::string> gLogged;
void keepEntry(const std::string& e) { gLogged.push_back(e); }

// A proxy in front of GitLab that echoes the request's token in its error
// page: the status page and the log show the error without it.
TEST(Sync, EchoedSecretsAreMaskedOnTheStatusPageAndInTheLog) {
  const std::string token = "glpat-secret-0123456789";
  GitLabDouble gl({.token = token});
  ASSERT_TRUE(gl.Start().ok());
  gl.SetFile("team/cat/alpha/SKILL.md", skillText("alpha"));
  gl.AddFault({.pattern = "repository/tree",
               .status = 502,
               .body = "upstream refused PRIVATE-TOKEN: " + token,
               .contentType = "text/plain"});
  Config cfg;
  cfg.GitLab = {gl.URL(), "RDQ-Demo/skills", token, ""};
  // The token is registered for masking before the service exists; setSecrets({}) afterwards keeps
  // later tests unaffected.
  setSecrets(cfg.secrets());  // as the serve command does at start-up
  TestService svc(cfg);
  gLogged.clear();
  setLogSinkForTest(keepEntry);
  svc.server->bootOnce();
  setLogSinkForTest(nullptr);
  setSecrets({});
  Status st = svc.server->status();
  EXPECT_EQ(st.Phase, "error");
  // The echoed token appears as six asterisks in the status detail.
  EXPECT_TRUE(contains(st.Detail, "upstream refused PRIVATE-TOKEN: ******")) << st.Detail;
  auto r = svc.client().Get("/api/status");
  ASSERT_TRUE(r);
  EXPECT_FALSE(contains(r->body, token)) << r->body;
  ASSERT_FALSE(gLogged.empty());
  for (const auto& e : gLogged) EXPECT_FALSE(contains(e, token)) << e;
}

TEST(Sync, LaterSuccessAfterFailedFirstSyncBecomesReady) {
  Fixture f;
  // Only the tree listing fails, so the first sync ends in error; after ClearFaults a plain sync
  // must reach ready.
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
  // The raw-file request carries the path URL-encoded, so the pattern spells the slash as %2F and
  // hits only gamma's SKILL.md.
  f.gl.AddFault(
      {.pattern = "gamma%2FSKILL.md/raw", .status = 500, .body = "{\"message\":\"500 Internal Server Error\"}"});
  auto r = f.svc->server->sync(false);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(hasPrefix(r.msg(), "读取 team/cat/gamma/SKILL.md 失败：GitLab 返回 500：")) << r.msg();
  // Pointer equality: the failed sync did not publish a new index object.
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
  // The deadline is shortened only after boot, so the first sync completes normally.
  f.svc->server->timing.syncDeadline = std::chrono::milliseconds(800);
  // A 30-second delay on the tree listing, far past the 800 ms deadline, so the sync must give up
  // and keep the two published skills.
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
  // Every commits request fails, yet the sync succeeds and the history pointer stays the same.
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
      // A half-built index would show a skill count different from stats.Total; bad counts each
      // such sighting, or a missing index.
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

// ---- incremental sync ------------------------------------------------------------

// A repository that changes between syncs: files and the commits that made
// them, kept together as GitLab keeps them.
struct Repo {
  std::map<std::string, std::string> files;
  std::vector<DoubleCommit> commits;  // newest first
  int clock = 0;
  void commit(const std::string& author, std::vector<std::string> paths) {
    char at[64];
    // clock becomes day 1 + clock/60 and minute clock%60; for example, clock 61 gives day 2,
    // minute 01. Each commit is therefore later than the one before.
    std::snprintf(at, sizeof at, "2026-11-%02dT10:%02d:00.000+08:00", 1 + clock / 60, clock % 60);
    clock++;
    // Inserting at the front keeps commits newest first, as GitLab lists them.
    commits.insert(commits.begin(), DoubleCommit{"", author, at, "change " + std::to_string(clock), std::move(paths)});
  }
  void put(const std::string& author, const std::map<std::string, std::string>& changed) {
    std::vector<std::string> paths;
    for (const auto& [p, c] : changed) {
      files[p] = c;
      paths.push_back(p);
    }
    commit(author, paths);
  }
  void move(const std::string& author, const std::string& from, const std::string& to) {
    std::vector<std::string> paths;
    std::map<std::string, std::string> moved;
    for (auto it = files.begin(); it != files.end();) {
      // Matching on from + "/" keeps a move of team/cat/beta from taking team/cat/beta2.
      if (hasPrefix(it->first, from + "/")) {
        // For example, team/cat/beta/SKILL.md moved to team/cat/beta2 becomes
        // team/cat/beta2/SKILL.md.
        std::string np = to + it->first.substr(from.size());
        moved[np] = it->second;
        // The commit lists both the old and the new path, as a rename touches both.
        paths.push_back(it->first);
        paths.push_back(np);
        it = files.erase(it);
      } else {
        ++it;
      }
    }
    // New paths are added only after the loop, so the iteration never visits or erases them.
    files.insert(moved.begin(), moved.end());
    commit(author, paths);
  }
  // Replaces the double's files and commits wholesale with this repository's state.
  void serve(GitLabDouble& d) const {
    d.SetFiles(files);
    d.SetCommits(commits);
  }
};

// Everything a sync publishes about the catalog: the index's JSON and, per
// skill, what JSON leaves out.
std::string published(const Server& s) {
  // Returns an empty string when nothing is published, so two services that both lack an index
  // compare equal.
  auto idx = s.index();
  if (!idx) return "";
  std::string out = encodeJSON(toJSON(*idx));
  // mdHash, TreeId and body are kept out of the JSON, so they are appended per skill; otherwise
  // differences in them would pass unnoticed.
  for (const auto& sk : idx->Skills) out += "\n" + sk->Rel + " " + sk->mdHash + " " + sk->TreeId + " " + sk->body;
  return out;
}

// What an incremental sync publishes equals what a full read by a fresh
// service publishes, after every kind of change; each change costs only the
// requests it needs beyond the tree listing.
TEST(Sync, IncrementalEqualsAFullRead) {
  // Three commits by ASCII and non-ASCII authors; .agents/alpha is a copy of alpha's SKILL.md
  // under another root.
  Repo repo;
  repo.put("张三", {{"team/cat/alpha/SKILL.md", skillText("alpha")}, {"team/cat/alpha/run.sh", "#!/bin/sh\n"}});
  repo.put("lisi", {{"team/cat/beta/SKILL.md", skillText("beta")}});
  repo.put("王五", {{"ops/cat/gamma/SKILL.md", skillText("gamma")}, {".agents/alpha/SKILL.md", skillText("alpha")}});
  GitLabDouble gl;
  repo.serve(gl);
  ASSERT_TRUE(gl.Start().ok());
  Config cfg;
  cfg.GitLab = {gl.URL(), "RDQ-Demo/skills", "T", ""};
  TestService inc(cfg);
  inc.server->timing.syncDeadline = std::chrono::seconds(20);
  inc.server->bootOnce();
  ASSERT_EQ(inc.server->status().Phase, "ready");

  struct Step {
    const char* name;
    std::function<void()> change;
    // The raw-file fetches and commits requests the test expects each step's sync to make.
    int wantRaw, wantCommits;
  };
  // Per the expected counts: a deletion fetches nothing, a changed script costs only a history
  // request, and a changed copy under .agents costs only its file.
  const Step steps[] = {
      {"unchanged", [] {}, 0, 0},
      {"edit",
       [&] {
         repo.put("lisi", {{"team/cat/beta/SKILL.md", skillText("beta") + "more\n"}});
       },
       1, 1},
      {"addition",
       [&] {
         repo.put("zhaoliu", {{"ops/cat/delta/SKILL.md", skillText("delta")}});
       },
       1, 1},
      {"deletion",
       [&] {
         // The deletion commit lists the removed path, as GitLab records a deletion.
         repo.files.erase("ops/cat/gamma/SKILL.md");
         repo.commit("王五", {"ops/cat/gamma/SKILL.md"});
       },
       0, 0},
      {"rename", [&] { repo.move("lisi", "team/cat/beta", "team/cat/beta2"); }, 1, 1},
      {"moved to another team", [&] { repo.move("张三", "team/cat/alpha", "ops/cat/alpha"); }, 1, 1},
      {"history only: a script changes",
       [&] {
         repo.put("zhaoliu", {{"ops/cat/delta/notes.txt", "n"}});
       },
       0, 1},
      {"a copy changes",
       [&] {
         repo.put("王五", {{".agents/alpha/SKILL.md", skillText("alpha") + "x\n"}});
       },
       1, 0},
      {"unchanged again", [] {}, 0, 0},
  };
  for (const auto& st : steps) {
    SCOPED_TRACE(st.name);
    st.change();
    // The double is refreshed after the change, and the counters are reset, so each count covers
    // this step's sync only.
    repo.serve(gl);
    gl.ResetCounters();
    ASSERT_TRUE(inc.server->sync(false).ok());
    EXPECT_EQ(gl.Count("raw"), st.wantRaw);
    EXPECT_EQ(gl.Count("commits"), st.wantCommits);
    // The fetched count reported in the status must equal the raw requests actually made.
    EXPECT_EQ(inc.server->status().LastSyncFetched, st.wantRaw);

    // A fresh service reads everything from scratch; its published catalog is the reference the
    // incremental one must match.
    TestService full(cfg);
    full.server->timing.syncDeadline = std::chrono::seconds(20);
    full.server->bootOnce();
    ASSERT_EQ(full.server->status().Phase, "ready");
    EXPECT_EQ(published(*inc.server), published(*full.server));
  }
}

// A sync that finds nothing new publishes nothing new: the index and the
// history stay the very same objects.
TEST(Sync, UnchangedRepositoryKeepsThePublishedIndex) {
  Fixture f;
  f.svc->server->bootOnce();
  auto idx = f.svc->server->index();
  auto hist = f.svc->server->history();
  f.gl.ResetCounters();
  ASSERT_TRUE(f.svc->server->sync(false).ok());
  EXPECT_EQ(f.svc->server->index(), idx);
  EXPECT_EQ(f.svc->server->history(), hist);
  // Every request made was a tree listing; nothing else was fetched.
  EXPECT_EQ(f.gl.Count("tree"), f.gl.Total());
  EXPECT_EQ(f.status().LastSyncFetched, 0);
}

// A history request that fails keeps the last history of that directory and
// is made again at the next sync.
TEST(Sync, FailedHistoryRequestIsRetriedAtTheNextSync) {
  Fixture f;
  f.svc->server->bootOnce();
  f.gl.SetFile("team/cat/beta/SKILL.md", skillText("beta") + "edited\n");
  f.gl.SetCommits({{"", "lisi", "2026-12-01T10:00:00.000+08:00", "edit", {"team/cat/beta/SKILL.md"}},
                   {"", "zhangsan", "2026-11-02T10:00:00.000+08:00", "beta", {"team/cat/beta/SKILL.md"}},
                   {"", "张三", "2026-10-01T10:00:00.000+08:00", "alpha", {"team/cat/alpha/SKILL.md"}}});
  // times = 1: only the first commits request fails, and later ones succeed.
  f.gl.AddFault({.pattern = "repository/commits", .status = 500, .body = "{}", .times = 1});
  ASSERT_TRUE(f.svc->server->sync(false).ok());
  // Read after the failed history request, so this is the history from before the edit.
  int64_t old = f.svc->server->history()->at("team/cat/beta").At;
  f.gl.ResetCounters();
  ASSERT_TRUE(f.svc->server->sync(false).ok());
  // Exactly one commits request: the directory whose history failed is asked for again.
  EXPECT_EQ(f.gl.Count("commits"), 1);
  EXPECT_GT(f.svc->server->history()->at("team/cat/beta").At, old);
}

// ---- loop and webhook ------------------------------------------------------------

TEST(SyncLoop, TickAfter) {
  using namespace std::chrono_literals;
  // A default time_point, the clock's epoch, as the origin for minute arithmetic.
  const auto t0 = Server::Clock::time_point{};
  struct Case {
    int nextMin, nowMin, wantMin;
  };
  // Ticks every minute from minute 1 on.
  const Case cases[] = {
      {1, 0, 1},  // not yet due
      {1, 1, 2},  // due now: the next one is a minute on
      {1, 4, 5},  // a 3-minute sync: missed ticks are not made up
      {2, 4, 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.nowMin);
    EXPECT_EQ(tickAfter(t0 + c.nextMin * 1min, t0 + c.nowMin * 1min, 1min), t0 + c.wantMin * 1min);
  }
}

// A tick that fell due during a slow sync starts the next sync as soon as the
// loop is free, instead of one interval later.
TEST(SyncLoop, TickDuringASlowSyncRunsBackToBack) {
  Fixture f;
  f.svc->server->bootOnce();
  // The tick is due at once; the roster deadline is an hour off, so this turn runs only the sync.
  auto next = Server::Clock::now();  // due now
  auto roster = Server::Clock::now() + std::chrono::hours(1);
  const auto interval = std::chrono::milliseconds(50);
  // The sync this turn runs outlasts the interval.
  f.gl.AddFault({.pattern = "repository/tree", .delay = std::chrono::milliseconds(300), .times = 1});
  // times = 1 on the delay above means the second turn's tree listing answers quickly.
  f.gl.ResetCounters();
  f.svc->server->loopTurn(next, roster, interval);
  EXPECT_EQ(f.gl.Count("tree"), 1);
  // loopTurn updates next by reference, and here it already lies in the past.
  EXPECT_LE(next, Server::Clock::now());  // already due again
  f.svc->server->loopTurn(next, roster, interval);
  EXPECT_EQ(f.gl.Count("tree"), 2);
}

TEST(SyncLoop, RequestsBeforeASyncMakeOneSync) {
  Fixture f;
  f.svc->server->bootOnce();
  auto next = Server::Clock::now() + std::chrono::hours(1);
  auto roster = next;
  // Three requests before the turn coalesce into one sync, after which the flag is cleared.
  for (int i = 0; i < 3; i++) f.svc->server->requestSync();
  f.gl.ResetCounters();
  f.svc->server->loopTurn(next, roster, std::chrono::hours(1));
  EXPECT_EQ(f.gl.Count("tree"), 1);
  EXPECT_FALSE(f.svc->server->syncRequested());
}

httplib::Result postHook(const TestService& svc, const std::string& token, const std::string& body) {
  httplib::Headers h;
  // The header is added only for a non-empty token, so the "missing token" cases send none.
  if (!token.empty()) h.emplace("X-Gitlab-Token", token);
  h.emplace("X-Gitlab-Event", "Push Hook");
  return svc.client().Post("/api/hook/gitlab", h, body, "application/json");
}

// Written by the service's handler thread, read by the test after the answer.
std::mutex gHookLogMu;
// Guarded by gHookLogMu, since the service's handler thread appends to it while the test thread
// clears and copies it.
std::vector<std::string> gHookLog;
void keepHookLog(const std::string& e) {
  std::lock_guard<std::mutex> lock(gHookLogMu);
  gHookLog.push_back(e);
}

// A push to refs/heads/main, the branch the services in these tests serve.
const char* kPushMain = R"({"object_kind":"push","ref":"refs/heads/main","checkout_sha":"abc","commits":[]})";

TEST(Hook, TokenChecks) {
  struct Case {
    const char* name;
    std::string secret, token;
    int wantStatus;
    bool wantLog;
  };
  // With no secret configured, every request gets 403 and nothing is logged; with a secret, a
  // wrong or missing token gets 403 and one log line; only the right token gets 202.
  const Case cases[] = {
      {"no secret set: closed", "", "anything", 403, false},     {"no secret set, no token", "", "", 403, false},
      {"wrong token", "s3cret-hook", "s3cret-hoo", 403, true},   {"missing token", "s3cret-hook", "", 403, true},
      {"right token", "s3cret-hook", "s3cret-hook", 202, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Config cfg;
    cfg.WebhookSecret = c.secret;
    TestService svc(cfg);
    {
      std::lock_guard<std::mutex> lock(gHookLogMu);
      gHookLog.clear();
    }
    setLogSinkForTest(keepHookLog);
    auto r = postHook(svc, c.token, kPushMain);
    setLogSinkForTest(nullptr);
    std::vector<std::string> lines;
    {
      std::lock_guard<std::mutex> lock(gHookLogMu);
      lines = gHookLog;
    }
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.wantStatus);
    // Only an accepted hook leaves a sync requested.
    EXPECT_EQ(svc.server->syncRequested(), c.wantStatus == 202);
    EXPECT_EQ(lines.size(), c.wantLog ? 1u : 0u);
    // For an empty token the search uses "\x01", since find("") would match at position 0 and fail
    // every line.
    for (const auto& l : lines) EXPECT_EQ(l.find(c.token.empty() ? "\x01" : c.token), std::string::npos) << l;
  }
  Config cfg;
  cfg.WebhookSecret = "s3cret-hook";
  TestService svc(cfg);
  // A GET to the hook path must get 405, not be treated as a hook.
  auto get = svc.client().Get("/api/hook/gitlab");
  ASSERT_TRUE(get);
  EXPECT_EQ(get->status, 405);
}

TEST(Hook, WhichEventsSync) {
  struct Case {
    const char* name;
    std::string body, served;
    bool wantSync;
  };
  // "x/main" ends like the served branch but is another branch; an empty served ref makes any push
  // sync; a merge request syncs only on the merge action into the served branch.
  const Case cases[] = {
      {"push to the served branch", kPushMain, "main", true},
      {"push to another branch", R"({"object_kind":"push","ref":"refs/heads/dev"})", "main", false},
      {"push to a branch whose name ends like it", R"({"object_kind":"push","ref":"refs/heads/x/main"})", "main",
       false},
      {"served ref not known yet", R"({"object_kind":"push","ref":"refs/heads/dev"})", "", true},
      {"tag push of the served tag", R"({"object_kind":"tag_push","ref":"refs/tags/v1"})", "v1", true},
      {"merge into the served branch",
       R"({"object_kind":"merge_request","object_attributes":{"action":"merge","target_branch":"main"}})", "main",
       true},
      {"merge request opened",
       R"({"object_kind":"merge_request","object_attributes":{"action":"open","target_branch":"main"}})", "main",
       false},
      {"merge into another branch",
       R"({"object_kind":"merge_request","object_attributes":{"action":"merge","target_branch":"dev"}})", "main",
       false},
      {"issue event", R"({"object_kind":"issue"})", "main", false},
      {"not JSON", "push", "main", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // judgeHook is checked directly, with no service running.
    EXPECT_EQ(judgeHook(c.body, c.served).sync, c.wantSync);
  }
}

// A push during a sync asks for exactly one more sync after it, and the
// pushed change is then published.
TEST(Hook, PushDuringASyncStartsOneMore) {
  Fixture f;
  // This second service reuses the Fixture's config, so it talks to the same GitLab double, now
  // with a webhook secret.
  Config cfg = f.svc->server->cfg;
  cfg.WebhookSecret = "s3cret-hook";
  TestService svc(cfg);
  svc.server->timing.syncDeadline = std::chrono::seconds(20);
  svc.server->bootOnce();
  auto next = Server::Clock::now() + std::chrono::hours(1);
  auto roster = next;
  // Accepted before the turn starts, so the turn below runs a sync.
  ASSERT_EQ(postHook(svc, "s3cret-hook", kPushMain)->status, 202);
  // The 2-second delay holds the sync in its tree listing long enough for the pushes below to land
  // during it.
  f.gl.AddFault({.pattern = "repository/tree", .delay = std::chrono::seconds(2), .times = 1});
  f.gl.ResetCounters();
  std::thread loop([&] { svc.server->loopTurn(next, roster, std::chrono::hours(1)); });
  while (f.gl.Count("tree") == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // The sync is waiting for its tree listing: these pushes arrive during it.
  f.gl.SetFile("team/cat/gamma/SKILL.md", skillText("gamma"));
  // Three pushes during one sync must leave exactly one request pending.
  for (int i = 0; i < 3; i++) ASSERT_EQ(postHook(svc, "s3cret-hook", kPushMain)->status, 202);
  loop.join();
  // The request survives the turn that was already running, so one more sync follows.
  EXPECT_TRUE(svc.server->syncRequested());
  svc.server->loopTurn(next, roster, std::chrono::hours(1));
  EXPECT_FALSE(svc.server->syncRequested());
  EXPECT_EQ(f.gl.Count("tree"), 2);
  // Gamma was added during the first sync and is published by the second.
  EXPECT_EQ(svc.server->index()->Skills.size(), 3u);
  auto st = svc.client().Get("/api/status");
  ASSERT_TRUE(st);
  Json j = Json::parse(st->body);
  // The new keys come last, so readers of the old ones are unaffected.
  std::vector<std::string> keys;
  // Keys are gathered in the order the parsed object yields them, which the checks below depend
  // on.
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  ASSERT_GE(keys.size(), 2u);
  // The last two keys must be lastSyncMs then lastSyncFetched, after all the older keys.
  EXPECT_EQ(keys[keys.size() - 2], "lastSyncMs");
  EXPECT_EQ(keys.back(), "lastSyncFetched");
  EXPECT_TRUE(j["lastSyncFetched"].is_number_integer());
  EXPECT_TRUE(j["lastSyncMs"].is_number_integer());
}
