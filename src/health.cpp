#include "health.h"

#include <re2/re2.h>

#include <functional>
#include <map>

#include "text.h"

namespace {

const std::string kBlock = "block";
const std::string kWarn = "warn";

// Pi refuses any other name.
const RE2& namePattern() {
  static const RE2 re("^[a-z0-9-]{1,64}$");
  return re;
}

void add(Skill& s, const char* rule, const std::string& level, std::string msg) {
  s.Issues.push_back(Issue{rule, level, std::move(msg)});
}

// Rules 1 to 5, in the order they are reported.
const std::function<void(Skill&)> kSkillRules[] = {
    [](Skill& s) {
      if (!RE2::FullMatch(s.Name, namePattern()))
        add(s, "name.format", kBlock, "name " + goQuote(s.Name) + " 不符合 [a-z0-9-]{1,64}，Pi 会拒绝加载");
    },
    [](Skill& s) {
      if (s.Name != s.DirName)
        add(s, "name.mismatch", kWarn, "name " + goQuote(s.Name) + " 与目录名 " + goQuote(s.DirName) + " 不一致");
    },
    [](Skill& s) {
      // Counted in characters and not trimmed: blanks alone are too short, not missing.
      size_t n = runeCount(s.Description);
      if (s.Description.empty()) {
        add(s, "description.missing", kBlock, "缺少 description，模型无从判断何时触发");
      } else if (n > 1024) {
        add(s, "description.tooLong", kBlock, "description " + std::to_string(n) + " 字符，超过 Pi 的 1024 上限");
      } else if (n < 40) {
        add(s, "description.tooShort", kWarn,
            "description 仅 " + std::to_string(n) + " 字符，不足以让模型判断触发时机");
      }
    },
    [](Skill& s) {
      if (!s.DeclaredTeam.empty() && s.DeclaredTeam != s.Team)
        add(s, "team.mismatch", kWarn,
            "frontmatter 声明 team 为 " + goQuote(s.DeclaredTeam) + "，但位于 " + goQuote(s.Team) + " 目录下");
    },
    [](Skill& s) {
      if (!s.IsSub && s.Depth != 3)
        add(s, "layout.depth", kWarn, "目录层级为 " + std::to_string(s.Depth) + "，约定是 3 层（团队/分类/技能）");
    },
};

}  // namespace

void checkHealth(std::vector<std::shared_ptr<Skill>>& skills) {
  for (auto& s : skills) {
    if (s->IsCopy) continue;
    for (const auto& rule : kSkillRules) rule(*s);
  }

  // Names that differ only in letter case overwrite each other on
  // case-insensitive file systems. Members stay in list (Rel) order.
  std::map<std::string, std::vector<Skill*>> byLower;
  for (auto& s : skills)
    if (!s->IsCopy) byLower[toLower(s->Name)].push_back(s.get());
  for (const auto& [lower, group] : byLower) {
    if (group.size() < 2) continue;
    std::vector<std::string> rels;
    for (const Skill* s : group) rels.push_back(s->Rel);
    std::string msg =
        "小写后与其它技能同名 " + goQuote(lower) + "，在 macOS/Windows 上会互相覆盖：" + join(rels, " · ");
    for (Skill* s : group) add(*s, "name.collision", kBlock, msg);
  }

  // The main version of a copy is the last non-copy of that exact name.
  std::map<std::string, Skill*> mainByName;
  for (auto& s : skills)
    if (!s->IsCopy) mainByName[s->Name] = s.get();
  for (auto& s : skills) {
    if (!s->IsCopy) continue;
    auto it = mainByName.find(s->Name);
    if (it == mainByName.end()) {
      add(*s, "copy.orphan", kWarn, "仓库自带副本在主目录中没有对应技能");
      continue;
    }
    Skill* main = it->second;
    if (main->Hash == s->Hash) continue;
    add(*s, "copy.drift", kBlock, "仓库自带副本与主版本 " + main->Rel + " 内容已不一致");
    add(*main, "copy.drift", kBlock, "与 .agents 副本 " + s->Rel + " 内容已不一致");
  }
}
