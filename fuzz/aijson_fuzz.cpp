// Models and gateways answer free-form text; the lenient readers turn it into
// hits, explanations and advice, and whatever they keep is sent on to browsers.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "advise.h"
#include "ai.h"
#include "jsonio.h"
#include "text.h"

namespace {

void require(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "broken property: %s\n", what);
  std::abort();
}

SkillList knownSkills() {
  SkillList out;
  for (const char* name : {"pdf-report", "git-commit-helper", "数据清洗"}) {
    auto s = std::make_shared<Skill>();
    s->Name = name;
    s->DirName = name;
    out.push_back(s);
  }
  return out;
}

// What the service writes must read back as JSON, whatever the model sent.
void requireEncodable(const Json& v) { require(parseOne(encodeJSON(v)).has_value(), "answer does not encode"); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const SkillList skills = knownSkills();
  const std::string text(reinterpret_cast<const char*>(data), size);

  const std::string cut = trimJSON(text);
  require(contains(trimSpace(text), cut), "trimJSON made up text");

  // The raw values are only read, never written back, so only the records
  // built from them are checked for encoding below.
  parseOne(cut);
  parseFirst(text);

  if (Result<Explain> e = readExplain(text)) requireEncodable(toJSON(*e));
  if (Result<Explain> e = readExplain(cut)) requireEncodable(toJSON(*e));

  if (Result<Advice> a = readAdvice(cut)) {
    requireEncodable(toJSON(*a));
    std::vector<AdviceStep> steps = cleanSteps(a->Steps, skills);
    require(steps.size() <= 5, "more than five steps kept");
    for (const AdviceStep& st : steps) require(!st.Title.empty(), "a step without a title kept");
  }

  if (auto hits = parseHits(text, skills)) {
    for (const AskHit& h : *hits) {
      bool known = false;
      for (const auto& s : skills) known = known || s->Name == h.Name;
      require(known, "a hit names an unknown skill");
      requireEncodable(toJSON(h));
    }
  }
  return 0;
}
