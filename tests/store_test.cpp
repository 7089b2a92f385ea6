/*
 * Exercises Store against a fresh SQLite file inside a per-test TempDir. It covers opening and
 * reopening, per-user visit tracking, event logging and rankings, stars, people names with source
 * precedence, and the explain cache. Several tests drop the store and reopen the same path to show
 * that rows, order and clears survive on disk. One test holds an exclusive lock from a second raw
 * connection to check that a write waits for the lock instead of being dropped.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "store.h"
#include "testservice.h"
#include "text.h"

namespace {

// EXPECT rather than ASSERT, since ASSERT cannot be used in a function that returns a value; on
// failure the error text is attached to the expectation and nullptr is returned.
std::unique_ptr<Store> open(const TempDir& t, const std::string& name = "t.db") {
  auto s = OpenStore((t.path / name).string());
  EXPECT_TRUE(s.has_value()) << (s ? "" : s.error().msg);
  return s ? std::move(*s) : nullptr;
}

// Neither a nor b exists yet, so OpenStore has to create both directories; the inner scope
// destroys the first store before the same file is opened again.
TEST(Store, CreatesMissingDirectoryAndKeepsRowsOnReopen) {
  TempDir t;
  std::string path = (t.path / "a/b/t.db").string();
  {
    auto s = OpenStore(path);
    ASSERT_TRUE(s.has_value());
    (*s)->Touch("u1", "10.0.0.1");
    (*s)->SetName("u1", "张三");
  }
  auto s = OpenStore(path);
  ASSERT_TRUE(s.has_value());
  auto u = (*s)->FindUser("u1");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->Name, "张三");
  // One Touch gives one visit; the later SetName on the existing user adds none.
  EXPECT_EQ(u->Visits, 1);
}

TEST(Store, UnopenablePathGivesOwnershipHint) {
  TempDir t;
  // A directory where the database file should be cannot be opened, even by root.
  std::filesystem::create_directories(t.path / "db.db");
  std::string path = (t.path / "db.db").string();
  auto s = OpenStore(path);
  ASSERT_FALSE(s.has_value());
  // Only the start, which carries the exact path, and the closing chown command are pinned, so the
  // lines between them can change without breaking the test.
  EXPECT_TRUE(hasPrefix(s.error().msg, "写不了 " + path + " —— 数据目录的属主不对。\n")) << s.error().msg;
  EXPECT_TRUE(hasSuffix(s.error().msg, "chown -R 10001:10001 ./data"));
}

TEST(Store, TouchAndSetName) {
  TempDir t;
  auto s = open(t);
  s->Touch("u1", "10.0.0.1");
  // FirstSeen is kept from the first Touch so that a later Touch can be shown not to move it.
  auto first = s->FindUser("u1")->FirstSeen;
  s->Touch("u1", "10.0.0.1");
  auto u = s->FindUser("u1");
  EXPECT_EQ(u->Visits, 2);
  EXPECT_EQ(u->FirstSeen, first);
  // An empty IP overwrites the stored one rather than keeping 10.0.0.1.
  s->Touch("u1", "");
  EXPECT_EQ(s->FindUser("u1")->LastIP, "");
  // An empty user id is never stored, so FindUser("") finds nothing.
  s->Touch("", "10.0.0.9");
  EXPECT_FALSE(s->FindUser(""));

  // SetName on an unknown id creates the user with a single visit.
  s->SetName("new", "李四");
  EXPECT_EQ(s->FindUser("new")->Visits, 1);
  s->SetName("u1", "王五");
  // Three Touches came before this, the empty-IP one included, and SetName leaves that count at 3.
  EXPECT_EQ(s->FindUser("u1")->Visits, 3);
  EXPECT_EQ(s->FindUser("u1")->Name, "王五");
}

TEST(Store, NameAtIP) {
  TempDir t;
  auto s = open(t);
  s->Touch("a", "1.1.1.1");
  EXPECT_EQ(s->NameAtIP("1.1.1.1", "b"), "");  // only visitor there has no name
  s->SetName("a", "王五");
  EXPECT_EQ(s->NameAtIP("1.1.1.1", "b"), "王五");
  EXPECT_EQ(s->NameAtIP("1.1.1.1", "a"), "");  // never the asker's own name
  // An empty IP matches no visitor.
  EXPECT_EQ(s->NameAtIP("", "b"), "");
}

TEST(Store, UsersAndCounts) {
  TempDir t;
  auto s = open(t);
  // An empty table gives a result that tests false rather than an empty list.
  EXPECT_FALSE(s->Users(10));
  auto c = s->CountUsers();
  EXPECT_EQ(c.total + c.named + c.active, 0);
  s->Touch("a", "ip");
  s->SetName("b", "x");
  EXPECT_EQ(s->Users(10)->size(), 2u);
  c = s->CountUsers();
  EXPECT_EQ(c.total, 2);
  EXPECT_EQ(c.named, 1);
  // Both users count as active, so a user created only by SetName counts too.
  EXPECT_EQ(c.active, 2);
}

TEST(Store, EventsAndRankings) {
  TempDir t;
  auto s = open(t);
  // t/a/busy gets ten opens from one person, while t/a/liked gets three from three people; liked
  // still ranks first, so distinct people outrank the raw count.
  for (int i = 0; i < 10; i++) s->Log("one", "ip", "open", "t/a/busy");
  for (const char* u : {"u1", "u2", "u3"}) s->Log(u, "ip", "open", "t/a/liked");
  s->Log("u1", "ip", "visit", "");
  auto top = s->TopTargets("open", 0, 20);
  ASSERT_TRUE(top);
  ASSERT_EQ(top->size(), 2u);
  EXPECT_EQ((*top)[0].Target, "t/a/liked");
  EXPECT_EQ((*top)[0].People, 3);
  EXPECT_EQ((*top)[1].N, 10);
  EXPECT_FALSE(s->TopTargets("visit", 0, 20));  // empty targets never rank
  auto counts = s->CountEvents(0);
  ASSERT_TRUE(counts);
  EXPECT_EQ((*counts)["open"], 13);
  EXPECT_EQ((*counts)["visit"], 1);
  // A start time 100 seconds in the future excludes every event, which leaves the map empty but
  // present.
  auto later = s->CountEvents(Store::now() + 100);
  ASSERT_TRUE(later);
  EXPECT_TRUE(later->empty());
}

TEST(Store, Stars) {
  TempDir t;
  auto s = open(t);
  // With no stars, StarsOf tests false, but StarCounts is present and empty.
  EXPECT_FALSE(s->StarsOf("u"));
  ASSERT_TRUE(s->StarCounts());
  EXPECT_TRUE(s->StarCounts()->empty());
  s->ToggleStar("other", "t/c/x");
  auto [on, n] = s->ToggleStar("u", "t/c/x");
  EXPECT_TRUE(on);
  // The count covers every user on the target: other and u make 2.
  EXPECT_EQ(n, 2);
  EXPECT_EQ(*s->StarsOf("u"), std::vector<std::string>{"t/c/x"});
  auto [off, m] = s->ToggleStar("u", "t/c/x");
  EXPECT_FALSE(off);
  EXPECT_EQ(m, 1);
}

TEST(Store, StarsAndNamesComeBackAfterReopen) {
  TempDir t;
  {
    auto s = open(t);
    s->ToggleStar("u", "t/c/a");
    s->ToggleStar("u", "t/c/b");
    s->ToggleStar("u", "t/c/c");
    s->ToggleStar("u", "t/c/b");  // off again
    s->ToggleStar("v", "t/c/a");
    s->SetName("u", "张三");
    s->SetName("v", "李四");
    s->SetName("v", "");
    // The toggles leave c and a on, newest first; b was switched off again.
    EXPECT_EQ(*s->StarsOf("u"), (std::vector<std::string>{"t/c/c", "t/c/a"}));
  }
  auto s = open(t);
  // Newest first, as before the restart, even within one second.
  EXPECT_EQ(*s->StarsOf("u"), (std::vector<std::string>{"t/c/c", "t/c/a"}));
  // a is starred by u and v, c only by u.
  EXPECT_EQ(*s->StarTally(), (std::map<std::string, int>{{"t/c/a", 2}, {"t/c/c", 1}}));
  EXPECT_EQ(s->NameOf("u"), "张三");
  // Setting an empty name clears the earlier one instead of keeping it.
  EXPECT_EQ(s->NameOf("v"), "");
  // v already stars t/c/a, so this toggle removes it and leaves only u's star.
  auto [on, n] = s->ToggleStar("v", "t/c/a");
  EXPECT_FALSE(on);
  EXPECT_EQ(n, 1);
  // A closed store has nothing to say.
  s->Close();
  EXPECT_FALSE(s->StarTally());
  EXPECT_FALSE(s->StarsOf("u"));
  EXPECT_EQ(s->NameOf("u"), "");
}

TEST(Store, PeopleOverridePrecedence) {
  TempDir t;
  auto s = open(t);
  // The login is trimmed and lowercased, and the full-width parenthesised part is dropped from the
  // name; the return value counts the rows stored.
  EXPECT_EQ(s->PutPeople({{" Zhang.San ", "张三（研发）"}}, "gitlab"), 1);
  EXPECT_EQ((*s->People())["zhang.san"], "张三");
  EXPECT_EQ(s->PutPeople({{"alice", "Alice"}}, "gitlab"), 0);     // a name that only repeats the login
  EXPECT_EQ(s->PutPeople({{"zhang.san", "张三"}}, "gitlab"), 1);  // unchanged rows still count
  // An override row wins over every later seed, gitlab or lookup write, and those writes report 0.
  EXPECT_EQ(s->PutPeople({{"zhang.san", "手填"}}, "override"), 1);
  for (const char* src : {"seed", "gitlab", "lookup"}) {
    SCOPED_TRACE(src);
    EXPECT_EQ(s->PutPeople({{"zhang.san", "别的"}}, src), 0);
    EXPECT_EQ((*s->People())["zhang.san"], "手填");
  }
  // An override can still replace an earlier override.
  EXPECT_EQ(s->PutPeople({{"zhang.san", "再改"}}, "override"), 1);
  s->PutPeople({{"ab", "乙"}, {"a.b", "甲"}}, "seed");
  auto rows = s->PeopleRows();
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 3u);
  // Rows are ordered by login, and '.' sorts before 'b', so a.b comes ahead of ab, with zhang.san
  // last.
  EXPECT_EQ((*rows)[0].Login, "a.b");
  EXPECT_EQ((*rows)[1].Login, "ab");
  EXPECT_EQ((*rows)[2].Source, "override");
}

TEST(Store, ExplainCache) {
  TempDir t;
  auto s = open(t);
  s->PutExplain("k|h", "first", "m1", "{\"a\":1}");
  // A second put under the same key replaces the first row, so the count stays at 1 and the newer
  // JSON is returned.
  s->PutExplain("k|h", "second", "m2", "{\"a\":2}");
  EXPECT_EQ(*s->GetExplain("k|h"), "{\"a\":2}");
  EXPECT_EQ(s->CountExplains(), 1);
  s->DropExplain("k|h");
  EXPECT_FALSE(s->GetExplain("k|h"));
}

TEST(Store, OutsideTextIsDataNotSQL) {
  TempDir t;
  auto s = open(t);
  // The quote, the statement and the trailing comment must be stored verbatim; the users table
  // still existing with one row shows none of it ran.
  std::string evil = "x'); DROP TABLE users; --";
  s->Touch(evil, evil);
  s->Log(evil, evil, evil, evil);
  auto u = s->FindUser(evil);
  ASSERT_TRUE(u);
  EXPECT_EQ(u->LastIP, evil);
  EXPECT_EQ(s->CountUsers().total, 1);
}

TEST(Store, WaitsOutAnotherProcessHoldingTheLock) {
  TempDir t;
  std::string path = (t.path / "t.db").string();
  auto s = open(t);
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &other), SQLITE_OK);
  // The exclusive transaction blocks every writer on the file until the thread commits about 1.5 s
  // later.
  ASSERT_EQ(sqlite3_exec(other, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
  std::thread releaser([other] {
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr);
  });
  s->Touch("u", "ip");  // retried inside the busy timeout instead of being lost
  // Joined before sqlite3_close so that the thread has finished using the handle.
  releaser.join();
  sqlite3_close(other);
  ASSERT_TRUE(s->FindUser("u"));
}

}  // namespace
