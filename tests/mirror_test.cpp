/*
 * Drives GitLab::Sync, LoadHistory and CommitsFor against a GitLabDouble HTTP server started
 * inside each test, and checks eachConcurrent on its own. A mirror test fills the double with
 * files, commits or faults, then syncs into a TempDir. It compares the returned counts with what
 * readFiles and entriesOf find on disk and with the double's request counters. Files and faults
 * may still be replaced after Start, and ResetCounters lets one step's raw fetches be counted
 * alone. The pool tests watch concurrency, hand-out order, error propagation and cancellation
 * through mutexes, atomics and a condition variable.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "gitlab.h"
#include "gitlab_double.h"
#include "tempdir.h"
#include "text.h"
#include "workers.h"

namespace fs = std::filesystem;

namespace {

// Regular files below dir: relative path → content.
std::map<std::string, std::string> readFiles(const std::string& dir) {
  // Non-regular files are skipped, so directories, empty ones included, never appear and only file
  // paths and bytes are compared. Keys use forward slashes whatever the platform.
  std::map<std::string, std::string> out;
  std::error_code ec;
  // The error_code overloads end the walk quietly, so a missing dir yields an empty map instead of
  // throwing.
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (!it->is_regular_file()) continue;
    std::ifstream in(it->path(), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    out[it->path().lexically_relative(dir).generic_string()] = ss.str();
  }
  return out;
}

// Only the top level is listed, sorted, so a test can assert that no temporary sibling is left
// beside the cache. Unlike readFiles, this throws if dir cannot be opened.
std::vector<std::string> entriesOf(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// The last field is the ref Sync reports back as Ref. FromAGitRepository leaves it empty and gets
// the repository's default branch.
GLConfig cfgFor(const GitLabDouble& d) { return GLConfig{d.URL(), "RDQ-Demo/skills", "T", "main"}; }

// Collects progress texts from several threads.
struct Progress {
  std::mutex mu;
  std::vector<std::string> texts;
  // Sync calls the callback from worker threads, so each push is taken under mu. The lambda holds
  // this, so the Progress must outlive the Sync it is passed to.
  std::function<void(const std::string&)> fn() {
    return [this](const std::string& t) {
      std::lock_guard<std::mutex> lock(mu);
      texts.push_back(t);
    };
  }
};

// Used where a test checks only files and results.
auto noProgress = [](const std::string&) {};

TEST(Mirror, MirrorsSkillFilesAndCountsFilesPerDirectory) {
  struct Case {
    const char* name;
    std::vector<std::string> files;
    std::vector<std::string> wantMirrored;
    std::map<std::string, int> wantMeta;
    int wantFiles;
    int wantSkills;
  };
  // Files counts blobs and directories of the tree: 4 files plus a, a/b, c and c/d gives 8. Meta
  // counts direct entries per directory; a holds a/SKILL.md and a/b, so 2, and the root is not
  // listed. Only a file named exactly SKILL.md below some directory is a skill. So the root
  // SKILL.md, the look-alike names and a directory called SKILL.md are not mirrored.
  const Case cases[] = {
      {"layout example",
       {"a/SKILL.md", "a/b/x.txt", "c/d/SKILL.md", "SKILL.md"},
       {"a/SKILL.md", "c/d/SKILL.md"},
       {{"a", 2}, {"a/b", 1}, {"c", 1}, {"c/d", 1}},
       8,
       2},
      {"look-alikes are not skills",
       {"a/SKILL.md.bak", "a/xSKILL.md", "z/SKILL.md/f.txt", "q/SKILL.md"},
       {"q/SKILL.md"},
       {{"a", 2}, {"q", 1}, {"z", 1}, {"z/SKILL.md", 1}},
       8,
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    GitLabDouble d;
    for (const auto& f : c.files) d.SetFile(f, "content of " + f);
    ASSERT_TRUE(d.Start());
    TempDir tmp;
    std::string cache = tmp.str() + "/data/cache";
    GitLab g(cfgFor(d));
    // The cache sits two levels below a directory that does not exist yet, so Sync has to create
    // its parents.
    auto r = g.Sync(Context::Background(), cache, noProgress);
    ASSERT_TRUE(r) << r.error().msg;
    EXPECT_EQ(r->Dir, cache);
    EXPECT_EQ(r->Ref, "main");
    EXPECT_EQ(r->Files, c.wantFiles);
    EXPECT_EQ(r->Skills, c.wantSkills);
    // History, Size and Hash stay empty: Sync counts files but loads no history or per-directory
    // size.
    EXPECT_TRUE(r->History.empty());
    std::map<std::string, int> meta;
    for (const auto& [dir, m] : r->Meta) {
      meta[dir] = m.Files;
      EXPECT_EQ(m.Size, 0);
      EXPECT_EQ(m.Hash, "");
    }
    EXPECT_EQ(meta, c.wantMeta);
    std::map<std::string, std::string> want;
    for (const auto& f : c.wantMirrored) want[f] = "content of " + f;
    EXPECT_EQ(readFiles(cache), want);
    // Only mirrored skills are downloaded, one raw request each; other files are known from the
    // tree listing alone.
    EXPECT_EQ(d.Count("raw"), static_cast<int>(c.wantMirrored.size()));
    // data holds nothing but the finished cache, so no work directory survives a successful run.
    EXPECT_EQ(entriesOf(tmp.str() + "/data"), std::vector<std::string>{"cache"});
  }
}

// A counter text is sent after each ten files read. So 25 files give 10/25 and 20/25 but no 25/25,
// and 9 files give none.
TEST(Mirror, ProgressTexts) {
  struct Case {
    int files;
    std::vector<std::string> counters;
  };
  const Case cases[] = {
      {25, {"正在读取技能说明… 10/25", "正在读取技能说明… 20/25"}},
      {9, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.files);
    GitLabDouble d;
    for (int i = 0; i < c.files; i++) d.SetFile("s" + std::to_string(i) + "/SKILL.md", "x");
    ASSERT_TRUE(d.Start());
    TempDir tmp;
    GitLab g(cfgFor(d));
    Progress p;
    ASSERT_TRUE(g.Sync(Context::Background(), tmp.str() + "/cache", p.fn()));
    // The two phase texts come first and in this order, ahead of every counter text.
    ASSERT_EQ(p.texts.size(), 2 + c.counters.size());
    EXPECT_EQ(p.texts[0], "正在读取仓库目录…");
    EXPECT_EQ(p.texts[1], "正在读取 " + std::to_string(c.files) + " 份技能说明…");
    // Counter texts come from the workers and may arrive in any order.
    std::vector<std::string> counters(p.texts.begin() + 2, p.texts.end());
    std::sort(counters.begin(), counters.end());
    EXPECT_EQ(counters, c.counters);
  }
}

// A failed or cut-short sync leaves the previous mirror exactly as it was and
// no half-filled sibling behind.
TEST(Mirror, FailedSyncKeepsThePreviousMirror) {
  struct Case {
    const char* name;
    DoubleFault fault;
    std::chrono::milliseconds deadline;  // 0: none
    std::string wantPrefix;
    std::string wantSuffix;
  };
  // Each case breaks the second sync at a different point: an error status or a dropped connection
  // on one skill, a reply that never arrives before the deadline, a tree with no skill, or a
  // refused tree listing.
  const Case cases[] = {
      {"500 for one file",
       {.pattern = "files/x%2FSKILL.md/raw", .status = 500, .body = "{\"message\":\"500 Internal Server Error\"}"},
       std::chrono::milliseconds(0),
       "读取 x/SKILL.md 失败：GitLab 返回 500：",
       "500 Internal Server Error\"}"},
      {"connection dropped mid-body",
       {.pattern = "files/x%2FSKILL.md/raw", .dropMidBody = true},
       std::chrono::milliseconds(0),
       "读取 x/SKILL.md 失败：",
       ""},
      {"hanging GitLab meets the deadline",
       {.pattern = "files/x%2FSKILL.md/raw", .delay = std::chrono::hours(1)},
       std::chrono::milliseconds(2000),
       "读取 ",
       "context deadline exceeded"},
      {"no SKILL.md at all",
       {.pattern = "repository/tree", .status = 200, .body = R"([{"path":"README.md","type":"blob"}])"},
       std::chrono::milliseconds(0),
       "仓库里没有找到任何 SKILL.md",
       ""},
      {"tree listing refused",
       {.pattern = "repository/tree", .status = 403},
       std::chrono::milliseconds(0),
       "令牌权限不足（403）：这个接口需要 api 或 read_api 范围",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    GitLabDouble d;
    // Twenty old skills form the mirror that the failing run must leave intact.
    for (int i = 0; i < 20; i++) d.SetFile("old" + std::to_string(i) + "/SKILL.md", "old");
    ASSERT_TRUE(d.Start());
    TempDir tmp;
    std::string cache = tmp.str() + "/cache";
    GitLab g(cfgFor(d));
    ASSERT_TRUE(g.Sync(Context::Background(), cache, noProgress));
    auto before = readFiles(cache);
    ASSERT_EQ(before.size(), 20u);

    // The repository moves on; the new state cannot be fetched whole.
    std::map<std::string, std::string> next;
    // Thirty new skills plus x/SKILL.md, which the fault targets, so many files may already be
    // fetched when x fails.
    for (int i = 0; i < 30; i++) next["new" + std::to_string(i) + "/SKILL.md"] = "new";
    next["x/SKILL.md"] = "x";
    d.SetFiles(next);
    d.AddFault(c.fault);
    // The 2 s deadline cuts off the hour-long delay, so the error ends with the context text
    // instead of a status.
    Context ctx = c.deadline.count() ? Context::Background().withTimeout(c.deadline) : Context::Background();
    auto r = g.Sync(ctx, cache, noProgress);
    ASSERT_FALSE(r);
    EXPECT_TRUE(hasPrefix(r.error().msg, c.wantPrefix)) << r.error().msg;
    EXPECT_TRUE(hasSuffix(r.error().msg, c.wantSuffix)) << r.error().msg;
    // Matching content plus a single cache entry show that the failed run swapped nothing in and
    // removed its work directory.
    EXPECT_EQ(readFiles(cache), before);
    EXPECT_EQ(entriesOf(tmp.str()), std::vector<std::string>{"cache"});
  }
}

TEST(Mirror, SuccessfulSyncReplacesTheWholeMirror) {
  GitLabDouble d;
  d.SetFiles({{"a/SKILL.md", "a1"}, {"b/SKILL.md", "b1"}});
  ASSERT_TRUE(d.Start());
  TempDir tmp;
  std::string cache = tmp.str() + "/cache/";  // a trailing "/" names the same directory
  GitLab g(cfgFor(d));
  ASSERT_TRUE(g.Sync(Context::Background(), cache, noProgress));
  {
    // A file written by hand into the mirror must not survive the next sync, because the whole
    // directory is replaced rather than updated.
    std::ofstream stray(tmp.str() + "/cache/hand-made.txt");
    stray << "left by someone";
  }
  // Leftovers of an earlier run that died before its swap.
  fs::create_directories(tmp.str() + "/cache.new-dead/z");
  d.SetFiles({{"a/SKILL.md", "a2"}, {"c/SKILL.md", "c2"}});
  // This sync has to remove the stale work directory, drop b/SKILL.md and the hand-made file, and
  // keep only the new state.
  ASSERT_TRUE(g.Sync(Context::Background(), cache, noProgress));
  EXPECT_EQ(readFiles(tmp.str() + "/cache"),
            (std::map<std::string, std::string>{{"a/SKILL.md", "a2"}, {"c/SKILL.md", "c2"}}));
  EXPECT_EQ(entriesOf(tmp.str()), std::vector<std::string>{"cache"});
}

// Each run fetches only the SKILL.md files whose blob id moved; an unchanged
// repository costs the tree listing alone and leaves the mirror untouched; a
// new process takes the files that still match from the mirror on disk.
TEST(Mirror, FetchesOnlyWhatChanged) {
  GitLabDouble d;
  d.SetFiles({{"t/a/SKILL.md", "a1"}, {"t/b/SKILL.md", "b1"}, {"u/c/SKILL.md", "c1"}, {"t/a/run.sh", "x"}});
  ASSERT_TRUE(d.Start());
  TempDir tmp;
  std::string cache = tmp.str() + "/cache";
  GitLab g(cfgFor(d));
  auto first = g.Sync(Context::Background(), cache, noProgress);
  ASSERT_TRUE(first) << first.error().msg;
  EXPECT_EQ(first->Fetched, 3);
  EXPECT_TRUE(first->Changed);
  EXPECT_EQ(first->Blobs.size(), 3u);
  // Blobs maps each SKILL.md path to the git blob id of its content; later runs compare these ids
  // with the tree.
  EXPECT_EQ(first->Blobs.at("t/a/SKILL.md"), gitBlobId("a1"));
  // 40 characters is the length of a hex SHA-1 object id.
  EXPECT_EQ(first->Meta.at("t/a").TreeId.size(), 40u);

  struct Step {
    const char* name;
    std::function<void()> change;
    bool restart;  // a new process: no word from the last run, only the files on disk
    int wantRaw;
    bool wantChanged;
    std::map<std::string, std::string> wantFiles;
  };
  // Every step expects this file set or an edited copy of it; run.sh never lands in the mirror.
  const std::map<std::string, std::string> base{{"t/a/SKILL.md", "a1"}, {"t/b/SKILL.md", "b1"}, {"u/c/SKILL.md", "c1"}};
  // The edit step fetches 2 (b2 and d1), while unchanged a costs nothing and c is only removed.
  // The rename fetches a2 once, since blobs are matched by path. A restart with matching files
  // fetches 0 yet reports Changed, and the tampered b hashes to a new id and is fetched again.
  const Step steps[] = {
      {"unchanged: the tree alone", [] {}, false, 0, false, base},
      {"a script changes: no SKILL.md to fetch", [&] { d.SetFile("t/a/run.sh", "y"); }, false, 0, false, base},
      {"edit, deletion and addition",
       [&] {
         d.SetFiles({{"t/a/SKILL.md", "a1"}, {"t/b/SKILL.md", "b2"}, {"v/d/SKILL.md", "d1"}, {"t/a/run.sh", "y"}});
       },
       false,
       2,
       true,
       {{"t/a/SKILL.md", "a1"}, {"t/b/SKILL.md", "b2"}, {"v/d/SKILL.md", "d1"}}},
      {"a rename fetches the new path",
       [&] {
         d.SetFiles({{"t/a2/SKILL.md", "a1"}, {"t/b/SKILL.md", "b2"}, {"v/d/SKILL.md", "d1"}});
       },
       false,
       1,
       true,
       {{"t/a2/SKILL.md", "a1"}, {"t/b/SKILL.md", "b2"}, {"v/d/SKILL.md", "d1"}}},
      {"restart: files on disk that match are kept",
       [] {},
       true,
       0,
       true,
       {{"t/a2/SKILL.md", "a1"}, {"t/b/SKILL.md", "b2"}, {"v/d/SKILL.md", "d1"}}},
      {"restart: a file changed on disk is fetched again",
       [&] {
         std::ofstream out(cache + "/t/b/SKILL.md", std::ios::trunc);
         out << "tampered";
       },
       true,
       1,
       true,
       {{"t/a2/SKILL.md", "a1"}, {"t/b/SKILL.md", "b2"}, {"v/d/SKILL.md", "d1"}}},
  };
  // held carries the previous run's Blobs within one process; passing nullptr instead makes Sync
  // rely on the files on disk.
  MirrorBlobs held = first->Blobs;
  for (const auto& st : steps) {
    SCOPED_TRACE(st.name);
    st.change();
    // Counters are cleared after the change, so each step's raw count covers only its own Sync.
    d.ResetCounters();
    auto r = g.Sync(Context::Background(), cache, noProgress, st.restart ? nullptr : &held);
    ASSERT_TRUE(r) << r.error().msg;
    EXPECT_EQ(d.Count("raw"), st.wantRaw);
    EXPECT_EQ(r->Fetched, st.wantRaw);
    EXPECT_EQ(r->Changed, st.wantChanged);
    EXPECT_EQ(readFiles(cache), st.wantFiles);
    EXPECT_EQ(entriesOf(tmp.str()), std::vector<std::string>{"cache"});
    held = r->Blobs;
  }
}

// The fault replaces the tree listing with paths that climb out of the cache or are absolute, and
// those are dropped. ok2/./sub/../SKILL.md stays inside and is written as ok2/SKILL.md.
TEST(Mirror, PathsOutsideTheCacheAreSkipped) {
  GitLabDouble d;
  d.SetFile("ok/SKILL.md", "ok");
  d.SetFile("ok2/./sub/../SKILL.md", "ok2");
  d.SetFile("../evil/SKILL.md", "evil");
  ASSERT_TRUE(d.Start());
  d.AddFault({.pattern = "repository/tree",
              .status = 200,
              .body = R"([{"path":"../evil/SKILL.md","type":"blob"},{"path":"/abs/evil/SKILL.md","type":"blob"},
                          {"path":"a/../../evil2/SKILL.md","type":"blob"},{"path":"ok/SKILL.md","type":"blob"},
                          {"path":"ok2/./sub/../SKILL.md","type":"blob"}])"});
  TempDir tmp;
  // With the cache two levels down, ../evil and a/../../evil2 would land inside tmp, where the
  // readFiles(tmp) check below would catch them.
  std::string cache = tmp.str() + "/deep/cache";
  GitLab g(cfgFor(d));
  auto r = g.Sync(Context::Background(), cache, noProgress);
  ASSERT_TRUE(r) << r.error().msg;
  EXPECT_EQ(readFiles(cache), (std::map<std::string, std::string>{{"ok/SKILL.md", "ok"}, {"ok2/SKILL.md", "ok2"}}));
  EXPECT_EQ(readFiles(tmp.str()),
            (std::map<std::string, std::string>{{"deep/cache/ok/SKILL.md", "ok"}, {"deep/cache/ok2/SKILL.md", "ok2"}}));
  EXPECT_FALSE(fs::exists("/abs/evil/SKILL.md"));
  EXPECT_EQ(d.Count("raw"), 2);  // the unsafe paths are not even fetched
}

// Ten commits touch okN and badN. Every request for a bad path gets a 500 and none has no commit,
// so only the five ok paths get entries.
TEST(History, FailedAndEmptyPathsGetNoEntry) {
  GitLabDouble d;
  d.SetFile("x/SKILL.md", "x");
  std::vector<DoubleCommit> commits;
  std::vector<std::string> paths;
  for (int i = 0; i < 5; i++) {
    for (std::string kind : {"ok", "bad"}) {
      std::string p = kind + std::to_string(i);
      paths.push_back(p);
      commits.push_back({.author = "author" + std::to_string(i),
                         .createdAt = "2025-08-0" + std::to_string(i + 1) + "T00:00:00.000+00:00",
                         .paths = {p + "/SKILL.md"}});
    }
  }
  paths.push_back("none");
  d.SetCommits(commits);
  ASSERT_TRUE(d.Start());
  d.AddFault({.pattern = "path=bad", .status = 500});
  GitLab g(cfgFor(d));
  HistoryMap h = g.LoadHistory(Context::Background(), paths);
  std::map<std::string, std::string> got;
  // At is in Unix seconds; the expected values step by 86400, one day per commit.
  for (const auto& [p, c] : h) got[p] = c.By + "@" + std::to_string(c.At);
  EXPECT_EQ(got, (std::map<std::string, std::string>{{"ok0", "author0@1754006400"},
                                                     {"ok1", "author1@1754092800"},
                                                     {"ok2", "author2@1754179200"},
                                                     {"ok3", "author3@1754265600"},
                                                     {"ok4", "author4@1754352000"}}));
  // One commits request per path, 10 plus none, so a failed path is not asked twice.
  EXPECT_EQ(d.Count("commits"), 11);
  EXPECT_TRUE(g.LoadHistory(Context::Background(), {}).empty());
}

// The double serving a real git repository: files at HEAD, the branch name
// and the history with each commit's own offset.
TEST(Mirror, FromAGitRepository) {
  TempDir tmp;
  std::string repo = tmp.str() + "/repo";
  // Identity and signing are passed as -c options, so the commits do not depend on the machine's
  // git config.
  auto git = [&](std::vector<std::string> args) {
    std::vector<std::string> argv{
        "git", "-C", repo, "-c", "user.name=Ann Lee", "-c", "user.email=ann@example.com", "-c", "commit.gpgsign=false"};
    argv.insert(argv.end(), args.begin(), args.end());
    return runArgv(argv);
  };
  // -b trunk makes the default branch differ from main, so the empty ref in the config has to be
  // resolved.
  ASSERT_TRUE(runArgv({"git", "init", "-q", "-b", "trunk", repo}));
  auto write = [&](const std::string& rel, const std::string& text) {
    fs::create_directories(fs::path(repo + "/" + rel).parent_path());
    std::ofstream(repo + "/" + rel) << text;
  };
  write("team/pdf/SKILL.md", "v1");
  write("README.md", "readme");
  ASSERT_TRUE(git({"add", "-A"}));
  // Author and committer dates are fixed so the expected timestamps below are exact.
  setenv("GIT_COMMITTER_DATE", "2025-08-04T10:32:00+09:30", 1);
  ASSERT_TRUE(git({"commit", "-q", "--date=2025-08-04T10:32:00+09:30", "-m", "first"}));
  write("team/pdf/SKILL.md", "v2");
  write("team/doc/SKILL.md", "doc");
  ASSERT_TRUE(git({"add", "-A"}));
  setenv("GIT_COMMITTER_DATE", "2025-08-05T00:00:00+00:00", 1);
  // The second commit gets a different user.name, giving team/pdf two authors.
  ASSERT_TRUE(git({"-c", "user.name=Bob", "commit", "-q", "-m", "second"}));
  // Unset so the variable does not leak into later tests in this process.
  unsetenv("GIT_COMMITTER_DATE");

  GitLabDouble d;
  Outcome loaded = d.LoadGit(repo);
  ASSERT_TRUE(loaded) << loaded.msg();
  ASSERT_TRUE(d.Start());
  GitLab g(GLConfig{d.URL(), "RDQ-Demo/skills", "T", ""});
  auto r = g.Sync(Context::Background(), tmp.str() + "/cache", noProgress);
  ASSERT_TRUE(r) << r.error().msg;
  EXPECT_EQ(r->Ref, "trunk");
  EXPECT_EQ(readFiles(tmp.str() + "/cache"),
            (std::map<std::string, std::string>{{"team/doc/SKILL.md", "doc"}, {"team/pdf/SKILL.md", "v2"}}));
  HistoryMap h = g.LoadHistory(Context::Background(), {"team/pdf", "team/doc"});
  ASSERT_EQ(h.size(), 2u);
  // team/pdf takes its latest commit, the second, for At and By; Authors counts one commit for
  // each author.
  EXPECT_EQ(h["team/pdf"].At, 1754352000);
  EXPECT_EQ(h["team/pdf"].By, "Bob");
  EXPECT_EQ(h["team/pdf"].Authors, (std::map<std::string, int>{{"Ann Lee", 1}, {"Bob", 1}}));
  // README.md changed only in the first commit, so 1754269320 shows that the +09:30 offset was
  // applied.
  auto first = g.CommitsFor(Context::Background(), "README.md");
  ASSERT_TRUE(first) << first.error().msg;
  EXPECT_EQ(first->At, 1754269320);
}

// ---- worker pool ------------------------------------------------------------------

TEST(Pool, NoItemsNoCalls) {
  // Zero items succeed without a single call, even with eight workers allowed.
  std::atomic<int> calls{0};
  Outcome o = eachConcurrent(Context::Background(), 8, 0, [&](const Context&, size_t) -> Outcome {
    calls++;
    return {};
  });
  EXPECT_TRUE(o);
  EXPECT_EQ(calls.load(), 0);
}

TEST(Pool, StartsOneWorkerPerItemUpToTheLimit) {
  // Each call waits until three calls run at once: only three live workers
  // let this finish; the safety timeout turns a missing worker into a failure.
  std::mutex mu;
  std::condition_variable cv;
  int inside = 0;
  std::set<std::thread::id> threads;
  // Eight workers are allowed but only three items exist, so exactly three threads may appear.
  Outcome o = eachConcurrent(Context::Background(), 8, 3, [&](const Context&, size_t) -> Outcome {
    std::unique_lock<std::mutex> lock(mu);
    inside++;
    threads.insert(std::this_thread::get_id());
    cv.notify_all();
    if (!cv.wait_for(lock, std::chrono::seconds(30), [&] { return inside >= 3; }))
      return Err("not all workers started");
    return {};
  });
  EXPECT_TRUE(o) << o.msg();
  // Three distinct thread ids show that each item ran on its own worker.
  EXPECT_EQ(threads.size(), 3u);
}

TEST(Pool, IndicesInOrderEachOnce) {
  struct Case {
    int workers;
    size_t n;
  };
  // The cases cover one worker, more items than workers, and more workers than items.
  const Case cases[] = {{1, 10}, {8, 50}, {3, 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.workers);
    std::mutex mu;
    std::vector<size_t> started;
    Outcome o = eachConcurrent(Context::Background(), c.workers, c.n, [&](const Context&, size_t i) -> Outcome {
      std::lock_guard<std::mutex> lock(mu);
      started.push_back(i);
      return {};
    });
    EXPECT_TRUE(o);
    std::vector<size_t> want(c.n);
    for (size_t i = 0; i < c.n; i++) want[i] = i;
    if (c.workers == 1) {
      EXPECT_EQ(started, want);  // one worker sees the hand-out order
    }
    // With several workers the order varies, but each index must still appear exactly once.
    std::sort(started.begin(), started.end());
    EXPECT_EQ(started, want);
  }
}

TEST(Pool, FirstErrorWinsAndStopsTheRest) {
  std::atomic<int> calls{0};
  // Index 0 fails at once and every other call waits for cancellation. So the result must be that
  // first error, and items not yet handed out must never start.
  Outcome o = eachConcurrent(Context::Background(), 4, 1000, [&](const Context& c, size_t i) -> Outcome {
    calls++;
    if (i == 0) return Err("first");
    // The others fail too, but only once the first failure cancelled them.
    while (!c.done()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return Err("late " + std::to_string(i));
  });
  ASSERT_FALSE(o);
  EXPECT_EQ(o.msg(), "first");
  // Fewer than 1000 calls shows that the remaining items were not handed out after the cancel.
  EXPECT_LT(calls.load(), 1000);
}

TEST(Pool, DoneCallerContextRunsNothing) {
  Context ctx = Context::Background().withCancel();
  ctx.cancel();
  std::atomic<int> calls{0};
  // An already cancelled context starts no call and still reports success, not a cancellation
  // error.
  Outcome o = eachConcurrent(ctx, 8, 20, [&](const Context&, size_t) -> Outcome {
    calls++;
    return {};
  });
  EXPECT_TRUE(o);
  EXPECT_EQ(calls.load(), 0);
}

}  // namespace
