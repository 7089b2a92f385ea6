// Wish issues and vote notes are written by hand in GitLab as often as by the
// service, so their descriptions and bodies are arbitrary text.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "text.h"
#include "wish.h"

namespace {

void require(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "broken property: %s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);

  for (const auto& [heading, value] : parseSections(text)) {
    require(!heading.empty(), "a section without a heading");
    require(value == trimSpace(value), "a section value is not trimmed");
  }

  glIssue issue;
  issue.IID = 7;
  issue.Title = text;
  issue.Description = text;
  issue.State = size % 2 ? "closed" : "opened";
  issue.Labels = {"技能心愿", text};
  Wish w = parseWish(issue);
  require(w.State == "已完成" || w.State == "开发中" || w.State == "待认领", "unknown wish state");
  require(w.Want == trimSpace(w.Want), "the wish text is not trimmed");

  glNote note;
  note.Body = text;
  note.AuthorName = text;
  voterOf(note);
  note.System = true;
  require(voterOf(note).empty(), "a system note counted as a vote");
  return 0;
}
