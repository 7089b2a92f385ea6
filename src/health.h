// Health rules: conventions an agent or the repository layout require.
#pragma once

#include <memory>
#include <vector>

#include "skill.h"

// Appends the findings of the nine rules, in order, to each skill's Issues.
// skills must be sorted by Rel.
void checkHealth(std::vector<std::shared_ptr<Skill>>& skills);
