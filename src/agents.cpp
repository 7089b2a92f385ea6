/*
 * Keeps a fixed table of four coding agents with the folders each reads skills from and how a
 * skill is invoked and reloaded; InvokeHint fills a skill's name into each agent's invocation
 * text.
 */
#include "agents.h"

#include "text.h"

Json toJSON(const Agent& a) {
  Json j;
  j["id"] = a.ID;
  j["name"] = a.Name;
  j["reads"] = a.Reads;
  j["invoke"] = a.Invoke;
  j["reload"] = a.Reload;
  return j;
}

const std::vector<Agent>& agents() {
  static const std::vector<Agent> table = {
      {"opencode",
       "OpenCode",
       {"~/.config/opencode/skills", "~/.claude/skills", "~/.agents/skills"},
       "直接描述问题，模型自行选用",
       "按需加载，无需重启"},
      {"codex", "Codex", {"~/.agents/skills"}, "$技能名\u3000或\u3000/skills", "自动检测，不生效时重启一次"},
      {"pi", "Pi", {"~/.pi/agent/skills", "~/.agents/skills"}, "/skill:技能名", "启动时扫描，装完必须重启"},
      {"claude-code", "Claude Code", {"~/.claude/skills"}, "/plugin名:技能名", "自动发现"},
  };
  return table;
}

Json InvokeHint(const std::string& skillName) {
  nlohmann::json m = nlohmann::json::object();  // a map: keys in byte order
  for (const auto& a : agents()) m[a.Name] = replaceAll(a.Invoke, "技能名", skillName);
  // Dumping to text and parsing it back converts the nlohmann::json object into the Json type used
  // by the other writers.
  return Json::parse(m.dump());
}
