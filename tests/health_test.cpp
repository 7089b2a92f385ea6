/*
 * Exercises checkHealth, which appends Issues to every Skill in a list it is given. Each test
 * builds skills with skillAt from a relative path, as a scan would place them, and may alter some
 * fields. It then runs checkHealth over the whole list and compares each skill's Issues with the
 * expected rule, level and message, in order. Single-skill rules, .agents copies, lower-case name
 * collisions and copy hash drift are tested separately, and the expected strings pin the exact
 * message text.
 */
#include "health.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "text.h"

namespace {

// Over 40 and under 1024 characters, so it raises no description finding, and cases that leave
// Description alone see only the rule under test.
const std::string kGoodDesc = "Turns meeting notes into a tidy summary with actions and owners.";

// A skill as the scan would place it at rel, named after its directory.
std::shared_ptr<Skill> skillAt(const std::string& rel) {
  auto s = std::make_shared<Skill>();
  // Depth is the number of path segments. "t/c/pdf-tool" gives 3, and "t/c/s/sub" gives 4 and so
  // IsSub. "." gives a single segment "." that serves as team, directory and name alike.
  std::vector<std::string> parts = split(rel, "/");
  s->Rel = rel;
  s->DirName = parts.back();
  s->Name = s->DirName;
  s->Team = parts.front();
  s->Depth = static_cast<int>(parts.size());
  s->IsSub = s->Depth > 3;
  // A copy is recognised only by its first segment, so ".agents/x/Bad_Copy" is a copy whose team
  // is ".agents".
  s->IsCopy = parts.front() == ".agents";
  // Category is the second segment only at depth 3 or more; "team/skill" gets the fixed fallback
  // label.
  s->Category = s->Depth >= 3 ? parts[1] : "(未分类)";
  s->Description = kGoodDesc;
  return s;
}

std::string repeat(const std::string& unit, int n) {
  std::string out;
  for (int i = 0; i < n; i++) out += unit;
  return out;
}

// Comparable form of an issue; the operator<< below lets gtest print both sides when EXPECT_EQ
// fails.
struct Finding {
  std::string rule, level, msg;
  bool operator==(const Finding& o) const { return rule == o.rule && level == o.level && msg == o.msg; }
};

std::ostream& operator<<(std::ostream& os, const Finding& f) {
  return os << "{" << f.rule << ", " << f.level << ", " << f.msg << "}";
}

// Keeps the order of Issues, so the tests check the order checkHealth appends in as well as the
// content.
std::vector<Finding> findings(const Skill& s) {
  std::vector<Finding> out;
  for (const auto& i : s.Issues) out.push_back({i.Rule, i.Level, i.Msg});
  return out;
}

}  // namespace

TEST(Health, SingleSkillRules) {
  struct Case {
    std::string name;
    std::string rel;
    std::function<void(Skill&)> change;
    std::vector<Finding> want;
  };
  // Shared tail of every name.format message; the expected messages show the name quoted with
  // escapes such as \", \\, \t and \n.
  const std::string fmt = " 不符合 [a-z0-9-]{1,64}，Pi 会拒绝加载";
  // Description length counts characters, not bytes, so 39 "文" warns and 1025 blocks just like
  // ASCII, with 40 and 1024 the inclusive bounds. Blank-only text is counted, not trimmed, and the
  // team comparison is case-sensitive.
  const Case cases[] = {
      {"clean", "t/c/pdf-tool", [](Skill&) {}, {}},
      {"upper case", "t/c/PDF-Tool", [](Skill&) {}, {{"name.format", "block", "name \"PDF-Tool\"" + fmt}}},
      {"underscore", "t/c/pdf_tool", [](Skill&) {}, {{"name.format", "block", "name \"pdf_tool\"" + fmt}}},
      {"64 characters", "t/c/" + repeat("a", 64), [](Skill&) {}, {}},
      {"65 characters",
       "t/c/" + repeat("a", 65),
       [](Skill&) {},
       {{"name.format", "block", "name \"" + repeat("a", 65) + "\"" + fmt}}},
      {"Chinese name", "t/c/文档助手", [](Skill&) {}, {{"name.format", "block", "name \"文档助手\"" + fmt}}},
      {"quoted and escaped",
       "t/c/q",
       [](Skill& s) { s.Name = "a\"b\\c\td"; },
       {{"name.format", "block", R"(name "a\"b\\c\td")" + fmt},
        {"name.mismatch", "warn", R"(name "a\"b\\c\td" 与目录名 "q" 不一致)"}}},
      {"trailing newline is not allowed",
       "t/c/x",
       [](Skill& s) { s.Name = "x\n"; },
       {{"name.format", "block", R"(name "x\n")" + fmt},
        {"name.mismatch", "warn", R"(name "x\n" 与目录名 "x" 不一致)"}}},
      {"mismatch",
       "t/c/pdf-tool",
       [](Skill& s) { s.Name = "pdf-tools"; },
       {{"name.mismatch", "warn", "name \"pdf-tools\" 与目录名 \"pdf-tool\" 不一致"}}},
      {"description missing",
       "t/c/d",
       [](Skill& s) { s.Description = ""; },
       {{"description.missing", "block", "缺少 description，模型无从判断何时触发"}}},
      {"description 39",
       "t/c/d",
       [](Skill& s) { s.Description = repeat("x", 39); },
       {{"description.tooShort", "warn", "description 仅 39 字符，不足以让模型判断触发时机"}}},
      {"description 40", "t/c/d", [](Skill& s) { s.Description = repeat("x", 40); }, {}},
      {"description 1024", "t/c/d", [](Skill& s) { s.Description = repeat("x", 1024); }, {}},
      {"description 1025",
       "t/c/d",
       [](Skill& s) { s.Description = repeat("x", 1025); },
       {{"description.tooLong", "block", "description 1025 字符，超过 Pi 的 1024 上限"}}},
      {"400 Chinese characters", "t/c/d", [](Skill& s) { s.Description = repeat("文", 400); }, {}},
      {"39 Chinese characters",
       "t/c/d",
       [](Skill& s) { s.Description = repeat("文", 39); },
       {{"description.tooShort", "warn", "description 仅 39 字符，不足以让模型判断触发时机"}}},
      {"1025 Chinese characters",
       "t/c/d",
       [](Skill& s) { s.Description = repeat("文", 1025); },
       {{"description.tooLong", "block", "description 1025 字符，超过 Pi 的 1024 上限"}}},
      {"blanks only are short, not missing",
       "t/c/d",
       [](Skill& s) { s.Description = "   \u3000"; },
       {{"description.tooShort", "warn", "description 仅 4 字符，不足以让模型判断触发时机"}}},
      {"declared team in other case",
       "team/c/d",
       [](Skill& s) { s.DeclaredTeam = "Team"; },
       {{"team.mismatch", "warn", "frontmatter 声明 team 为 \"Team\"，但位于 \"team\" 目录下"}}},
      {"declared team equal", "team/c/d", [](Skill& s) { s.DeclaredTeam = "team"; }, {}},
      {"depth 2",
       "team/skill",
       [](Skill&) {},
       {{"layout.depth", "warn", "目录层级为 2，约定是 3 层（团队/分类/技能）"}}},
      {"root skill",
       ".",
       [](Skill&) {},
       {{"name.format", "block", "name \".\"" + fmt},
        {"layout.depth", "warn", "目录层级为 1，约定是 3 层（团队/分类/技能）"}}},
      {"sub-skill has no depth issue", "t/c/s/sub", [](Skill&) {}, {}},
      {"all five in order",
       "t/bad",
       [](Skill& s) {
         // An issue already present before the check stays first. checkHealth then appends
         // name.format, name.mismatch, description, team and layout, in that order.
         s.Issues.push_back({"frontmatter.yaml", "block", "earlier"});
         s.Name = "Bad";
         s.Description = "";
         s.DeclaredTeam = "x";
       },
       {{"frontmatter.yaml", "block", "earlier"},
        {"name.format", "block", "name \"Bad\"" + fmt},
        {"name.mismatch", "warn", "name \"Bad\" 与目录名 \"bad\" 不一致"},
        {"description.missing", "block", "缺少 description，模型无从判断何时触发"},
        {"team.mismatch", "warn", "frontmatter 声明 team 为 \"x\"，但位于 \"t\" 目录下"},
        {"layout.depth", "warn", "目录层级为 2，约定是 3 层（团队/分类/技能）"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a fresh skill alone in its list, so no collision or copy rule can fire.
    auto s = skillAt(c.rel);
    c.change(*s);
    std::vector<std::shared_ptr<Skill>> list{s};
    // checkHealth writes into each skill's Issues in place through the shared pointers, so s is
    // read back afterwards.
    checkHealth(list);
    EXPECT_EQ(findings(*s), c.want);
  }
}

TEST(Health, CopiesSkipNameRules) {
  // This copy breaks the name, description and team rules yet gets only copy.orphan. The depth-2
  // copy gets no layout.depth either. Neither has a main skill with the same name.
  auto copy = skillAt(".agents/x/Bad_Copy");
  copy->Description = "";
  copy->DeclaredTeam = "other";
  auto shallow = skillAt(".agents/lonely");
  std::vector<std::shared_ptr<Skill>> list{copy, shallow};
  checkHealth(list);
  const Finding orphan{"copy.orphan", "warn", "仓库自带副本在主目录中没有对应技能"};
  EXPECT_EQ(findings(*copy), std::vector<Finding>{orphan});
  EXPECT_EQ(findings(*shallow), std::vector<Finding>{orphan});
}

TEST(Health, Collisions) {
  struct Case {
    std::string name;
    std::vector<std::string> rels;  // sorted; names are the directory names
    std::vector<std::vector<std::string>> wantRules;
    std::string wantMsg;  // of every collision issue
  };
  // The name in the message is lower-cased with Unicode rules, so "ÄRGER" becomes "ärger". A copy
  // that shares a main skill's name does not count as a collision.
  const Case cases[] = {
      {"letter case",
       {"a/b/Foo", "c/d/foo"},
       {{"name.format", "name.collision"}, {"name.collision"}},
       "小写后与其它技能同名 \"foo\"，在 macOS/Windows 上会互相覆盖：a/b/Foo · c/d/foo"},
      {"three members",
       {"a/b/pdf", "a/c/pdf", "z/y/PDF"},
       {{"name.collision"}, {"name.collision"}, {"name.format", "name.collision"}},
       "小写后与其它技能同名 \"pdf\"，在 macOS/Windows 上会互相覆盖：a/b/pdf · a/c/pdf · z/y/PDF"},
      {"Unicode lower-casing",
       {"a/b/ÄRGER", "a/c/ärger"},
       {{"name.format", "name.collision"}, {"name.format", "name.collision"}},
       "小写后与其它技能同名 \"ärger\"，在 macOS/Windows 上会互相覆盖：a/b/ÄRGER · a/c/ärger"},
      {"copies do not collide", {".agents/s/foo", "a/b/foo"}, {{}, {}}, ""},
      {"distinct names", {"a/b/foo", "a/b/foo-2"}, {{}, {}}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::shared_ptr<Skill>> list;
    for (const auto& rel : c.rels) list.push_back(skillAt(rel));
    checkHealth(list);
    for (size_t i = 0; i < list.size(); i++) {
      std::vector<std::string> got;
      for (const auto& is : list[i]->Issues) {
        got.push_back(is.Rule);
        // Level and message are checked only for collision issues; other rules are compared by
        // name alone.
        if (is.Rule == "name.collision") {
          EXPECT_EQ(is.Level, "block");
          EXPECT_EQ(is.Msg, c.wantMsg);
        }
      }
      EXPECT_EQ(got, c.wantRules[i]) << list[i]->Rel;
    }
  }
}

// A copy is matched to a main skill by exact Name and their Hash values are compared. A mismatch
// gives the copy a drift issue naming the main, and the main a drift issue naming the copy. Two
// empty hashes count as equal, but one empty hash does not.
TEST(Health, CopyDriftAndOrphans) {
  struct Entry {
    std::string rel, name, hash;
  };
  struct Case {
    std::string name;
    std::vector<Entry> skills;  // sorted by rel
    std::vector<std::vector<Finding>> want;
  };
  auto drift = [](const std::string& main) {
    return Finding{"copy.drift", "block", "仓库自带副本与主版本 " + main + " 内容已不一致"};
  };
  auto mainDrift = [](const std::string& copy) {
    return Finding{"copy.drift", "block", "与 .agents 副本 " + copy + " 内容已不一致"};
  };
  const Finding orphan{"copy.orphan", "warn", "仓库自带副本在主目录中没有对应技能"};
  auto collision = [](const std::string& members) {
    return Finding{"name.collision", "block", "小写后与其它技能同名 \"x\"，在 macOS/Windows 上会互相覆盖：" + members};
  };
  // With two main versions, the copy is compared only with the last one in list order, so only
  // "b/c/x" gets the drift pair, and both mains also collide. Each of several copies is compared
  // on its own, and the main collects one issue per drifting copy, in copy order.
  const Case cases[] = {
      {"same hash", {{".agents/s/x", "x", "sha256:1"}, {"t/c/x", "x", "sha256:1"}}, {{}, {}}},
      {"both empty hashes", {{".agents/s/x", "x", ""}, {"t/c/x", "x", ""}}, {{}, {}}},
      {"different hashes",
       {{".agents/s/x", "x", "sha256:1"}, {"t/c/x", "x", "sha256:2"}},
       {{drift("t/c/x")}, {mainDrift(".agents/s/x")}}},
      {"one empty hash",
       {{".agents/s/x", "x", ""}, {"t/c/x", "x", "sha256:2"}},
       {{drift("t/c/x")}, {mainDrift(".agents/s/x")}}},
      {"no main version", {{".agents/s/x", "x", "sha256:1"}, {"t/c/y", "y", "sha256:1"}}, {{orphan}, {}}},
      {"name must match exactly", {{".agents/s/X", "X", "sha256:1"}, {"t/c/x", "x", "sha256:1"}}, {{orphan}, {}}},
      {"the last main version in Rel order",
       {{".agents/s/x", "x", "sha256:1"}, {"a/c/x", "x", "sha256:1"}, {"b/c/x", "x", "sha256:2"}},
       {{drift("b/c/x")}, {collision("a/c/x · b/c/x")}, {collision("a/c/x · b/c/x"), mainDrift(".agents/s/x")}}},
      {"two drifting copies",
       {{".agents/a/x", "x", "sha256:1"}, {".agents/b/x", "x", "sha256:3"}, {"t/c/x", "x", "sha256:2"}},
       {{drift("t/c/x")}, {drift("t/c/x")}, {mainDrift(".agents/a/x"), mainDrift(".agents/b/x")}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::shared_ptr<Skill>> list;
    for (const auto& e : c.skills) {
      auto s = skillAt(e.rel);
      // Name is set after skillAt, so names can differ from directories. For example, copy "X"
      // does not match main "x" and is reported as an orphan.
      s->Name = e.name;
      s->Hash = e.hash;
      list.push_back(s);
    }
    checkHealth(list);
    // Expectations are indexed by position, so each case's entries must stay in the listed,
    // Rel-sorted order.
    for (size_t i = 0; i < list.size(); i++) EXPECT_EQ(findings(*list[i]), c.want[i]) << list[i]->Rel;
  }
}
