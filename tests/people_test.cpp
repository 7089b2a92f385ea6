/*
 * Tests the process-wide roster in people.h and the paths that fill it. cleanAuthor and
 * displayName normalise names, and lookupName and replaceRoster give case-insensitive access to
 * one whole roster at a time. rankContributors and byline format credits, and seedPeople,
 * loadRoster, refreshPeople and resolveUnknown move rows between a Store, a GitLabDouble and the
 * roster. The People fixture empties the roster around each test because every test shares it.
 * TempStore opens a database in its own mkdtemp directory, and sources() reads back each login's
 * Source to show which writer owns a row.
 */
#include "people.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <set>
#include <thread>

#include "context.h"
#include "gitlab.h"
#include "gitlab_double.h"
#include "store.h"
#include "text.h"

namespace fs = std::filesystem;

namespace {

// The roster is process-wide: every test starts from an empty one.
class People : public ::testing::Test {
 protected:
  void SetUp() override { replaceRoster({}); }
  void TearDown() override { replaceRoster({}); }
};

// A fresh database in a scratch directory removed afterwards.
struct TempStore {
  fs::path dir;
  std::unique_ptr<Store> store;
  TempStore() {
    // mkdtemp needs a template ending in XXXXXX and rewrites those characters in place, so the
    // buffer must be writable.
    std::string t = (fs::temp_directory_path() / "tolvane-people-XXXXXX").string();
    dir = mkdtemp(t.data());
    auto s = OpenStore((dir / "tolvane.db").string());
    EXPECT_TRUE(s.has_value()) << (s ? "" : s.error().msg);
    if (s) store = std::move(*s);
  }
  ~TempStore() {
    // The store is closed before its directory is removed.
    if (store) store->Close();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  std::map<std::string, std::string> sources() {
    std::map<std::string, std::string> out;
    // A failed read gives an empty map rather than an error.
    for (const auto& r : store->PeopleRows().value_or(std::vector<PersonRow>{})) out[r.Login] = r.Source;
    return out;
  }
};

}  // namespace

TEST_F(People, CleanAuthor) {
  struct Case {
    std::string in, want;
  };
  // The cases show the rule: after trimming ASCII, ideographic and no-break spaces, everything
  // from the first opening bracket of either width is cut, unless that bracket starts the text. An
  // unclosed bracket is cut too, so ann( becomes ann.
  const Case cases[] = {
      {"  张三 (Zhang San) ", "张三"},
      {"张三（外包）", "张三"},
      {"(bot) build", "(bot) build"},
      {"（外包）张三", "（外包）张三"},
      {"   ", ""},
      {"", ""},
      {"\u3000李四\u00a0", "李四"},
      {"王五（PM) (x)", "王五"},
      {"Zhang San (ZS)", "Zhang San"},
      {"  (lead) ann", "(lead) ann"},
      {"ann(", "ann"},
      {"a (", "a"},
      {" \u3000(x)", "(x)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(cleanAuthor(c.in), c.want);
  }
}

TEST_F(People, DisplayName) {
  // Roster keys and names are cleaned as well: the Dave key matches dave, the alice name loses its
  // (PM), a name starting with a bracket stays, and carol's blank name falls back to the input.
  replaceRoster({{"alice", "王五 (PM)"}, {"bob", "(x)"}, {"carol", "  \u3000 "}, {" Dave ", " 戴维 "}});
  struct Case {
    std::string in, want;
  };
  // The input is cleaned before a case-insensitive match, so ALICE (ops) finds alice. A miss
  // returns the cleaned input, and (alice) keeps its bracket, so it misses.
  const Case cases[] = {
      {"Alice", "王五"},
      {"ALICE (ops)", "王五"},
      {" alice ", "王五"},
      {"\u3000alice\u3000", "王五"},
      {"bob", "(x)"},
      {"Carol", "Carol"},
      {"dave", "戴维"},
      {"DAVE（外包）", "戴维"},
      {"Unknown Person", "Unknown Person"},
      {"Eve (guest)", "Eve"},
      {"", ""},
      {"   ", ""},
      {"(alice)", "(alice)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(displayName(c.in), c.want);
  }
}

TEST_F(People, LookupNameAndReplace) {
  // Keys and names are trimmed on replace, but lookupName returns the name with its bracket; an
  // empty login and an empty name are kept as entries.
  replaceRoster({{" Alice ", " 王五 (PM) "}, {"", "nobody"}, {"zed", ""}});
  struct Case {
    std::string login;
    std::string name;
    bool found;
  };
  const Case cases[] = {
      {"alice", "王五 (PM)", true}, {"ALICE", "王五 (PM)", true},
      {" alice", "", false},  // callers pass cleaned text; nothing is trimmed here
      {"", "nobody", true},         {"zed", "", true},
      {"bob", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.login);
    auto [name, found] = lookupName(c.login);
    EXPECT_EQ(found, c.found);
    EXPECT_EQ(name, c.name);
  }
  // A later roster replaces the earlier one whole.
  replaceRoster({{"bob", "鲍勃"}});
  EXPECT_FALSE(lookupName("alice").second);
  EXPECT_EQ(lookupName("bob").first, "鲍勃");
}

TEST_F(People, LookupMisses) {
  EXPECT_FALSE(isLookupMiss("ghost-login"));
  // A miss is recorded per login, as resolveUnknown does for a login GitLab cannot name.
  addLookupMiss("ghost-login");
  EXPECT_TRUE(isLookupMiss("ghost-login"));
  // Replacing the roster leaves the miss set alone.
  replaceRoster({{"x", "y"}});
  EXPECT_TRUE(isLookupMiss("ghost-login"));
}

TEST_F(People, ReadersSeeWholeRosters) {
  const std::map<std::string, std::string> a = {{"ann", "安"}, {"ben", "本"}};
  const std::map<std::string, std::string> b = {{"ann", "安娜"}, {"ben", "本杰"}};
  replaceRoster(a);
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::vector<std::thread> readers;
  // Four readers ask for the same name while the main thread swaps rosters 2000 times. Any other
  // answer, such as the bare input, means a reader saw a roster that was half replaced or empty.
  for (int r = 0; r < 4; r++) {
    readers.emplace_back([&] {
      while (!stop) {
        std::string n = displayName("Ann");
        if (n != "安" && n != "安娜") bad++;
      }
    });
  }
  for (int i = 0; i < 2000; i++) replaceRoster(i % 2 ? a : b);
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(bad, 0);
}

TEST_F(People, RankContributors) {
  // Ranking is by commits descending, ties by name ascending, so c leads and a comes before b.
  auto got = rankContributors({{"b", 2}, {"a", 2}, {"c", 5}});
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].Name, "c");
  EXPECT_EQ(got[0].Commits, 5);
  EXPECT_EQ(got[1].Name, "a");
  EXPECT_EQ(got[2].Name, "b");
  EXPECT_TRUE(rankContributors({}).empty());
  EXPECT_EQ(encodeJSON(toJSON(got[0])), R"({"name":"c","commits":5})");
}

TEST_F(People, Byline) {
  struct Case {
    std::string author;
    std::map<std::string, int> authors;
    std::string want;
  };
  // An author alone is only trimmed, and no author puts the top contributor first. At most two
  // ranked contributors are listed, with 等 added when more exist. On the 3-3 tie, 丙 (U+4E19) ranks
  // before 乙 (U+4E59).
  const Case cases[] = {
      {"", {}, ""},
      {" 甲 ", {}, "甲"},
      {"", {{"乙", 5}, {"丙", 2}}, "乙（提交人）"},
      {"甲", {{"甲", 1}}, "甲（本人提交）"},
      {" 甲\u3000", {{"甲", 4}}, "甲（本人提交）"},
      {"甲", {{"乙", 1}}, "甲（乙 提交）"},
      {"甲", {{"甲", 2}, {"乙", 1}}, "甲（甲、乙 提交）"},
      {"甲", {{"乙", 3}, {"丙", 3}, {"丁", 1}}, "甲（丙、乙等 提交）"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(byline(c.author, rankContributors(c.authors)), c.want);
  }
  // byline writes the contributors in the order it is given.
  EXPECT_EQ(byline("甲", {{"乙", 3}, {"丙", 3}, {"丁", 1}}), "甲（乙、丙等 提交）");
}

TEST_F(People, SeedRosterShape) {
  // The checks below require thirteen lowercase-ASCII logins, at least one with a hyphen, mapping
  // to already clean non-ASCII names, with at least one name shared by two logins.
  const auto& seed = seedRoster();
  EXPECT_EQ(seed.size(), 13u);
  std::set<std::string> names;
  bool hyphen = false;
  for (const auto& [login, name] : seed) {
    SCOPED_TRACE(login);
    EXPECT_FALSE(login.empty());
    for (char ch : login) EXPECT_TRUE((ch >= 'a' && ch <= 'z') || ch == '-');
    hyphen = hyphen || login.find('-') != std::string::npos;
    EXPECT_FALSE(isASCII(name));
    EXPECT_EQ(cleanAuthor(name), name);
    names.insert(name);
  }
  EXPECT_TRUE(hyphen);
  EXPECT_LT(names.size(), seed.size());  // one person under two logins
}

TEST_F(People, SeedOnlyAnEmptyTable) {
  {
    TempStore db;
    ASSERT_TRUE(db.store);
    // An empty table is seeded with source seed and the roster is loaded, so the capitalised login
    // resolves.
    seedPeople(db.store.get());
    auto src = db.sources();
    EXPECT_EQ(src.size(), seedRoster().size());
    for (const auto& [login, s] : src) EXPECT_EQ(s, "seed") << login;
    auto [login, name] = *seedRoster().begin();
    std::string upper = login;
    upper[0] = static_cast<char>(upper[0] - 'a' + 'A');
    EXPECT_EQ(displayName(upper), name);
    // A second start writes no seed rows: a row changed since keeps its source.
    db.store->PutPeople({{login, "别名"}}, "gitlab");
    db.store->PutPeople({{"newcomer", "新人"}}, "override");
    // The table is no longer empty, so nothing is rewritten: the gitlab row keeps its source and
    // the newcomer stays.
    seedPeople(db.store.get());
    EXPECT_EQ(db.sources()[login], "gitlab");
    EXPECT_EQ(displayName(login), "别名");
    EXPECT_EQ(db.sources().size(), seedRoster().size() + 1);
  }
  {
    TempStore db;
    ASSERT_TRUE(db.store);
    db.store->PutPeople({{"only", "唯一"}}, "gitlab");
    // Any existing row blocks seeding, so afterwards no seed login is known.
    seedPeople(db.store.get());
    EXPECT_EQ(db.sources(), (std::map<std::string, std::string>{{"only", "gitlab"}}));
    EXPECT_EQ(displayName("only"), "唯一");
    EXPECT_FALSE(lookupName(seedRoster().begin()->first).second);
  }
  replaceRoster({{"x", "y"}});
  seedPeople(nullptr);  // no store: nothing happens
  EXPECT_TRUE(lookupName("x").second);
}

TEST_F(People, OverrideWinsThroughLoadRoster) {
  TempStore db;
  ASSERT_TRUE(db.store);
  // The override row is written first, yet still beats the later gitlab name for the same login.
  db.store->PutPeople({{"zhaolei", "赵磊磊"}}, "override");
  db.store->PutPeople({{"zhaolei", "赵磊"}, {"sunmei", "孙梅"}}, "gitlab");
  loadRoster(db.store.get());
  EXPECT_EQ(displayName("ZhaoLei"), "赵磊磊");
  EXPECT_EQ(displayName("sunmei"), "孙梅");
  loadRoster(nullptr);  // rows cannot be read: an empty roster
  EXPECT_EQ(displayName("ZhaoLei"), "ZhaoLei");
}

TEST_F(People, WithoutGitLab) {
  TempStore db;
  ASSERT_TRUE(db.store);
  db.store->PutPeople({{"songkai", "宋凯"}}, "seed");
  // A null client and one with an empty config both mean no GitLab: 0 is returned and the roster
  // is reloaded from the store.
  GitLab unconfigured(GLConfig{"", "", "", ""});
  for (GitLab* gl : {static_cast<GitLab*>(nullptr), &unconfigured}) {
    replaceRoster({});
    auto n = refreshPeople(db.store.get(), gl, Context::Background());
    ASSERT_TRUE(n.has_value());
    EXPECT_EQ(*n, 0);
    EXPECT_EQ(displayName("songkai"), "宋凯");
    EXPECT_EQ(resolveUnknown(db.store.get(), gl, Context::Background(), {"someone"}), 0);
  }
  // No store: nothing is read or replaced.
  replaceRoster({{"kept", "留"}});
  auto n = refreshPeople(nullptr, &unconfigured, Context::Background());
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(*n, 0);
  EXPECT_TRUE(lookupName("kept").second);
}

TEST_F(People, RefreshFromMembers) {
  GitLabDouble gl;
  // Two member lists are served, and logins from both reach the roster.
  gl.SetMembers({{"he-jiawei", "何家伟 (Dev)"}, {"fengjie", "冯杰"}, {"echo", "Echo"}}, {{"xu-haoran", "徐浩然"}});
  ASSERT_TRUE(gl.Start().ok());
  GitLab client(GLConfig{gl.URL(), "RDQ-Demo/skills", "T", "main"});
  TempStore db;
  ASSERT_TRUE(db.store);
  db.store->PutPeople({{"fengjie", "冯老师"}}, "override");
  auto n = refreshPeople(db.store.get(), &client, Context::Background());
  ASSERT_TRUE(n.has_value()) << n.error().msg;
  // fengjie is kept out by the override; echo only repeats the login.
  EXPECT_EQ(*n, 2);
  // The stored name is cleaned on display, so (Dev) is dropped.
  EXPECT_EQ(displayName("he-jiawei"), "何家伟");
  EXPECT_EQ(displayName("xu-haoran"), "徐浩然");
  EXPECT_EQ(displayName("fengjie"), "冯老师");

  // A failed member fetch keeps the stored roster and reloads it.
  DoubleFault membersDown;
  membersDown.pattern = "members";
  membersDown.status = 500;
  gl.AddFault(membersDown);
  // The roster is emptied first, so the check below proves the failed refresh reloaded it from the
  // store.
  replaceRoster({});
  auto failed = refreshPeople(db.store.get(), &client, Context::Background());
  EXPECT_FALSE(failed.has_value());
  EXPECT_EQ(displayName("he-jiawei"), "何家伟");
}

TEST_F(People, ResolveUnknownLogins) {
  GitLabDouble gl;
  gl.AddUser({"alice", "Alice Wang (PM)"});
  gl.AddUser({"plain", "PLAIN"});
  ASSERT_TRUE(gl.Start().ok());
  GitLab client(GLConfig{gl.URL(), "RDQ-Demo/skills", "T", "main"});
  TempStore db;
  ASSERT_TRUE(db.store);
  db.store->PutPeople({{"known", "已知"}}, "seed");
  loadRoster(db.store.get());

  // Only alice gets a name, and her padded and repeated forms are asked once. The non-ASCII, empty
  // and known entries are never asked. plain's GitLab name only repeats the login, so it becomes a
  // miss.
  int n = resolveUnknown(db.store.get(), &client, Context::Background(),
                         {" Alice ", "张三", "KNOWN", "", "plain", "alice"});
  EXPECT_EQ(n, 1);
  EXPECT_EQ(displayName("alice"), "Alice Wang");
  EXPECT_EQ(db.sources()["alice"], "lookup");
  // Only the two unknown ASCII logins were asked, each once.
  EXPECT_EQ(gl.Count("users"), 2);
  EXPECT_TRUE(isLookupMiss("plain"));

  // A miss is not asked again; a failed lookup is asked again next time.
  gl.ResetCounters();
  DoubleFault lookupDown;
  lookupDown.pattern = "username=nobody";
  lookupDown.status = 500;
  // times = 1 makes only the next nobody lookup fail, so the second call below reaches the double.
  lookupDown.times = 1;
  gl.AddFault(lookupDown);
  EXPECT_EQ(resolveUnknown(db.store.get(), &client, Context::Background(), {"plain", "nobody"}), 0);
  EXPECT_EQ(gl.Count("users"), 1);
  EXPECT_FALSE(isLookupMiss("nobody"));
  EXPECT_EQ(resolveUnknown(db.store.get(), &client, Context::Background(), {"nobody"}), 0);
  EXPECT_EQ(gl.Count("users"), 2);
  EXPECT_TRUE(isLookupMiss("nobody"));  // GitLab knows no such user
}
