#include "abuse.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace std::chrono_literals;
using Clock = limiter::Clock;

namespace {

// A clock moved by hand; starts far from the zero time so nothing is "old" by accident.
struct TestClock {
  Clock::time_point t = Clock::time_point{} + 1000h;
  std::function<Clock::time_point()> fn() {
    return [this] { return t; };
  }
};

TEST(WaitMsg, SecondsAndMinutes) {
  struct Case {
    std::chrono::nanoseconds wait;
    const char* want;
  };
  const Case cases[] = {
      {0s, "刚提交过，1 秒后可以再提"},
      {200ms, "刚提交过，1 秒后可以再提"},
      {1500ms, "刚提交过，2 秒后可以再提"},
      {59500ms, "刚提交过，60 秒后可以再提"},
      {60s, "刚提交过，2 分钟后可以再提"},
      {119s, "刚提交过，2 分钟后可以再提"},
      {59min + 30s, "刚提交过，60 分钟后可以再提"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(waitMsg(c.wait), c.want);
  }
}

TEST(Limiter, StarGapRefusedWithOneSecondText) {
  TestClock clk;
  limiter l(clk.fn());
  EXPECT_TRUE(l.allowAction("u1", "star").allowed);
  clk.t += 300ms;
  auto v = l.allowAction("u1", "star");
  EXPECT_FALSE(v.allowed);
  EXPECT_EQ(v.wait, 200ms);
  EXPECT_EQ(waitMsg(v.wait), "刚提交过，1 秒后可以再提");
  clk.t += 200ms;
  EXPECT_TRUE(l.allowAction("u1", "star").allowed);
}

TEST(Limiter, SixthWishWaitsForFirstToAge) {
  TestClock clk;
  limiter l(clk.fn());
  auto first = clk.t;
  for (int i = 0; i < 5; i++) {  // accepted at +0, +20, +40, +60, +80 s
    SCOPED_TRACE(i);
    EXPECT_TRUE(l.allowAction("u", "wish").allowed);
    clk.t += 20s;
  }
  struct Case {
    std::chrono::seconds at;  // after the first wish
    std::chrono::nanoseconds wait;
    const char* text;
  };
  const Case cases[] = {
      {85s, 15s, "刚提交过，16 秒后可以再提"},  // gap and limit both fail: the gap's wait
      {100s, 1h - 100s, "刚提交过，59 分钟后可以再提"},
      {1h - 60s, 60s, "刚提交过，2 分钟后可以再提"},
      {1h - 1s, 1s, "刚提交过，2 秒后可以再提"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    clk.t = first + c.at;
    auto v = l.allowAction("u", "wish");
    EXPECT_FALSE(v.allowed);
    EXPECT_EQ(v.wait, c.wait);
    EXPECT_EQ(waitMsg(v.wait), c.text);
  }
  clk.t = first + 1h;  // the first is exactly one window old and no longer counts
  EXPECT_TRUE(l.allowAction("u", "wish").allowed);
}

TEST(Limiter, RefusalIsNotRecorded) {
  TestClock clk;
  limiter l(clk.fn());
  ASSERT_TRUE(l.allowAction("u", "vote").allowed);
  clk.t += 1s;
  auto v1 = l.allowAction("u", "vote");
  EXPECT_FALSE(v1.allowed);
  EXPECT_EQ(v1.wait, 1s);
  clk.t += 500ms;
  auto v2 = l.allowAction("u", "vote");
  EXPECT_FALSE(v2.allowed);
  EXPECT_EQ(v2.wait, 500ms);  // the refused try did not restart the gap
  clk.t += 500ms;
  EXPECT_TRUE(l.allowAction("u", "vote").allowed);
}

TEST(Limiter, KeysAreIndependent) {
  TestClock clk;
  limiter l(clk.fn());
  EXPECT_TRUE(l.allowAction("u", "star").allowed);
  EXPECT_TRUE(l.allowAction("u", "vote").allowed);
  EXPECT_TRUE(l.allowAction("v", "star").allowed);
  EXPECT_FALSE(l.allowAction("u", "star").allowed);
}

TEST(Limiter, GapIsReportedBeforeLimit) {
  TestClock clk;
  limiter l(clk.fn());
  for (int i = 0; i < 3; i++) {
    ASSERT_TRUE(l.allow("k", 1s, 3, 1h).allowed);
    clk.t += 1s;
  }
  clk.t -= 500ms;  // 0.5 s after the third: fails both rules
  auto v = l.allow("k", 1s, 3, 1h);
  EXPECT_FALSE(v.allowed);
  EXPECT_EQ(v.wait, 500ms);
}

TEST(Limiter, WindowIsStrict) {
  TestClock clk;
  limiter l(clk.fn());
  ASSERT_TRUE(l.allow("k", 0s, 1, 10s).allowed);
  clk.t += 10s - 1ns;
  EXPECT_FALSE(l.allow("k", 0s, 1, 10s).allowed);
  clk.t += 1ns;  // exactly one window later the old time no longer counts
  EXPECT_TRUE(l.allow("k", 0s, 1, 10s).allowed);
}

TEST(Limiter, StarLimitOfTwoHundredPerHour) {
  TestClock clk;
  limiter l(clk.fn());
  for (int i = 0; i < 200; i++) {
    ASSERT_TRUE(l.allowAction("u", "star").allowed) << i;
    clk.t += 1s;
  }
  auto v = l.allowAction("u", "star");
  EXPECT_FALSE(v.allowed);
  EXPECT_EQ(v.wait, 1h - 200s);
}

TEST(Limiter, SweepDropsQuietKeys) {
  TestClock clk;
  limiter l(clk.fn());
  ASSERT_TRUE(l.allowAction("quiet", "wish").allowed);
  ASSERT_TRUE(l.allowAction("busy", "wish").allowed);
  EXPECT_EQ(l.keyCountForTest(), 2u);
  clk.t += 2h + 1s;
  // A call for another key sweeps (more than 10 min since the last sweep);
  // both old keys are quiet and go, the new one stays.
  ASSERT_TRUE(l.allowAction("fresh", "vote").allowed);
  EXPECT_EQ(l.keyCountForTest(), 1u);
  // The quiet visitor starts from an empty history.
  for (int i = 0; i < 5; i++) {
    ASSERT_TRUE(l.allowAction("quiet", "wish").allowed);
    clk.t += 20s;
  }
}

TEST(Limiter, SweepRunsAtMostEveryTenMinutes) {
  TestClock clk;
  limiter l(clk.fn());
  auto t0 = clk.t;
  ASSERT_TRUE(l.allow("a", 0s, 5, 1min).allowed);  // the first call sweeps
  clk.t = t0 + 2h - 1min;
  ASSERT_TRUE(l.allow("b", 0s, 5, 1min).allowed);  // sweeps; "a" is not quiet long enough
  EXPECT_EQ(l.keyCountForTest(), 2u);
  clk.t = t0 + 2h + 1min;
  ASSERT_TRUE(l.allow("c", 0s, 5, 1min).allowed);  // no sweep due: "a" stays although quiet
  EXPECT_EQ(l.keyCountForTest(), 3u);
  clk.t = t0 + 2h - 1min + 10min;
  ASSERT_TRUE(l.allow("d", 0s, 5, 1min).allowed);  // sweep due again: "a" goes
  EXPECT_EQ(l.keyCountForTest(), 3u);
}

TEST(CooldownRules, Table) {
  struct Case {
    const char* action;
    std::chrono::milliseconds gap;
    int limit;
  };
  const Case cases[] = {{"wish", 20s, 5}, {"vote", 2s, 40},    {"star", 500ms, 200},
                        {"ask", 2s, 60},  {"explain", 3s, 40}, {"advise", 8s, 20}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.action);
    const auto& r = cooldownRule(c.action);
    EXPECT_EQ(r.gap, c.gap);
    EXPECT_EQ(r.limit, c.limit);
    EXPECT_EQ(r.window, std::chrono::milliseconds(1h));
  }
}

TEST(Similar, Scores) {
  struct Case {
    const char* a;
    const char* b;
    double want;
  };
  const Case cases[] = {
      {"PDF 转 Word", "pdf转word", 1.0},
      {"ＡＢ", "ａｂ", 1.0},  // full-width letters lower-case too
      {"abc", "abd", 0.5},    // {ab,bc} vs {ab,bd}
      {"", "abc", 0.0},
      {" \t ", "abc", 0.0},
      {"a", "a", 1.0},  // one character is its own set
      {"a", "ab", 0.0},
      {"abcdef", "uvwxyz", 0.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " / " + c.b);
    EXPECT_DOUBLE_EQ(similar(c.a, c.b), c.want);
  }
}

TEST(Similar, InvalidUTF8DoesNotBreak) {
  std::string bad = "\xff\xfe 转换";
  EXPECT_GE(similar(bad, bad), 0.99);
  EXPECT_EQ(similar("\xff", ""), 0.0);
}

TEST(SourceLine, Pieces) {
  struct Case {
    Source s;
    const char* want;
  };
  const Case cases[] = {
      {{"", "", "abcdef0123456789"}, "标识 abcdef01"},
      {{"张三", "192.0.2.7", ""}, "署名 张三 · IP 192.0.2.7"},
      {{"张三", "192.0.2.7", "ab12cd34ef56ab12cd34ef56ab12cd34"}, "署名 张三 · IP 192.0.2.7 · 标识 ab12cd34"},
      {{"", "", "abc"}, "标识 abc"},
      {{"", "", ""}, ""},
      {{"", "::1", ""}, "IP ::1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(c.s.line(), c.want);
  }
}

}  // namespace
