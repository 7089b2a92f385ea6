// The workflow advisor: which steps of a described piece of routine work are
// worth turning into skills, checked against the existing catalog.
#pragma once

#include <string>
#include <vector>

#include "ai.h"
#include "context.h"
#include "jsonio.h"
#include "result.h"

struct AdviceStep {
  std::string Step;
  std::string Title;
  std::string What;
  std::string Gain;
  std::string Exists;  // left out when empty
  std::string Effort;  // left out when empty
};

struct Advice {
  std::vector<AdviceStep> Steps;  // null when empty
  std::string Summary;            // left out when empty
  std::string Model;              // never written
  std::string Elapsed;            // left out when empty
  std::string Error;              // left out when empty
};

Json toJSON(const AdviceStep& s);
Json toJSON(const Advice& a);

// The advisor's system text with the catalog in its place.
std::string adviseSystemText(const std::string& catalog);
// A model answer read leniently into an Advice (its "model" key is not read).
Result<Advice> readAdvice(const std::string& text);
// Tries the models in order under ctx alone. Never fails: every failure is an
// Advice with Error.
Advice Advise(const Context& ctx, const AIConfig& ai, const SkillList& skills, const std::string& flow);
// At most five steps with a title; "exists" mapped onto catalog names, an
// unknown "effort" emptied.
std::vector<AdviceStep> cleanSteps(const std::vector<AdviceStep>& steps, const SkillList& skills);
