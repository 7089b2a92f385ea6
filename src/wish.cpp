#include "wish.h"

#include <re2/re2.h>
#include <unicode/uchar.h>

#include <algorithm>
#include <mutex>

#include "people.h"
#include "text.h"
#include "version.h"
#include "workers.h"

const char* const kWishLabel = "技能心愿";

namespace {

const char* const kDoingLabel = "开发中";

// The line rules read bytes: RE2 in Latin-1 mode matches every byte as itself,
// so a description with invalid UTF-8 is still read line by line, and \s and
// \b keep their ASCII meaning (space, tab, LF, CR, FF; letters, digits, "_").
const RE2::Options& byteOptions() {
  static const RE2::Options o = [] {
    RE2::Options x;
    x.set_encoding(RE2::Options::EncodingLatin1);
    x.set_log_errors(false);
    return x;
  }();
  return o;
}

const RE2& requesterLine() {
  static const RE2 re("(?m)^[ \\t\\r\\f]*提交人(?:：|:)[ \\t\\r\\f]*(.*?)[ \\t\\r\\f]*$", byteOptions());
  return re;
}

const RE2& skillLine() {
  static const RE2 re("(?m)^[ \\t\\r\\f]*已实现(?:：|:)[ \\t\\r\\f]*([^ \\t\\n\\r\\f]+)[ \\t\\r\\f]*$", byteOptions());
  return re;
}

const RE2& voteStart() {
  static const RE2 re("^\\s*\\+1\\b", byteOptions());
  return re;
}

bool asciiSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

std::string trimLineSpace(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && asciiSpace(s[b])) b++;
  while (e > b && asciiSpace(s[e - 1])) e--;
  return std::string(s.substr(b, e - b));
}

// Strips em dashes, hyphens, ideographic and plain spaces from both ends.
std::string stripDashes(std::string_view s) {
  static const std::string_view kSet[] = {"\xE2\x80\x94", "-", "\xE3\x80\x80", " "};
  bool again = true;
  while (again && !s.empty()) {
    again = false;
    for (auto d : kSet) {
      if (hasPrefix(s, d)) {
        s.remove_prefix(d.size());
        again = true;
      }
      if (hasSuffix(s, d)) {
        s.remove_suffix(d.size());
        again = true;
      }
    }
  }
  return std::string(s);
}

// A voter text without any letter or digit ("！", "~") names nobody; taking it
// as a name would merge everyone who wrote "+1！" into one voter called "！".
bool namesSomeone(const std::string& s) {
  for (char32_t c : toRunes(s))
    if (u_isalnum(static_cast<UChar32>(c))) return true;
  return false;
}

// U+200B ZERO WIDTH SPACE: the guard put in front of a visitor's line that
// GitLab or parseWish would otherwise take as an instruction. GitLab runs a
// quick action only when "/" is the first character of its line (after it has
// deleted every CR), and the line rules here look for "---", "**…**",
// "提交人：" and "已实现：" at a line's start; a zero-width space there breaks all
// of them while Markdown shows the line exactly as typed, in paragraphs and
// code blocks alike. A backslash escape ("\/") would show inside code, and
// GitLab's own redaction (wrapping the line in backticks) changes its look.
const std::string_view kGuard = "\xE2\x80\x8B";

bool lineBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\f'; }

bool headingLike(const std::string& t) { return t.size() >= 5 && hasPrefix(t, "**") && hasSuffix(t, "**"); }

bool fieldLine(std::string_view content, std::string_view word) {
  if (!hasPrefix(content, word)) return false;
  content.remove_prefix(word.size());
  return hasPrefix(content, "：") || hasPrefix(content, ":");
}

// Whether a line, its guards taken out, could act: a quick action for GitLab,
// or a section or footer line for parseWish.
bool actsAsInstruction(std::string_view line, size_t start) {
  std::string_view content = line.substr(start);
  if (hasPrefix(content, "/") || fieldLine(content, "提交人") || fieldLine(content, "已实现")) return true;
  std::string t = trimSpace(line);
  return t == "---" || headingLike(t);
}

// One line with one guard more (guard) or one less (!guard) in front of its
// content, when the line without its guards could act. Adding a guard to a
// line that already starts with guards keeps the two ways exact inverses.
std::string shiftGuard(const std::string& line, bool guard) {
  size_t start = 0;
  while (start < line.size() && lineBlank(line[start])) start++;
  size_t guards = 0;
  while (hasPrefix(std::string_view(line).substr(start + guards * kGuard.size()), kGuard)) guards++;
  std::string bare = line.substr(0, start) + line.substr(start + guards * kGuard.size());
  if (!actsAsInstruction(bare, start)) return line;
  if (guard) return line.substr(0, start) + std::string(kGuard) + line.substr(start);
  if (guards == 0) return line;
  return line.substr(0, start) + line.substr(start + kGuard.size());
}

std::string shiftGuards(const std::string& text, bool guard) {
  std::vector<std::string> lines = split(text, "\n");
  for (auto& l : lines) l = shiftGuard(l, guard);
  return join(lines, "\n");
}

// Text placed inside an HTML comment: no two hyphens in a row, so neither
// "-->" nor "--!>" can close the comment early.
std::string commentSafe(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); i++) {
    out += s[i];
    if (s[i] == '-' && i + 1 < s.size() && s[i + 1] == '-') out += kGuard;
  }
  return out;
}

// Where the service's own lines are in a description: the last "---" line
// followed directly by a "提交人" line (every name written is one line, so
// the footer follows all visitor text), and the visitor's text before it from
// the "**想要什么**" heading on. footer is lines.size() when there is none.
struct Layout {
  size_t visitorFrom = 0;
  size_t footer = 0;
};

Layout layoutOf(const std::vector<std::string>& lines) {
  Layout l{lines.size(), lines.size()};
  for (size_t i = lines.size(); i-- > 1;) {
    if (trimSpace(lines[i - 1]) == "---" && RE2::PartialMatch(lines[i], requesterLine())) {
      l.footer = i - 1;
      break;
    }
  }
  if (l.footer == lines.size()) return l;
  for (size_t i = 0; i < l.footer; i++) {
    if (trimSpace(lines[i]) == "**想要什么**") {
      l.visitorFrom = i;
      break;
    }
  }
  if (l.visitorFrom == lines.size()) l.visitorFrom = l.footer;
  return l;
}

int stateRank(const std::string& state) {
  if (state == "开发中") return 0;
  if (state == "待认领") return 1;
  return 2;
}

}  // namespace

Json toJSON(const Wish& w) {
  Json j = Json::object();
  j["iid"] = w.IID;
  j["title"] = w.Title;
  j["want"] = w.Want;
  j["why"] = w.Why;
  j["requester"] = w.Requester;
  j["state"] = w.State;
  if (!w.Labels.empty()) j["labels"] = w.Labels;
  j["votes"] = w.Votes;
  j["voted"] = w.Voted;
  if (!w.Voters.empty()) j["voters"] = w.Voters;
  j["notes"] = w.Notes;
  j["createdAt"] = w.CreatedAt;
  j["url"] = w.URL;
  if (!w.Skill.empty()) j["skill"] = w.Skill;
  return j;
}

std::string buildWishBody(const std::string& want, const std::string& why, const std::string& requester,
                          const Source& from) {
  std::string body = "**想要什么**\n" + guardLines(trimSpace(want));
  std::string w = trimSpace(why);
  if (!w.empty()) body += "\n\n**用来解决什么问题**\n" + guardLines(w);
  body += "\n\n---\n提交人：" + oneLine(requester);
  body += std::string("\n来自：Tolvane ") + kVersion;
  std::string line = from.line();
  if (!line.empty()) body += "\n来源：" + line;
  return body;
}

std::map<std::string, std::string> parseSections(const std::string& text) {
  std::map<std::string, std::string> out;
  std::string heading;
  std::vector<std::string> lines;
  auto store = [&] {
    if (!heading.empty()) out[heading] = trimSpace(join(lines, "\n"));
  };
  for (const auto& line : split(text, "\n")) {
    std::string t = trimSpace(line);
    if (t.size() >= 5 && hasPrefix(t, "**") && hasSuffix(t, "**")) {
      store();
      heading = t.substr(2, t.size() - 4);
      lines.clear();
    } else if (t == "---") {
      store();
      heading.clear();
      lines.clear();
    } else if (!heading.empty()) {
      lines.push_back(line);
    }
  }
  store();
  return out;
}

Wish parseWish(const glIssue& issue) {
  Wish w;
  w.IID = issue.IID;
  w.Title = issue.Title;
  w.Labels = issue.Labels;
  w.URL = issue.WebURL;
  w.Notes = issue.NotesCount;
  w.CreatedAt = issue.CreatedAt;

  auto sections = parseSections(issue.Description);
  if (auto it = sections.find("想要什么"); it != sections.end()) w.Want = unguardLines(it->second);
  if (auto it = sections.find("用来解决什么问题"); it != sections.end()) w.Why = unguardLines(it->second);
  if (w.Want.empty()) w.Want = trimSpace(issue.Description);

  // The requester comes from the service's footer and the skill from lines
  // outside the visitor's text; descriptions without the footer (written by
  // hand) are read line by line from the top.
  std::vector<std::string> lines = split(issue.Description, "\n");
  Layout layout = layoutOf(lines);
  std::string rest;
  if (layout.footer < lines.size()) {
    RE2::PartialMatch(lines[layout.footer + 1], requesterLine(), &rest);
  } else {
    RE2::PartialMatch(issue.Description, requesterLine(), &rest);
  }
  if (!rest.empty()) w.Requester = displayName(rest);
  for (size_t i = 0; i < lines.size(); i++) {
    if (i >= layout.visitorFrom && i < layout.footer) continue;
    if (RE2::PartialMatch(lines[i], skillLine(), &w.Skill)) break;
  }

  if (issue.State == "closed")
    w.State = "已完成";
  else if (std::find(issue.Labels.begin(), issue.Labels.end(), kDoingLabel) != issue.Labels.end())
    w.State = "开发中";
  else
    w.State = "待认领";
  return w;
}

std::string voterOf(const glNote& note) {
  if (note.System || !RE2::PartialMatch(note.Body, voteStart())) return "";
  std::string body = trimLineSpace(note.Body);
  std::string first = body.substr(0, body.find('\n'));
  std::string rest = first.substr(2);  // the body starts with "+1" once trimmed
  std::string name = trimLineSpace(stripDashes(displayName(trimLineSpace(rest))));
  if (!namesSomeone(name)) name = displayName(note.AuthorName);
  return name;
}

std::string voteBody(const Source& from) {
  std::string body = "+1 —— " + oneLine(from.Name);
  std::string line = from.line();
  if (!line.empty()) body += "\n<!-- " + commentSafe(line) + " -->";
  return body;
}

std::string guardLines(const std::string& text) { return shiftGuards(text, true); }

std::string unguardLines(const std::string& text) { return shiftGuards(text, false); }

void sortWishes(std::vector<Wish>& wishes) {
  std::stable_sort(wishes.begin(), wishes.end(), [](const Wish& a, const Wish& b) {
    int ra = stateRank(a.State), rb = stateRank(b.State);
    if (ra != rb) return ra < rb;
    if (a.Votes != b.Votes) return a.Votes > b.Votes;
    return a.CreatedAt > b.CreatedAt;
  });
}

Result<Wish> GitLab::CreateWish(const Context& ctx, const std::string& title, const std::string& want,
                                const std::string& why, const Source& from) {
  std::map<std::string, std::string> form{
      {"title", title},
      {"description", buildWishBody(want, why, from.Name, from)},
      {"labels", kWishLabel},
  };
  Json answer;
  if (Outcome o = post(ctx, "/issues", form, &answer); !o) return o.error();
  auto issue = decodeIssue(answer);
  if (!issue) return issue.error();
  return parseWish(*issue);
}

Result<std::vector<std::string>> GitLab::voters(const Context& ctx, int64_t iid) {
  Json answer;
  auto got = getJSON(ctx, projectURL("/issues/" + std::to_string(iid) + "/notes?per_page=100"), &answer);
  if (!got) return got.error();
  auto notes = decodeNotes(answer);
  if (!notes) return notes.error();
  std::vector<std::string> names;
  for (const auto& n : *notes) {
    std::string v = voterOf(n);
    if (!v.empty() && std::find(names.begin(), names.end(), v) == names.end()) names.push_back(v);
  }
  return names;
}

Result<std::vector<Wish>> GitLab::ListWishes(const Context& ctx, const std::string& me) {
  Json answer;
  auto got =
      getJSON(ctx, projectURL("/issues?per_page=100&order_by=created_at&labels=" + formEscape(kWishLabel)), &answer);
  if (!got) return got.error();
  auto issues = decodeIssues(answer);
  if (!issues) return issues.error();

  std::vector<Wish> wishes;
  wishes.reserve(issues->size());
  for (const auto& i : *issues) wishes.push_back(parseWish(i));

  std::mutex mu;  // guards the vote fields of wishes while the workers run
  eachConcurrent(ctx, 8, wishes.size(), [&](const Context& c, size_t i) -> Outcome {
    int64_t iid;
    {
      std::lock_guard<std::mutex> lock(mu);
      if (wishes[i].Notes == 0) return {};
      iid = wishes[i].IID;
    }
    auto names = voters(c, iid);
    if (!names) return {};  // a failed notes read only costs this wish its votes
    std::lock_guard<std::mutex> lock(mu);
    Wish& w = wishes[i];
    w.Votes = static_cast<int>(names->size());
    w.Voted = !me.empty() && std::find(names->begin(), names->end(), me) != names->end();
    w.Voters = std::move(*names);
    return {};
  });
  sortWishes(wishes);
  return wishes;
}

Outcome GitLab::Vote(const Context& ctx, int64_t iid, const Source& from) {
  return post(ctx, "/issues/" + std::to_string(iid) + "/notes", {{"body", voteBody(from)}}, nullptr);
}
