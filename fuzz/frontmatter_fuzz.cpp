// SKILL.md files come from anyone with push rights to the skills repository;
// the frontmatter split and the YAML read see each of them before anything
// else does, so neither may crash, hang or lose bytes on any input.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "skill.h"
#include "text.h"

namespace {

void require(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "broken property: %s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const Split s = splitFrontmatter(text);
  // The split only cuts: the normalised text is the three pieces together.
  const std::string norm = replaceAll(text, "\r\n", "\n");
  if (s.found) {
    require("---" + s.front + "\n---" + s.body == norm, "frontmatter and body do not add up to the text");
  } else {
    require(s.body == norm, "a text without frontmatter is not all body");
  }
  // Without a split the whole text goes to the reader, so the YAML side is
  // reached by every input, not only by those the split accepts.
  const std::string& yaml = s.found ? s.front : text;
  Result<Frontmatter> fm = readFrontmatter(yaml);
  if (!fm) require(!fm.error().msg.empty(), "a failed read has no message");
  // Where the direct reader of flat frontmatter answers, the YAML reader
  // must give the very same five values.
  if (auto simple = readSimpleFrontmatter(yaml)) {
    Result<Frontmatter> full = readFrontmatterYAML(yaml);
    require(full.has_value(), "the direct reader accepts what the YAML reader refuses");
    require(simple->name == full->name && simple->description == full->description && simple->team == full->team &&
                simple->author == full->author && simple->version == full->version,
            "the direct reader and the YAML reader disagree");
  }
  return 0;
}
