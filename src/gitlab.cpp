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

namespace fs = std::filesystem;

namespace {

constexpr size_t kRawFileCap = 4 * 1024 * 1024;
// Tree pages of 100 entries read at most; reaching it fails the sync.
constexpr int kTreePageLimit = 3000;
constexpr int kMemberPages = 20;
constexpr int kWorkers = 8;
constexpr size_t kErrBodyRead = 512;
constexpr size_t kErrBodyShown = 200;

// ---- JSON decoding ---------------------------------------------------------

Error badShape(const std::string& what) { return Err("GitLab 回应格式不对：" + what); }

// Each reader leaves out unchanged when the key is missing or null and
// reports false when the value has another kind.
bool readText(const Json& o, const char* key, std::string& out) {
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

bool readInt(const Json& o, const char* key, int64_t& out) {
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return true;
  if (!it->is_number_integer()) return false;
  out = it->get<int64_t>();
  return true;
}

bool readBool(const Json& o, const char* key, bool& out) {
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return true;
  if (!it->is_boolean()) return false;
  out = it->get<bool>();
  return true;
}

bool readTime(const Json& o, const char* key, int64_t& out) {
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return true;
  return it->is_string() && parseRFC3339(it->get<std::string>(), out);
}

Error badField(const char* key) { return badShape(std::string("字段 ") + key + " 无法解析"); }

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
  if (e.is_null()) return t;
  if (!e.is_object()) return badShape("列表元素应为对象");
  if (!readText(e, "path", t.Path)) return badField("path");
  if (!readText(e, "type", t.Type)) return badField("type");
  if (!readText(e, "id", t.Id)) return badField("id");
  return t;
}

Result<glCommit> decodeCommit(const Json& e) {
  glCommit c;
  if (e.is_null()) return c;
  if (!e.is_object()) return badShape("列表元素应为对象");
  if (!readTime(e, "created_at", c.CreatedAt)) return badField("created_at");
  if (!readText(e, "author_name", c.AuthorName)) return badField("author_name");
  return c;
}

Result<glMember> decodeMember(const Json& e) {
  glMember m;
  if (e.is_null()) return m;
  if (!e.is_object()) return badShape("列表元素应为对象");
  if (!readText(e, "username", m.Username)) return badField("username");
  if (!readText(e, "name", m.Name)) return badField("name");
  return m;
}

Result<glNote> decodeNote(const Json& e) {
  glNote n;
  if (e.is_null()) return n;
  if (!e.is_object()) return badShape("列表元素应为对象");
  if (!readText(e, "body", n.Body)) return badField("body");
  if (!readBool(e, "system", n.System)) return badField("system");
  auto a = e.find("author");
  if (a != e.end() && !a->is_null()) {
    if (!a->is_object() || !readText(*a, "name", n.AuthorName)) return badField("author");
  }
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

std::string elapsedText(Context::Clock::duration d) {
  return durationText(roundDuration(std::chrono::duration_cast<std::chrono::nanoseconds>(d), std::chrono::milliseconds(1)));
}

std::string localDate(int64_t unix) {
  time_t t = static_cast<time_t>(unix);
  struct tm tm {};
  localtime_r(&t, &tm);
  char buf[32];
  strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
  return buf;
}

std::string randomSuffix() {
  unsigned char b[8];
  if (RAND_bytes(b, sizeof b) == 1) return hexLower(b, sizeof b);
  auto n = static_cast<unsigned long long>(Context::Clock::now().time_since_epoch().count());
  return std::to_string(n) + "-" + std::to_string(getpid());
}

std::string sysErr(const std::string& op, const std::string& path) {
  return op + " " + path + "：" + std::strerror(errno);
}

// Creates dir and its missing parents with the given mode (umask applies).
Outcome mkdirAll(const std::string& dir, mode_t mode) {
  std::string cur;
  for (const auto& part : split(dir, "/")) {
    cur += part;
    if (!cur.empty() && ::mkdir(cur.c_str(), mode) != 0 && errno != EEXIST) return Err(sysErr("mkdir", cur));
    cur += "/";
  }
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return Err(sysErr("stat", dir));
  if (!S_ISDIR(st.st_mode)) return Err("mkdir " + dir + "：不是目录");
  return {};
}

// Reads a whole file of at most cap bytes; false when it cannot be read or is larger.
bool readSmallFile(const std::string& path, size_t cap, std::string& out) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  out.clear();
  char buf[65536];
  bool ok = true;
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ok = false;
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
    if (out.size() > cap) {
      ok = false;
      break;
    }
  }
  ::close(fd);
  return ok;
}

Outcome writeFile(const std::string& path, const std::string& data) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return Err(sysErr("open", path));
  size_t off = 0;
  while (off < data.size()) {
    ssize_t w = ::write(fd, data.data() + off, data.size() - off);
    if (w < 0) {
      if (errno == EINTR) continue;
      Outcome o = Err(sysErr("write", path));
      ::close(fd);
      return o;
    }
    off += static_cast<size_t>(w);
  }
  if (::close(fd) != 0) return Err(sysErr("close", path));
  return {};
}

// The repository path made relative and clean, or nullopt when it would land
// outside the cache directory (absolute, climbing with "..", or empty).
std::optional<std::string> safeRel(const std::string& repoPath) {
  if (repoPath.empty() || repoPath.find('\0') != std::string::npos) return std::nullopt;
  fs::path p(repoPath);
  if (p.is_absolute()) return std::nullopt;
  fs::path n = p.lexically_normal();
  if (n.empty() || n == "." || *n.begin() == "..") return std::nullopt;
  std::string s = n.string();
  if (hasSuffix(s, "/")) return std::nullopt;  // names a directory, not a file
  return s;
}

}  // namespace

void removeTree(const std::string& dir) {
  std::error_code ec;
  fs::remove_all(dir, ec);
}

namespace {

// Leftovers of a run that died between fetching and swapping.
void removeStaleSiblings(const fs::path& dir) {
  std::error_code ec;
  std::string base = dir.filename().string();
  fs::path parent = dir.parent_path().empty() ? fs::path(".") : dir.parent_path();
  for (fs::directory_iterator it(parent, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (hasPrefix(name, base + ".new-") || hasPrefix(name, base + ".old-")) removeTree(it->path().string());
  }
}

// Replaces dir by fresh: the old mirror is moved aside first so that a failed
// second rename can put it back. Returns where the old mirror now lies ("" when
// there was none); removing it is the caller's.
Result<std::string> swapIn(const std::string& fresh, const std::string& dir) {
  std::error_code ec;
  bool hadOld = fs::exists(fs::symlink_status(dir, ec));
  std::string old = dir + ".old-" + randomSuffix();
  if (hadOld) {
    fs::rename(dir, old, ec);
    if (ec) return Err("rename " + dir + "：" + ec.message());
  }
  fs::rename(fresh, dir, ec);
  if (ec) {
    std::string msg = "rename " + fresh + "：" + ec.message();
    if (hadOld) {
      std::error_code back;
      fs::rename(old, dir, back);
    }
    return Err(msg);
  }
  return hadOld ? old : std::string();
}

}  // namespace

// ---- decoders ----------------------------------------------------------------

bool parseRFC3339(const std::string& s, int64_t& out) {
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
    return false;
  size_t i = 19;
  if (i < s.size() && s[i] == '.') {
    size_t start = ++i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') i++;
    if (i == start) return false;
  }
  int offset = 0;
  if (i < s.size() && (s[i] == 'Z' || s[i] == 'z')) {
    i++;
  } else if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    int oh, om;
    if (!digits(i + 1, 2, oh) || i + 3 >= s.size() || s[i + 3] != ':' || !digits(i + 4, 2, om) || oh > 23 || om > 59)
      return false;
    offset = (oh * 60 + om) * 60 * (s[i] == '-' ? -1 : 1);
    i += 6;
  } else {
    return false;
  }
  if (i != s.size()) return false;
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (Y % 4 == 0 && Y % 100 != 0) || Y % 400 == 0;
  if (M < 1 || M > 12 || D < 1 || D > kDays[M - 1] + (M == 2 && leap ? 1 : 0) || h > 23 || m > 59 || sec > 59)
    return false;
  // Days from the civil date (Howard Hinnant's algorithm).
  int y = Y - (M <= 2 ? 1 : 0);
  int era = (y >= 0 ? y : y - 399) / 400;
  int yoe = y - era * 400;
  int doy = (153 * (M + (M > 2 ? -3 : 9)) + 2) / 5 + D - 1;
  int doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  int64_t days = static_cast<int64_t>(era) * 146097 + doe - 719468;
  out = days * 86400 + h * 3600 + m * 60 + sec - offset;
  return true;
}

Result<std::vector<TreeEntry>> decodeTree(const Json& j) { return decodeList<TreeEntry>(j, decodeTreeEntry); }
Result<std::vector<glCommit>> decodeCommits(const Json& j) { return decodeList<glCommit>(j, decodeCommit); }
Result<std::vector<glMember>> decodeMembers(const Json& j) { return decodeList<glMember>(j, decodeMember); }
Result<std::vector<glNote>> decodeNotes(const Json& j) { return decodeList<glNote>(j, decodeNote); }

Result<glIssue> decodeIssue(const Json& e) {
  glIssue is;
  if (e.is_null()) return is;
  if (!e.is_object()) return badShape("应为对象");
  if (!readInt(e, "iid", is.IID)) return badField("iid");
  if (!readText(e, "title", is.Title)) return badField("title");
  if (!readText(e, "description", is.Description)) return badField("description");
  if (!readText(e, "state", is.State)) return badField("state");
  auto l = e.find("labels");
  if (l != e.end() && !l->is_null()) {
    if (!l->is_array()) return badField("labels");
    for (const auto& x : *l) {
      if (x.is_null()) {
        is.Labels.emplace_back();
        continue;
      }
      if (!x.is_string()) return badField("labels");
      is.Labels.push_back(x.get<std::string>());
    }
  }
  if (!readText(e, "web_url", is.WebURL)) return badField("web_url");
  if (!readTime(e, "created_at", is.CreatedAt)) return badField("created_at");
  if (!readInt(e, "user_notes_count", is.NotesCount)) return badField("user_notes_count");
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

// ---- worker pool -------------------------------------------------------------

Outcome eachConcurrent(const Context& ctx, int m, size_t n, const std::function<Outcome(const Context&, size_t)>& f) {
  if (n == 0) return {};
  Context c = ctx.withCancel();
  size_t w = std::min(static_cast<size_t>(std::max(m, 1)), n);
  std::mutex mu;  // guards next and first
  size_t next = 0;
  std::optional<Error> first;
  auto worker = [&] {
    for (;;) {
      size_t i;
      {
        std::lock_guard<std::mutex> lock(mu);
        if (next >= n || c.done()) return;
        i = next++;
      }
      Outcome o = f(c, i);
      if (!o) {
        {
          std::lock_guard<std::mutex> lock(mu);
          if (!first) first = o.error();
        }
        c.cancel();
        return;
      }
    }
  };
  std::vector<std::thread> threads;
  threads.reserve(w);
  for (size_t k = 0; k < w; k++) {
    try {
      threads.emplace_back(worker);
    } catch (const std::system_error&) {
      break;  // fewer workers still finish the job
    }
  }
  if (threads.empty()) worker();
  for (auto& t : threads) t.join();
  c.cancel();
  if (first) return *first;
  return {};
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
  if (getJSON(ctx, projectURL(""), &j) && j.is_object()) readText(j, "default_branch", ref);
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
    if (!total.empty() && total.size() <= 6 && std::all_of(total.begin(), total.end(), [](char c) { return c >= '0' && c <= '9'; }))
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
    eachConcurrent(ctx, kWorkers, pages.size(), [&](const Context& c, size_t i) -> Outcome {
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
  std::string url = projectURL("/repository/commits?per_page=100&ref_name=" + formEscape(Ref(ctx)) +
                               "&path=" + formEscape(path));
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

// ---- mirror and history --------------------------------------------------------

Result<SyncResultAPI> GitLab::Sync(const Context& ctx, const std::string& dirArg,
                                   const std::function<void(const std::string&)>& progressFn, const MirrorBlobs* held,
                                   std::string* oldOut) {
  auto progress = [&](const std::string& text) {
    if (progressFn) progressFn(text);
  };
  progress("正在读取仓库目录…");
  auto tree = Tree(ctx);
  if (!tree) return tree.error();

  MetaMap meta;
  struct SkillFile {
    std::string path, id;
  };
  std::vector<SkillFile> skills;
  for (const auto& e : *tree) {
    if (e.Type != "blob") continue;
    if (e.Path.size() >= 9 && hasSuffix(e.Path, "/SKILL.md")) skills.push_back({e.Path, e.Id});
    auto parts = split(e.Path, "/");
    for (size_t k = parts.size() - 1; k >= 1; k--) {
      std::vector<std::string> prefix(parts.begin(), parts.begin() + static_cast<std::ptrdiff_t>(k));
      meta[join(prefix, "/")].Files++;
    }
  }
  if (skills.empty()) return Err("仓库里没有找到任何 SKILL.md");
  for (const auto& e : *tree) {
    if (e.Type != "tree") continue;
    auto it = meta.find(e.Path);
    if (it != meta.end()) it->second.TreeId = e.Id;
  }
  MirrorBlobs blobs;
  for (const auto& f : skills)
    if (safeRel(f.path)) blobs[f.path] = f.id;

  fs::path dirPath = fs::path(dirArg).lexically_normal();
  if (dirPath.filename().empty()) dirPath = dirPath.parent_path();
  std::string dir = dirPath.string();
  if (dir.empty() || dir == "." || dir == "/") return Err("缓存目录不能是 " + goQuote(dirArg));

  SyncResultAPI res;
  res.Dir = dirArg;
  res.Meta = std::move(meta);
  res.Files = static_cast<int>(tree->size());
  res.Skills = static_cast<int>(skills.size());
  // Everything needed from the listing is taken; on a large repository it is
  // the biggest thing held during the downloads.
  std::vector<TreeEntry>().swap(*tree);
  std::error_code ec;
  // Blob ids name content, so equal ids mean the mirror already holds these
  // very files.
  bool known = std::none_of(skills.begin(), skills.end(), [](const SkillFile& f) { return f.id.empty(); });
  if (held && known && *held == blobs && fs::is_directory(dir, ec)) {
    res.Ref = Ref(ctx);
    res.Blobs = std::move(blobs);
    return res;
  }

  // Fetch into a fresh sibling and swap it in only when every file arrived,
  // so a failed or cancelled sync never leaves half a mirror behind.
  if (!dirPath.parent_path().empty()) {
    Outcome o = mkdirAll(dirPath.parent_path().string(), 0755);
    if (!o) return o.error();
  }
  // Leftovers of a run that died between fetching and swapping. Within one
  // process (held given) the moved-aside mirrors may still be being removed
  // by the caller.
  if (!held) removeStaleSiblings(dirPath);
  std::string fresh = dir + ".new-" + randomSuffix();
  if (::mkdir(fresh.c_str(), 0755) != 0) return Err(sysErr("mkdir", fresh));

  // A file of the current mirror can stand for the listed blob when the last
  // run says it holds that blob or, without that word, when its content has
  // that id. It is linked, not copied: mirror files are only ever replaced,
  // never written in place.
  auto reuse = [&](const SkillFile& f, const std::string& rel, const std::string& target) {
    if (f.id.empty()) return false;
    std::string old = dir + "/" + rel;
    if (held) {
      auto it = held->find(f.path);
      if (it == held->end() || it->second != f.id) return false;
    } else {
      std::string body;
      if (!readSmallFile(old, kRawFileCap, body) || gitBlobId(body) != f.id) return false;
    }
    if (::link(old.c_str(), target.c_str()) == 0) return true;
    std::string body;
    return readSmallFile(old, kRawFileCap, body) && writeFile(target, body).ok();
  };

  progress("正在读取 " + std::to_string(skills.size()) + " 份技能说明…");
  std::atomic<int> done{0}, fetchedCount{0};
  const int total = static_cast<int>(skills.size());
  Outcome fetched = eachConcurrent(ctx, kWorkers, skills.size(), [&](const Context& c, size_t i) -> Outcome {
    const SkillFile& f = skills[i];
    auto rel = safeRel(f.path);
    if (!rel) return {};  // would land outside the cache directory
    std::string target = fresh + "/" + *rel;
    Outcome o = mkdirAll(fs::path(target).parent_path().string(), 0755);
    if (!o) return o;
    if (!reuse(f, *rel, target)) {
      auto body = RawFile(c, f.path);
      if (!body) return Err("读取 " + f.path + " 失败：" + body.error().msg);
      fetchedCount++;
      o = writeFile(target, *body);
      if (!o) return o;
    }
    int n = ++done;
    if (n % 10 == 0) progress("正在读取技能说明… " + std::to_string(n) + "/" + std::to_string(total));
    return {};
  });
  if (!fetched) {
    removeTree(fresh);
    return fetched.error();
  }
  auto swapped = swapIn(fresh, dir);
  if (!swapped) {
    removeTree(fresh);
    return swapped.error();
  }
  if (oldOut)
    *oldOut = *swapped;
  else if (!swapped->empty())
    removeTree(*swapped);

  res.Ref = Ref(ctx);
  res.Blobs = std::move(blobs);
  res.Fetched = fetchedCount.load();
  res.Changed = true;
  return res;
}

std::vector<std::optional<Commit>> GitLab::ReadHistories(const Context& ctx, const std::vector<std::string>& paths) {
  // Each item writes only its own slot.
  std::vector<std::optional<Commit>> out(paths.size());
  eachConcurrent(ctx, kWorkers, paths.size(), [&](const Context& c, size_t i) -> Outcome {
    auto r = CommitsForRaw(c, paths[i]);
    if (r) out[i] = std::move(*r);
    return {};
  });
  return out;
}

HistoryMap GitLab::LoadHistory(const Context& ctx, const std::vector<std::string>& paths) {
  HistoryMap out;
  out.reserve(paths.size());
  auto read = ReadHistories(ctx, paths);
  for (size_t i = 0; i < paths.size(); i++)
    if (read[i] && read[i]->At != 0) out[paths[i]] = displayed(*read[i]);
  return out;
}

// ---- probe ---------------------------------------------------------------------

std::vector<ProbeStep> GitLab::Probe(const Context& ctx) {
  std::vector<TreeEntry> entries;
  std::string sample = "README.md";
  std::string sampleDir = "README.md";
  auto isSkillFile = [](const std::string& p) { return p.size() >= 9 && hasSuffix(p, "/SKILL.md"); };

  struct Step {
    const char* label;
    bool fatal;
    std::function<Result<std::string>()> run;
  };
  const Step steps[] = {
      {"项目可见 /projects/:id", true,
       [&]() -> Result<std::string> {
         Json j;
         auto h = getJSON(ctx, projectURL(""), &j);
         if (!h) return h.error();
         std::string name, visibility, branch;
         if (!j.is_object() || !readText(j, "name", name) || !readText(j, "visibility", visibility) ||
             !readText(j, "default_branch", branch))
           return badShape("项目记录");
         {
           std::lock_guard<std::mutex> lock(mu_);
           if (ref_.empty()) ref_ = branch;
         }
         return name + " · " + visibility + " · 默认分支 " + branch;
       }},
      {"令牌身份 /user", false,
       [&]() -> Result<std::string> {
         std::string base = cfg_.BaseURL;
         if (hasSuffix(base, "/")) base.pop_back();
         Json j;
         auto h = getJSON(ctx, base + "/api/v4/user", &j);
         if (!h) return h.error();
         std::string user;
         if (!j.is_object() || !readText(j, "username", user)) return badShape("用户记录");
         return user + "（项目令牌通常是 project_<id>_bot）";
       }},
      {"目录树 /repository/tree", true,
       [&]() -> Result<std::string> {
         auto t = Tree(ctx);
         if (!t) return t.error();
         entries = std::move(*t);
         int skills = 0;
         for (const auto& e : entries) {
           if (!isSkillFile(e.Path)) continue;
           if (skills++ == 0) {
             sample = e.Path;
             sampleDir = e.Path.substr(0, e.Path.size() - 9);
           }
         }
         return std::to_string(entries.size()) + " 个条目，其中 " + std::to_string(skills) + " 份 SKILL.md";
       }},
      {"文件正文 /repository/files/:path/raw", true,
       [&]() -> Result<std::string> {
         auto f = RawFile(ctx, sample);
         if (!f) return f.error();
         return sample + " → " + std::to_string(f->size()) + " 字节";
       }},
      {"提交历史 /repository/commits?path=", false,
       [&]() -> Result<std::string> {
         auto c = CommitsFor(ctx, sampleDir);
         if (!c) return c.error();
         if (c->At == 0) return std::string("接口通，但这个目录没有提交记录");
         return "最后由 " + c->By + " 改于 " + localDate(c->At);
       }},
      {"子目录打包 /repository/archive.zip?path=", false,
       [&]() -> Result<std::string> {
         size_t bytes = 0;
         Outcome o = ArchiveZip(ctx, sampleDir, [&](const char*, size_t n) {
           bytes += n;
           return true;
         });
         if (!o) return o.error();
         char kb[64];
         std::snprintf(kb, sizeof kb, "%.1f", static_cast<double>(bytes) / 1024.0);
         return sampleDir + " → " + kb + " KB（这条不通就下载不了技能包，没有退路）";
       }},
      {"读心愿 /issues", false,
       [&]() -> Result<std::string> {
         const std::string label = "技能心愿";
         Json j;
         auto h = getJSON(ctx, projectURL("/issues?per_page=1&labels=" + formEscape(label)), &j);
         if (!h) return h.error();
         if (!j.is_null() && !j.is_array()) return badShape("应为列表");
         return "接口通，当前带「" + label + "」标签的心愿 " + std::to_string(j.size()) + " 条起";
       }},
      {"提心愿 /issues (POST)", false,
       []() -> Result<std::string> {
         return std::string("未自动测试 —— 会真建一条 issue。用 `tolvane probe --write` 测");
       }},
  };

  std::vector<ProbeStep> out;
  for (const auto& s : steps) {
    auto start = Context::Clock::now();
    Result<std::string> r = s.run();
    ProbeStep p;
    p.Elapsed = elapsedText(Context::Clock::now() - start);
    p.Name = s.label;
    p.OK = r.has_value();
    p.Detail = r ? *r : r.error().msg;
    p.Fatal = s.fatal;
    out.push_back(std::move(p));
  }
  return out;
}
