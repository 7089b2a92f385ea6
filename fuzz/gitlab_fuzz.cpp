// GitLab's answers (or a proxy's in its place) are decoded into records; a
// malformed or hostile answer must fail the read, never the process.
#include <time.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "gitlab.h"
#include "jsonio.h"

namespace {

void require(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "broken property: %s\n", what);
  std::abort();
}

// A time stamp that parses names a real calendar second: the date and time
// part read by the C library gives the same second within a day's offset.
void checkTime(const std::string& s) {
  std::optional<int64_t> parsed = parseRFC3339(s);
  if (!parsed) return;
  const int64_t at = *parsed;
  struct tm tm {};
  std::string head = s.substr(0, 19);
  head[10] = 'T';
  const char* end = strptime(head.c_str(), "%Y-%m-%dT%H:%M:%S", &tm);
  require(end && *end == '\0', "an accepted time stamp has no valid date and time");
  int64_t plain = static_cast<int64_t>(timegm(&tm));
  require(at - plain <= 24 * 3600 && plain - at <= 24 * 3600, "time stamp off by more than a day");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  checkTime(text);

  Result<Json> j = parseOne(text);
  if (!j) return 0;
  // A list that decodes gives one record per element.
  const size_t n = j->is_array() ? j->size() : 0;
  if (auto r = decodeTree(*j)) require(r->size() == n, "tree entries lost");
  if (auto r = decodeMembers(*j)) require(r->size() == n, "members lost");
  if (auto r = decodeNotes(*j)) require(r->size() == n, "notes lost");
  if (auto r = decodeCommits(*j)) require(r->size() == n, "commits lost");
  if (auto r = decodeIssues(*j)) require(r->size() == n, "issues lost");
  decodeIssue(*j);
  // Each element of a list is also a single issue answer.
  if (j->is_array()) {
    for (const auto& e : *j) {
      decodeIssue(e);
      if (e.is_object()) {
        if (auto t = e.find("created_at"); t != e.end() && t->is_string()) checkTime(t->get<std::string>());
      }
    }
  }
  return 0;
}
