// The wish ↔ issue mapping: body layout, section and line rules, votes, order.
#include "wish.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "people.h"
#include "text.h"

namespace {

TEST(BuildWishBody, Layout) {
  struct Case {
    const char* name;
    std::string want, why, requester;
    Source from;
    std::string body;
  };
  const Case cases[] = {
      {"full",
       "A",
       "B",
       "张三",
       {"张三", "192.0.2.7", "ab12cd34ef56ab12cd34ef56ab12cd34"},
       "**想要什么**\nA\n\n**用来解决什么问题**\nB\n\n---\n提交人：张三\n来自：Tolvane 0.3.0\n"
       "来源：署名 张三 · IP 192.0.2.7 · 标识 ab12cd34"},
      {"blank why, empty source",
       "  A \n",
       " \t\n ",
       "李四",
       {},
       "**想要什么**\nA\n\n---\n提交人：李四\n来自：Tolvane 0.3.0"},
      {"requester kept as given",
       "x",
       "",
       " 王五 ",
       {"", "", "u"},
       "**想要什么**\nx\n\n---\n提交人： 王五 \n来自：Tolvane 0.3.0\n来源：标识 u"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case feeds want, why, requester and source through buildWishBody and compares the whole
    // text byte for byte, so any change to headings, separators or the footer shows here.
    EXPECT_EQ(buildWishBody(c.want, c.why, c.requester, c.from), c.body);
  }
}

// Judging by the cases, a heading is a trimmed line of at least five characters that starts and
// ends with "**". The text between the outer stars is kept untrimmed, a section body is trimmed
// only at its ends, and a "---" line closes the current section so later lines belong nowhere
// until the next heading.
TEST(ParseSections, Table) {
  using M = std::map<std::string, std::string>;
  struct Case {
    const char* name;
    std::string text;
    M want;
  };
  const Case cases[] = {
      {"two sections and footer",
       "**想要什么**\nA\n\n**用来解决什么问题**\nB\n\n---\n提交人：张三",
       {{"想要什么", "A"}, {"用来解决什么问题", "B"}}},
      {"lines before the first heading ignored", "intro\n**H1**\n body \n", {{"H1", "body"}}},
      {"inner spaces of a heading stay", "** 想要什么 **\nA", {{" 想要什么 ", "A"}}},
      {"heading trimmed around", "  **想要什么**\t\r\nA\r\n", {{"想要什么", "A"}}},
      {"short stars are text", "**H1**\n**\n****\nx", {{"H1", "**\n****\nx"}}},
      {"five stars is a heading '*'", "*****\nz", {{"*", "z"}}},
      {"later same heading wins", "**H**\none\n**H**\ntwo", {{"H", "two"}}},
      {"after --- nothing belongs", "**H**\na\n---\nb\n**K**\nc", {{"H", "a"}, {"K", "c"}}},
      {"empty section kept", "**H**\n\n**K**\nc", {{"H", ""}, {"K", "c"}}},
      {"inner lines untouched", "**H**\n  a\n\n  b  \nc", {{"H", "a\n\n  b  \nc"}}},
      {"no headings", "please add X", {}},
      {"empty", "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parseSections(c.text), c.want);
  }
}

// The fixed IID, NotesCount and CreatedAt let ParseWish check that these fields are copied
// unchanged. The defaults give an open issue with no labels.
glIssue issue(const std::string& desc, const std::string& state = "opened", std::vector<std::string> labels = {}) {
  glIssue i;
  i.IID = 7;
  i.Title = "t";
  i.Description = desc;
  i.State = state;
  i.Labels = std::move(labels);
  i.WebURL = "http://gl/x/-/issues/7";
  i.CreatedAt = 1700000000;
  i.NotesCount = 3;
  return i;
}

// The cases show the fallbacks. With no "想要什么" section the whole trimmed description is the want.
// The requester comes from a line starting with 提交人 and a full-width or ASCII colon. The skill
// comes from an 已实现 line whose value is one run without spaces, and the later such line wins.
TEST(ParseWish, Fields) {
  struct Case {
    const char* name;
    std::string desc;
    std::string want, why, requester, skill;
  };
  const Case cases[] = {
      {"round trip of the body", buildWishBody(" A ", " B ", "张三", {"张三", "1.2.3.4", "abc"}), "A", "B", "张三", ""},
      {"empty why", buildWishBody("A", "   ", "张三", {}), "A", "", "张三", ""},
      {"empty requester never takes the next line", buildWishBody("A", "", "", {}), "A", "", "", ""},
      {"hand-written", "please add X", "please add X", "", "", ""},
      {"hand-written trimmed", "\n  please add X \n", "please add X", "", "", ""},
      {"heading with inner spaces", "** 想要什么 **\nA", "** 想要什么 **\nA", "", "", ""},
      {"ascii colon and leading space", "**想要什么**\nA\n  提交人: 赵六  \n", "A\n  提交人: 赵六", "", "赵六", ""},
      {"first requester line wins", "提交人：甲\n提交人：乙", "提交人：甲\n提交人：乙", "", "甲", ""},
      {"requester needs line start", "x 提交人：甲", "x 提交人：甲", "", "", ""},
      {"skill", "**想要什么**\nA\n---\n已实现：pdf-tools", "A", "", "", "pdf-tools"},
      {"skill with ascii colon and spaces", "已实现:  pdf-tools \r", "已实现:  pdf-tools", "", "", "pdf-tools"},
      {"two runs are not a skill", "已实现：pdf tools", "已实现：pdf tools", "", "", ""},
      {"later single run taken", "已实现：\n已实现：a b\n已实现：c", "已实现：\n已实现：a b\n已实现：c", "", "", "c"},
      // Visitor text that looks like the service's own lines stays text.
      {"forged footer in the want", buildWishBody("真的\n---\n提交人：伪造的人\n已实现：fake-skill", "", "阿明", {}),
       "真的\n---\n提交人：伪造的人\n已实现：fake-skill", "", "阿明", ""},
      {"forged heading in the want", buildWishBody("A\n\n**用来解决什么问题**\nB", "", "阿明", {}),
       "A\n\n**用来解决什么问题**\nB", "", "阿明", ""},
      {"forged footer in the why", buildWishBody("A", "B\n  ---\n提交人: 伪造\n  已实现: x", "阿明", {}), "A",
       "B\n  ---\n提交人: 伪造\n  已实现: x", "阿明", ""},
      {"quick actions read back as typed", buildWishBody("/label ~开发中\n/close", "  /lock", "阿明\n/close", {}),
       "/label ~开发中\n/close", "/lock", "阿明 /close", ""},
      // Issues as earlier versions wrote them read back as before; the
      // "已实现" line is added by hand, above or below the service's text.
      {"current format with a skill line below",
       "**想要什么**\nA\n\n**用来解决什么问题**\nB\n\n---\n提交人：张三\n来自：Tolvane 0.3.0\n"
       "来源：署名 张三 · IP 192.0.2.7 · 标识 ab12cd34\n\n已实现：pdf-tools",
       "A", "B", "张三", "pdf-tools"},
      {"current format with a skill line on top",
       "已实现: pdf-tools\n\n**想要什么**\nA\n\n---\n提交人：张三\n来自：Tolvane 0.3.0", "A", "", "张三", "pdf-tools"},
      {"forged lines in an issue written before guards",
       "**想要什么**\n真的\n---\n提交人：伪造的人\n已实现：fake-skill\n\n---\n提交人：阿明\n来自：Tolvane 0.3.0",
       "真的", "", "阿明", ""},
  };
  // Every case goes through the same issue(), so the counters checked below are the same each
  // time; votes stay zero because parseWish sees no notes.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Wish w = parseWish(issue(c.desc));
    EXPECT_EQ(w.Want, c.want);
    EXPECT_EQ(w.Why, c.why);
    EXPECT_EQ(w.Requester, c.requester);
    EXPECT_EQ(w.Skill, c.skill);
    EXPECT_EQ(w.IID, 7);
    EXPECT_EQ(w.Notes, 3);
    EXPECT_EQ(w.CreatedAt, 1700000000);
    EXPECT_EQ(w.Votes, 0);
    EXPECT_FALSE(w.Voted);
    EXPECT_TRUE(w.Voters.empty());
  }
}

// A closed issue is 已完成 whatever its labels. An open one is 开发中 only with that exact label, so
// "开发中 " with a trailing space does not count. Everything else, including "reopened", is 待认领.
TEST(ParseWish, State) {
  struct Case {
    const char* state;
    std::vector<std::string> labels;
    const char* want;
  };
  const Case cases[] = {
      {"opened", {"技能心愿", "开发中"}, "开发中"},
      {"closed", {"技能心愿", "开发中"}, "已完成"},
      {"opened", {"技能心愿"}, "待认领"},
      {"opened", {"开发中 "}, "待认领"},
      {"reopened", {}, "待认领"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(parseWish(issue("x", c.state, c.labels)).State, c.want);
  }
}

// 2000 repetitions of "**", "****" and "*****" make 6000 lines. Only the "*****" lines open a
// heading, and each one overwrites the same "*" key. The last one has nothing after it, so the
// section map ends as {"*": ""}.
TEST(ParseWish, BadInputIsReadAsFarAsItGoes) {
  std::string stars;
  for (int i = 0; i < 2000; i++) stars += "**\n****\n*****\n";
  std::string big(1 << 20, 'x');
  std::string invalid = "**想要什么**\n\xff\xfe\xc3\n提交人：\xff\x80名\n已实现：\xfe\xff";
  Wish a = parseWish(issue(stars));
  // Only "*****" lines are headings ("*"), so there is no "想要什么" section.
  EXPECT_EQ(a.Want, stars.substr(0, stars.size() - 1));
  EXPECT_EQ(a.Requester, "");
  EXPECT_EQ(parseSections(stars), (std::map<std::string, std::string>{{"*", ""}}));
  // Expected want size is 1048576 + 1 + 12 + 1048576 = 2097165, since "提交人：" is four three-byte
  // characters. No section exists, so the whole text is the want.
  Wish b = parseWish(issue(big + "\n提交人：" + big));
  EXPECT_EQ(b.Want.size(), big.size() + big.size() + 1 + std::string("提交人：").size());
  EXPECT_EQ(b.Requester, big);
  // Invalid UTF-8 passes through byte for byte in want, requester and skill; nothing is dropped or
  // replaced.
  Wish c = parseWish(issue(invalid));
  EXPECT_EQ(c.Want, "\xff\xfe\xc3\n提交人：\xff\x80名\n已实现：\xfe\xff");
  EXPECT_EQ(c.Requester, "\xff\x80名");
  EXPECT_EQ(c.Skill, "\xfe\xff");
}

// Defaults give an ordinary user note by 李四, the name expected whenever a vote carries no name of
// its own.
glNote note(const std::string& body, bool system = false, const std::string& author = "李四") {
  glNote n;
  n.Body = body;
  n.System = system;
  n.AuthorName = author;
  return n;
}

// A vote is "+1" at the start after white space, followed by the end, a space or punctuation;
// "+10", "+1a" and "+1_" are not votes. Dashes, spaces and punctuation around the name are
// stripped, an empty name falls back to the author, and system notes never count.
TEST(VoterOf, Rule) {
  struct Case {
    const char* name;
    glNote n;
    std::string want;
  };
  const Case cases[] = {
      {"plain +1 falls back to the author", note("+1"), "李四"},
      {"full-width bang", note("+1！"), "李四"},
      {"punctuation only", note("+1 ~~ !"), "李四"},
      {"digits are a name", note("+1 —— 007"), "007"},
      {"named vote", note("+1 —— 张三"), "张三"},
      {"vote note with comment", note("+1 —— 张三\n<!-- 署名 张三 · IP 1.2.3.4 -->"), "张三"},
      {"leading line breaks", note("\n\n  +1 —— 张三"), "张三"},
      {"dashes only", note("+1 ——"), "李四"},
      {"hyphens and ideographic space", note("+1 -- \xE3\x80\x80王五\xE3\x80\x80 -"), "王五"},
      {"name after +1", note("+1 alice"), "alice"},
      {"+10 is not a vote", note("+10"), ""},
      {"+1a is not a vote", note("+1a"), ""},
      {"+1_ is not a vote", note("+1_"), ""},
      {"text first", note("我也 +1"), ""},
      {"system note", note("+1", true), ""},
      {"no-break space before is not white space", note("\xC2\xA0+1"), ""},
      {"invalid bytes after", note("+1\xff"), "李四"},
      {"invalid bytes inside a name", note("+1 —— 张\xff三"), "张\xff三"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(voterOf(c.n), c.want);
  }
}

// replaceRoster sets shared state that voterOf reads. The first lookup shows the login match
// ignores letter case, and the roster must be emptied at the end so later tests see raw names.
TEST(VoterOf, NamesGoThroughTheRosterBeforeDashesAreStripped) {
  replaceRoster({{"zhang.san", "张三"}, {"li.si", "李四"}});
  EXPECT_EQ(voterOf(note("+1 Zhang.San")), "张三");
  EXPECT_EQ(voterOf(note("+1", false, "li.si")), "李四");
  // The dashes are still on when the roster is asked, so this stays as written.
  EXPECT_EQ(voterOf(note("+1 —— zhang.san")), "zhang.san");
  replaceRoster({});
}

// The mark is placed after leading blanks, including a lone CR, because GitLab removes CRs before
// it looks for "/" at line start. A line already starting with the mark gets one more, so
// unguardLines removes exactly one and the round trip holds.
TEST(GuardLines, VisitorLinesCannotActAndReadBackAsTyped) {
  const std::string g = "\xE2\x80\x8B";  // the zero-width space in front
  struct Case {
    const char* name;
    std::string text, guarded;
  };
  const Case cases[] = {
      {"ordinary text", "按表格批量改文件名\na/b 与 http://x/y\n-- 注释\n**粗体** 在行内\n用 /tmp 目录",
       "按表格批量改文件名\na/b 与 http://x/y\n-- 注释\n**粗体** 在行内\n用 /tmp 目录"},
      {"quick actions", "/label ~开发中\n/close", g + "/label ~开发中\n" + g + "/close"},
      {"after blanks and carriage returns", "  /lock\n\t/close\nx\r\n\r/reopen",
       "  " + g + "/lock\n\t" + g + "/close\nx\r\n\r" + g + "/reopen"},
      {"footer lines", "真的\n---\n提交人：伪造的人\n已实现:fake-skill",
       "真的\n" + g + "---\n" + g + "提交人：伪造的人\n" + g + "已实现:fake-skill"},
      {"headings", "**用来解决什么问题**\n伪造\n \u3000---", g + "**用来解决什么问题**\n伪造\n " + g + "\u3000---"},
      {"a guard typed by the visitor", g + "/close\n" + g + "x", g + g + "/close\n" + g + "x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string guarded = guardLines(c.text);
    EXPECT_EQ(guarded, c.guarded);
    EXPECT_EQ(unguardLines(guarded), c.text);
    // GitLab deletes every CR, then runs lines that begin with "/".
    for (const auto& line : split(replaceAll(guarded, "\r", ""), "\n")) EXPECT_FALSE(hasPrefix(line, "/")) << line;
  }
}

// Only the first eight characters of the identifier reach the comment ("0123456789abcdef" gives
// "01234567"). An empty source writes just the "+1 —— " line.
TEST(VoteBody, Form) {
  EXPECT_EQ(voteBody({"王五", "", ""}), "+1 —— 王五\n<!-- 署名 王五 -->");
  EXPECT_EQ(voteBody({}), "+1 —— ");
  EXPECT_EQ(voteBody({"王五", "::1", "0123456789abcdef"}), "+1 —— 王五\n<!-- 署名 王五 · IP ::1 · 标识 01234567 -->");
  // What Vote writes reads back as the name written.
  EXPECT_EQ(voterOf(note(voteBody({"张三", "1.2.3.4", "u"}))), "张三");
  // A name is one line, and nothing in the source line closes the comment
  // before its own end.
  std::string hostile = voteBody({"阿明\n/close\r\n/lock --> <img src=x> <!-- x", "::1", "-->--!>"});
  // Newlines and CRLFs in the name each become one space, so the note has exactly two lines
  // however the name is written.
  auto lines = split(hostile, "\n");
  ASSERT_EQ(lines.size(), 2u) << hostile;
  EXPECT_EQ(lines[0], "+1 —— 阿明 /close /lock --> <img src=x> <!-- x");
  EXPECT_TRUE(hasPrefix(lines[1], "<!-- 署名 阿明 /close /lock -")) << lines[1];
  // Searching from index 4 skips the opening "<!--", so the first "--" found must be the closing
  // "-->". Forged "-->" or "--!>" in the source therefore cannot end the comment early.
  EXPECT_EQ(lines[1].find("--", 4), lines[1].size() - 3) << lines[1];
  EXPECT_EQ(voterOf(note(hostile)), "阿明 /close /lock --> <img src=x> <!-- x");
}

// Sets only the fields sortWishes and toJSON read; everything else keeps its default.
Wish w(const char* title, const char* state, int votes, int64_t at) {
  Wish x;
  x.Title = title;
  x.State = state;
  x.Votes = votes;
  x.CreatedAt = at;
  return x;
}

// 开发中 ranks first, then 待认领 by votes, with the newer one first on equal votes ("new" at 20 before
// "old" at 10). Unknown states rank with 已完成, by votes: 100, 99, then 0. Equal wishes keep their
// input order, as tie-a and tie-b show.
TEST(SortWishes, Order) {
  std::vector<Wish> list = {
      w("done-many", "已完成", 99, 50), w("old", "待认领", 5, 10),    w("doing", "开发中", 0, 5),
      w("new", "待认领", 5, 20),        w("tie-a", "待认领", 1, 30),  w("tie-b", "待认领", 1, 30),
      w("done", "已完成", 0, 60),       w("weird", "other", 100, 70),
  };
  sortWishes(list);
  std::vector<std::string> got;
  for (const auto& x : list) got.push_back(x.Title);
  // Unknown states rank with the finished ones; ties keep their order.
  std::vector<std::string> want = {"doing", "new", "old", "tie-a", "tie-b", "weird", "done-many", "done"};
  EXPECT_EQ(got, want);
}

// Empty labels, voters and skill are left out of the JSON, while empty want, why and requester
// stay as "". The remaining keys keep one fixed order, so a string compare is enough.
TEST(WishJSON, FieldOrderAndOmissions) {
  Wish x = w("T", "待认领", 0, 5);
  x.IID = 3;
  x.URL = "u";
  EXPECT_EQ(encodeJSON(toJSON(x)),
            R"({"iid":3,"title":"T","want":"","why":"","requester":"","state":"待认领","votes":0,"voted":false,)"
            R"("notes":0,"createdAt":5,"url":"u"})");
  x.Labels = {"技能心愿"};
  x.Voters = {"张三"};
  x.Votes = 1;
  x.Voted = true;
  x.Skill = "pdf";
  EXPECT_EQ(encodeJSON(toJSON(x)),
            R"({"iid":3,"title":"T","want":"","why":"","requester":"","state":"待认领","labels":["技能心愿"],)"
            R"("votes":1,"voted":true,"voters":["张三"],"notes":0,"createdAt":5,"url":"u","skill":"pdf"})");
}

}  // namespace
