// The four coding agents that read skills, and how each invokes one.
#pragma once

#include <string>
#include <vector>

#include "jsonio.h"

struct Agent {
  std::string ID;
  std::string Name;
  std::vector<std::string> Reads;
  std::string Invoke;
  std::string Reload;
};
Json toJSON(const Agent& a);

const std::vector<Agent>& agents();
// Agent name → invocation text with "技能名" replaced by the skill name.
Json InvokeHint(const std::string& skillName);
