#include "gitlab.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <optional>
#include <thread>

#include "logging.h"
#include "people.h"
#include "text.h"
#include "workers.h"

namespace fs = std::filesystem;

namespace {

// Tree pages of 100 entries read at most; reaching it fails the sync.
constexpr int kTreePageLimit = 3000;
constexpr int kMemberPages = 20;
constexpr size_t kErrBodyRead = 512;
constexpr size_t kErrBodyShown = 200;

// ---- JSON decoding ---------------------------------------------------------

// A time stamp is text in RFC 3339 form; anything else fails the answer.
std::function<Outcome(const Json&)> timeInto(int64_t& out) {
  return [&out](const Json& v) -> Outcome {
    if (v.is_null()) return {};
    std::optional<int64_t> t = v.is_string() ? parseRFC3339(v.get<std::string>()) : std::nullopt;
    if (!t) return Err("not an RFC 3339 time");
    out = *t;
    return {};
  };
}

// One GitLab record, read as every peer's answers are read (jsonio): a null
// record is an empty one, and a value of the wrong kind fails the answer.
Outcome readRecord(const Json& e, const std::vector<JsonField>& fields) {
  if (!e.is_null() && !e.is_object()) return badShape("列表元素应为对象");
  Outcome o = readFields(e, fields);
  if (!o) return badShape("字段 " + o.msg());
  return {};
}

// Decodes a JSON list whose elements are objects; null is an empty list, as
// GitLab never sends one but a proxy in between might.
template <typename T, typename F>
Result<std::vector<T>> decodeList(const Json& j, F one) {
  std::vector<T> out;
  if (j.is_null()) return out;
  if (!j.is_array()) return badShape("应为列表");
  out.reserve(j.size());
  for (const auto& e : j) {
    Result<T> r = one(e);
    if (!r) return r.error();
    out.push_back(std::move(*r));
  }
  return out;
}

Result<TreeEntry> decodeTreeEntry(const Json& e) {
  TreeEntry t;
  if (Outcome o = readRecord(e, {{"path", into(t.Path)}, {"type", into(t.Type)}, {"id", into(t.Id)}}); !o)
    return o.error();
  return t;
}

Result<glCommit> decodeCommit(const Json& e) {
  glCommit c;
  if (Outcome o = readRecord(e, {{"created_at", timeInto(c.CreatedAt)}, {"author_name", into(c.AuthorName)}}); !o)
    return o.error();
  return c;
}

Result<glMember> decodeMember(const Json& e) {
  glMember m;
  if (Outcome o = readRecord(e, {{"username", into(m.Username)}, {"name", into(m.Name)}}); !o) return o.error();
  return m;
}

Result<glNote> decodeNote(const Json& e) {
  glNote n;
  auto author = [&n](const Json& a) { return readFields(a, {{"name", into(n.AuthorName)}}); };
  if (Outcome o = readRecord(e, {{"body", into(n.Body)}, {"system", into(n.System)}, {"author", author}}); !o)
    return o.error();
  return n;
}

// ---- small helpers ---------------------------------------------------------

std::string header(const std::map<std::string, std::string>& h, const std::string& lowerName) {
  auto it = h.find(lowerName);
  return it == h.end() ? std::string() : it->second;
}

bool lastPage(const std::map<std::string, std::string>& h) {
  std::string next = header(h, "x-next-page");
  return next.empty() || next == "0";
}

}  // namespace
Error badShape(const std::string& what) { return Err("GitLab 回应格式不对：" + what); }

// ---- decoders ----------------------------------------------------------------

std::optional<int64_t> parseRFC3339(const std::string& s) {
  // YYYY-MM-DDTHH:MM:SS[.frac](Z|±HH:MM)
  auto digits = [&](size_t pos, size_t n, int& v) {
    if (pos + n > s.size()) return false;
    v = 0;
    for (size_t i = pos; i < pos + n; i++) {
      if (s[i] < '0' || s[i] > '9') return false;
      v = v * 10 + (s[i] - '0');
    }
    return true;
  };
  int Y, M, D, h, m, sec;
  if (!digits(0, 4, Y) || s.size() < 20 || s[4] != '-' || !digits(5, 2, M) || s[7] != '-' || !digits(8, 2, D) ||
      (s[10] != 'T' && s[10] != 't') || !digits(11, 2, h) || s[13] != ':' || !digits(14, 2, m) || s[16] != ':' ||
      !digits(17, 2, sec))
    return std::nullopt;
  size_t i = 19;
  if (i < s.size() && s[i] == '.') {
    size_t start = ++i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') i++;
    if (i == start) return std::nullopt;
  }
  int offset = 0;
  if (i < s.size() && (s[i] == 'Z' || s[i] == 'z')) {
    i++;
  } else if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    int oh, om;
    if (!digits(i + 1, 2, oh) || i + 3 >= s.size() || s[i + 3] != ':' || !digits(i + 4, 2, om) || oh > 23 || om > 59)
      return std::nullopt;
    offset = (oh * 60 + om) * 60 * (s[i] == '-' ? -1 : 1);
    i += 6;
  } else {
    return std::nullopt;
  }
  if (i != s.size()) return std::nullopt;
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (Y % 4 == 0 && Y % 100 != 0) || Y % 400 == 0;
  if (M < 1 || M > 12 || D < 1 || D > kDays[M - 1] + (M == 2 && leap ? 1 : 0) || h > 23 || m > 59 || sec > 59)
    return std::nullopt;
  // Days from the civil date (Howard Hinnant's algorithm).
  int y = Y - (M <= 2 ? 1 : 0);
  int era = (y >= 0 ? y : y - 399) / 400;
  int yoe = y - era * 400;
  int doy = (153 * (M + (M > 2 ? -3 : 9)) + 2) / 5 + D - 1;
  int doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  int64_t days = static_cast<int64_t>(era) * 146097 + doe - 719468;
  return days * 86400 + h * 3600 + m * 60 + sec - offset;
}

Result<std::vector<TreeEntry>> decodeTree(const Json& j) { return decodeList<TreeEntry>(j, decodeTreeEntry); }
Result<std::vector<glCommit>> decodeCommits(const Json& j) { return decodeList<glCommit>(j, decodeCommit); }
Result<std::vector<glMember>> decodeMembers(const Json& j) { return decodeList<glMember>(j, decodeMember); }
Result<std::vector<glNote>> decodeNotes(const Json& j) { return decodeList<glNote>(j, decodeNote); }

Result<glIssue> decodeIssue(const Json& e) {
  glIssue is;
  auto labels = [&is](const Json& l) {
    // A null label is kept as an empty one, so the list keeps its length.
    return readList<std::string>(l, is.Labels, [](const Json& x, std::string& out) { return readText(x, out); });
  };
  if (!e.is_null() && !e.is_object()) return badShape("应为对象");
  if (Outcome o = readRecord(e, {{"iid", into(is.IID)},
                                 {"title", into(is.Title)},
                                 {"description", into(is.Description)},
                                 {"state", into(is.State)},
                                 {"labels", labels},
                                 {"web_url", into(is.WebURL)},
                                 {"created_at", timeInto(is.CreatedAt)},
                                 {"user_notes_count", into(is.NotesCount)}});
      !o)
    return o.error();
  return is;
}

Result<std::vector<glIssue>> decodeIssues(const Json& j) { return decodeList<glIssue>(j, decodeIssue); }

Json toJSON(const ProbeStep& p) {
  Json j = Json::object();
  j["name"] = p.Name;
  j["ok"] = p.OK;
  j["detail"] = p.Detail;
  j["elapsed"] = p.Elapsed;
  j["fatal"] = p.Fatal;
  return j;
}

// ---- client ------------------------------------------------------------------

GitLab::GitLab(GLConfig cfg, HttpSettings hs) : cfg_(std::move(cfg)), hc_(hs), ref_(cfg_.Ref) {}

bool GitLab::enabled() const { return !cfg_.BaseURL.empty() && !cfg_.Project.empty() && !cfg_.Token.empty(); }

std::string GitLab::project() const { return cfg_.Project; }

std::string GitLab::projectURL(const std::string& suffix) const {
  std::string base = cfg_.BaseURL;
  if (hasSuffix(base, "/")) base.pop_back();
  return base + "/api/v4/projects/" + pathEscape(cfg_.Project) + suffix;
}

std::string GitLab::rootURL() const {
  std::string base = cfg_.BaseURL;
  while (hasSuffix(base, "/")) base.pop_back();
  return base;
}

Result<HttpResponse> GitLab::do_(const Context& ctx, const std::string& method, const std::string& url) {
  HttpRequest req;
  req.method = method;
  req.url = url;
  req.headers = {{"PRIVATE-TOKEN", cfg_.Token}, {"Accept", "application/json"}};
  return hc_.Do(ctx, req);
}

Error GitLab::httpErr(long status, const std::string& body) const {
  std::string text = trimSpace(std::string_view(body).substr(0, kErrBodyRead));
  switch (status) {
    case 401:
      return Err("GitLab 拒绝了令牌（401）：令牌无效或已过期");
    case 403:
      return Err("令牌权限不足（403）：这个接口需要 api 或 read_api 范围");
    case 404:
      return Err("找不到项目或路径（404）：确认 " + cfg_.Project + " 是否正确");
  }
  // Masked before it is cut, so no part of a secret a proxy echoed survives.
  text = maskSecrets(text);
  if (text.size() > kErrBodyShown) text = text.substr(0, kErrBodyShown) + "…";
  return Err("GitLab 返回 " + std::to_string(status) + "：" + text);
}

Result<std::map<std::string, std::string>> GitLab::getJSON(const Context& ctx, const std::string& url, Json* dest) {
  auto r = do_(ctx, "GET", url);
  if (!r) return r.error();
  if (r->status != 200) return httpErr(r->status, r->body);
  if (dest) {
    Json j = Json::parse(r->body, nullptr, false);
    if (j.is_discarded()) return Err("GitLab 回应不是有效的 JSON：" + goQuote(cutRunes(maskSecrets(r->body), 60)));
    *dest = std::move(j);
  }
  return std::move(r->headers);
}

Outcome GitLab::post(const Context& ctx, const std::string& path, const std::map<std::string, std::string>& form,
                     Json* dest) {
  HttpRequest req;
  req.method = "POST";
  req.url = projectURL(path);
  req.headers = {{"PRIVATE-TOKEN", cfg_.Token}, {"Content-Type", "application/x-www-form-urlencoded"}};
  // std::map orders std::string keys by unsigned bytes, which is the order
  // the form is written in.
  for (const auto& [k, v] : form) {
    if (!req.body.empty()) req.body += '&';
    req.body += formEscape(k) + "=" + formEscape(v);
  }
  auto r = hc_.Do(ctx, req);
  if (!r) return r.error();
  if (r->status < 200 || r->status > 299) return httpErr(r->status, r->body);
  if (dest) {
    Json j = Json::parse(r->body, nullptr, false);
    if (j.is_discarded()) return Err("GitLab 回应不是有效的 JSON：" + goQuote(cutRunes(maskSecrets(r->body), 60)));
    *dest = std::move(j);
  }
  return {};
}

std::string GitLab::Ref(const Context& ctx) {
  // Held across the look-up on purpose: concurrent first callers wait for
  // the one request instead of each asking GitLab.
  std::lock_guard<std::mutex> lock(mu_);
  if (!ref_.empty()) return ref_;
  std::string ref;
  Json j;
  if (getJSON(ctx, projectURL(""), &j) && j.is_object()) readFields(j, {{"default_branch", into(ref)}});
  ref_ = ref.empty() ? "main" : ref;
  return ref_;
}

Result<std::vector<TreeEntry>> GitLab::Tree(const Context& ctx) {
  std::string ref = formEscape(Ref(ctx));
  auto pageURL = [&](int page) {
    return projectURL("/repository/tree?recursive=true&per_page=100&page=" + std::to_string(page) + "&ref=" + ref);
  };
  struct Page {
    std::vector<TreeEntry> entries;
    bool last = false;
    int totalPages = 0;  // from X-Total-Pages; 0 when absent or not a number
  };
  auto fetch = [&](const Context& c, int page) -> Result<Page> {
    Json j;
    auto h = getJSON(c, pageURL(page), &j);
    if (!h) return h.error();
    auto entries = decodeTree(j);
    if (!entries) return entries.error();
    Page out{std::move(*entries), lastPage(*h), 0};
    std::string total = header(*h, "x-total-pages");
    if (!total.empty() && total.size() <= 6 &&
        std::all_of(total.begin(), total.end(), [](char c) { return c >= '0' && c <= '9'; }))
      out.totalPages = std::stoi(total);
    return out;
  };

  std::vector<TreeEntry> out;
  auto first = fetch(ctx, 1);
  if (!first) return first.error();
  out = std::move(first->entries);
  if (first->last) return out;
  // Pages are read side by side, eight at a time, each worker taking the
  // next page as soon as it is free: the pages GitLab states when it states a
  // count (below 10,000 entries), else pages up to the bound until one says
  // it is the last. The result is what reading them one after another gives:
  // it stops at the first page that says it is the last, the error returned
  // is that of the first page a one-by-one reading would have failed on, and
  // anything read after the last page counts for nothing (without a count, up
  // to a worker's worth of pages past the end are asked for; GitLab answers
  // those with an empty list).
  int page = 2;
  int stated = std::min(first->totalPages, kTreePageLimit);
  while (page <= kTreePageLimit) {
    bool counted = stated >= page;  // then every stated page is asked for, as GitLab says they exist
    int upto = counted ? stated : kTreePageLimit;
    std::vector<std::optional<Result<Page>>> pages(static_cast<size_t>(upto - page + 1));
    std::atomic<int> end{upto};  // lowest page known to end the reading
    eachConcurrent(ctx, kGitLabWorkers, pages.size(), [&](const Context& c, size_t i) -> Outcome {
      int p = page + static_cast<int>(i);
      if (p > end.load()) return {};
      Result<Page> r = fetch(c, p);
      bool stops = !counted && (!r || r->last);
      pages[i] = std::move(r);
      for (int e = end.load(); stops && p < e && !end.compare_exchange_weak(e, p);) {
      }
      return {};
    });
    for (auto& p : pages) {
      if (!p) return Err(ctx.err().empty() ? "目录树读取中断" : ctx.err());
      if (!*p) return p->error();
      out.insert(out.end(), (*p)->entries.begin(), (*p)->entries.end());
      page++;
      if ((*p)->last) return out;
    }
  }
  // A GitLab that keeps announcing pages this far is either broken or serves
  // a repository no catalog can use; a cut listing would silently drop skills.
  return Err("技能仓库的文件太多：目录树超过 " + std::to_string(kTreePageLimit * 100) +
             " 个条目，已停止同步，目录保持上一次的内容");
}

Result<std::string> GitLab::RawFile(const Context& ctx, const std::string& path) {
  HttpRequest req;
  req.url = projectURL("/repository/files/" + pathEscape(path) + "/raw?ref=" + formEscape(Ref(ctx)));
  req.headers = {{"PRIVATE-TOKEN", cfg_.Token}, {"Accept", "application/json"}};
  req.maxBody = kRawFileCap;
  auto r = hc_.Do(ctx, req);
  if (!r) return r.error();
  if (r->status != 200) return httpErr(r->status, r->body);
  return std::move(r->body);
}

Result<Commit> GitLab::CommitsForRaw(const Context& ctx, const std::string& path) {
  std::string url =
      projectURL("/repository/commits?per_page=100&ref_name=" + formEscape(Ref(ctx)) + "&path=" + formEscape(path));
  Json j;
  auto h = getJSON(ctx, url, &j);
  if (!h) return h.error();
  auto commits = decodeCommits(j);
  if (!commits) return commits.error();
  Commit out;
  if (commits->empty()) return out;
  for (const auto& c : *commits) out.Authors[c.AuthorName]++;
  out.At = commits->front().CreatedAt;
  out.By = commits->front().AuthorName;
  return out;
}

Result<Commit> GitLab::CommitsFor(const Context& ctx, const std::string& path) {
  auto raw = CommitsForRaw(ctx, path);
  if (!raw) return raw.error();
  return displayed(*raw);
}

Commit displayed(const Commit& raw) {
  Commit out;
  out.At = raw.At;
  out.By = displayName(raw.By);
  for (const auto& [name, n] : raw.Authors) {
    std::string shown = displayName(name);
    if (!shown.empty()) out.Authors[shown] += n;
  }
  return out;
}

std::string gitBlobId(const std::string& content) {
  std::string head = "blob " + std::to_string(content.size());
  head.push_back('\0');
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_MD_CTX* c = EVP_MD_CTX_new();
  bool ok = c && EVP_DigestInit_ex(c, EVP_sha1(), nullptr) == 1 && EVP_DigestUpdate(c, head.data(), head.size()) == 1 &&
            EVP_DigestUpdate(c, content.data(), content.size()) == 1 && EVP_DigestFinal_ex(c, md, &n) == 1;
  EVP_MD_CTX_free(c);
  return ok ? hexLower(md, n) : std::string();
}

Outcome GitLab::ArchiveZip(const Context& ctx, const std::string& path,
                           const std::function<bool(const char*, size_t)>& sink) {
  HttpRequest req;
  req.url = projectURL("/repository/archive.zip?sha=" + formEscape(Ref(ctx)) + "&path=" + formEscape(path));
  req.headers = {{"PRIVATE-TOKEN", cfg_.Token}, {"Accept", "application/json"}};
  req.sink = sink;
  auto r = hc_.Do(ctx, req);
  if (!r) return r.error();
  if (r->status != 200) return httpErr(r->status, r->body);
  return {};
}

Result<std::map<std::string, std::string>> GitLab::Members(const Context& ctx) {
  std::vector<std::string> urls{projectURL("/members/all")};
  auto slash = cfg_.Project.find('/');
  if (slash != std::string::npos && slash > 0)
    urls.push_back(rootURL() + "/api/v4/groups/" + pathEscape(cfg_.Project.substr(0, slash)) + "/members/all");
  std::map<std::string, std::string> out;
  std::optional<Error> first;
  for (const auto& url : urls) {
    const char* sep = url.find('?') == std::string::npos ? "?" : "&";
    for (int page = 1; page <= kMemberPages; page++) {
      Json j;
      auto h = getJSON(ctx, url + sep + "per_page=100&page=" + std::to_string(page), &j);
      Result<std::vector<glMember>> members = h ? decodeMembers(j) : Result<std::vector<glMember>>(h.error());
      if (!members) {
        if (!first) first = members.error();
        break;
      }
      for (const auto& m : *members) {
        if (m.Username.empty()) continue;
        std::string name = cleanAuthor(m.Name);
        if (!name.empty()) out[toLower(m.Username)] = name;
      }
      if (lastPage(*h)) break;
    }
  }
  if (!out.empty() || !first) return out;
  return *first;
}

Result<std::string> GitLab::UserName(const Context& ctx, const std::string& login) {
  Json j;
  auto h = getJSON(ctx, rootURL() + "/api/v4/users?username=" + formEscape(login), &j);
  if (!h) return h.error();
  auto users = decodeMembers(j);
  if (!users) return users.error();
  std::string want = toLower(login);
  for (const auto& u : *users) {
    if (toLower(u.Username) != want) continue;
    std::string name = cleanAuthor(u.Name);
    if (!name.empty()) return name;
  }
  return std::string();
}
