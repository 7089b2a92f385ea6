// Reading a SKILL.md: the frontmatter split off, flat frontmatter read
// directly, anything else through the YAML parser.
#include "skill.h"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unicode/utf8.h>
#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <system_error>
#include <thread>
#include <unordered_map>

#include "health.h"
#include "people.h"
#include "text.h"

namespace fs = std::filesystem;

// ---- SKILL.md ----

Split splitFrontmatter(std::string text) {
  Split out;
  // CR LF → LF in place: the text is most of a scan's memory traffic.
  if (text.find("\r\n") != std::string::npos) {
    size_t w = 0;
    for (size_t r = 0; r < text.size(); r++) {
      if (text[r] == '\r' && r + 1 < text.size() && text[r + 1] == '\n') continue;
      text[w++] = text[r];
    }
    text.resize(w);
  }
  if (text.size() >= 3 && text.compare(0, 3, "---") == 0) {
    size_t p = text.find("\n---", 3);
    if (p != std::string::npos) {
      out.front = text.substr(3, p - 3);
      text.erase(0, p + 4);
      out.body = std::move(text);
      out.found = true;
      return out;
    }
  }
  out.body = std::move(text);
  return out;
}

namespace {

// True when every byte of v is printable: well-formed UTF-8 with no control
// characters, and none of the code points YAML readers treat as line breaks
// or byte-order marks.
bool plainText(std::string_view v) {
  int32_t i = 0;
  const int32_t n = static_cast<int32_t>(v.size());
  while (i < n) {
    UChar32 c;
    U8_NEXT(v.data(), i, n, c);
    if (c < 0x20 || (c >= 0x7F && c < 0xA0) || c == 0x2028 || c == 0x2029 || c == 0xFEFF) return false;
  }
  return true;
}

bool keyChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-'; }

// The value of one "key: value" line as the YAML reader would give it, or
// nullopt for a form this reader leaves to it. *isNull is set for an empty
// value and the null words.
std::optional<std::string> simpleValue(std::string_view v, bool* isNull) {
  *isNull = false;
  while (!v.empty() && v.back() == ' ') v.remove_suffix(1);
  while (!v.empty() && v.front() == ' ') v.remove_prefix(1);
  if (v.empty() || v == "~" || v == "null" || v == "Null" || v == "NULL") {
    *isNull = true;
    return std::string();
  }
  if (!plainText(v)) return std::nullopt;
  char q = v.front();
  if (q == '"' || q == '\'') {
    // Quoted without escapes: the text between the quotes, exactly.
    if (v.size() < 2 || v.back() != q) return std::nullopt;
    std::string_view in = v.substr(1, v.size() - 2);
    if (in.find(q) != std::string_view::npos || (q == '"' && in.find('\\') != std::string_view::npos))
      return std::nullopt;
    return std::string(in);
  }
  // Indicators, block and flow scalars, anchors, tags and reserved starts.
  if (std::strchr("-?:,[]{}#&*!|>%@`", q)) return std::nullopt;
  if (v.back() == ':' || v.find(": ") != std::string_view::npos || v.find(" #") != std::string_view::npos)
    return std::nullopt;
  return std::string(v);
}

}  // namespace

// Most frontmatter is a flat list of "key: value" lines. Those are read here
// directly, which costs a small part of a full YAML parse; anything else
// (nesting, block scalars, escapes, anchors, repeated keys, …) returns
// nullopt and goes to the YAML reader. Where it answers, the answer equals
// the reader's (a test and a fuzz target compare the two).
std::optional<Frontmatter> readSimpleFrontmatter(std::string_view yaml) {
  Frontmatter fm;
  std::string* dest[5] = {&fm.name, &fm.description, &fm.team, &fm.author, &fm.version};
  static const std::string_view names[5] = {"name", "description", "team", "author", "version"};
  std::vector<std::string_view> keys;
  size_t pos = 0;
  bool first = true;
  while (pos <= yaml.size()) {
    size_t eol = yaml.find('\n', pos);
    if (eol == std::string_view::npos) eol = yaml.size();
    std::string_view line = yaml.substr(pos, eol - pos);
    pos = eol + 1;
    bool blank = line.find_first_not_of(' ') == std::string_view::npos;
    if (first) {  // the rest of the opening "---" line
      first = false;
      if (!blank) return std::nullopt;
      continue;
    }
    if (blank || line.front() == '#') continue;
    size_t k = 0;
    while (k < line.size() && keyChar(line[k])) k++;
    if (k == 0 || !std::isalpha(static_cast<unsigned char>(line[0])) || k >= line.size() || line[k] != ':')
      return std::nullopt;
    if (k + 1 < line.size() && line[k + 1] != ' ') return std::nullopt;
    std::string_view key = line.substr(0, k);
    if (std::find(keys.begin(), keys.end(), key) != keys.end()) return std::nullopt;
    keys.push_back(key);
    bool isNull = false;
    auto value = simpleValue(line.substr(k + 1), &isNull);
    if (!value) return std::nullopt;
    for (int i = 0; i < 5; i++)
      if (key == names[i] && !isNull) *dest[i] = std::move(*value);
  }
  return fm;
}

Result<Frontmatter> readFrontmatter(const std::string& yaml) {
  if (auto simple = readSimpleFrontmatter(yaml)) return *simple;
  return readFrontmatterYAML(yaml);
}

Result<Frontmatter> readFrontmatterYAML(const std::string& yaml) {
  Frontmatter fm;
  try {
    const YAML::Node root = YAML::Load(yaml);
    if (!root.IsDefined() || root.IsNull()) return fm;
    if (!root.IsMap()) throw YAML::Exception(root.Mark(), "frontmatter is not a mapping of keys to values");
    struct Key {
      const char* name;
      std::string* dest;
    };
    const Key keys[] = {{"name", &fm.name},
                        {"description", &fm.description},
                        {"team", &fm.team},
                        {"author", &fm.author},
                        {"version", &fm.version}};
    for (const auto& k : keys) {
      const YAML::Node v = root[k.name];
      if (!v.IsDefined() || v.IsNull()) continue;
      // A scalar of any type (number, boolean, date) is taken as written; a
      // sequence or mapping makes as<> throw the reader's own conversion error.
      *k.dest = v.as<std::string>();
    }
  } catch (const std::exception& e) {
    std::string msg = e.what();
    return Err(msg.substr(0, msg.find('\n')));
  }
  return fm;
}
