/*
 * Serves the HTTP front. A route table maps paths to handlers and marks which handlers are quick,
 * what body each reads and which accept only POST; routes() binds them to the Server and
 * instrument() registers route names and a timing observer with metrics. The Server keeps the
 * published index, status, meta and history behind one shared mutex and hands them out as shared
 * pointers or copies. Helpers write JSON or text, read query and form values, build request
 * contexts that notice a client hanging up, and serve embedded page files with single-range
 * support.
 */
#include "server.h"

#include <poll.h>

#include <mutex>

#include "agents.h"
#include "gitlab.h"
#include "logging.h"
#include "metrics.h"
#include "store.h"
#include "text.h"
#include "version.h"
#include "webfiles.h"

namespace {

std::string contentTypeFor(const std::string& path) {
  // Matched by suffix in this order; the first hit wins, and an unknown extension falls back to
  // application/octet-stream.
  static const std::pair<const char*, const char*> types[] = {{".html", "text/html; charset=utf-8"},
                                                              {".css", "text/css; charset=utf-8"},
                                                              {".js", "text/javascript; charset=utf-8"},
                                                              {".json", "application/json"},
                                                              {".svg", "image/svg+xml"},
                                                              {".png", "image/png"},
                                                              {".ico", "image/x-icon"},
                                                              {".txt", "text/plain; charset=utf-8"},
                                                              {".woff2", "font/woff2"}};
  for (const auto& [ext, type] : types)
    if (hasSuffix(path, ext)) return type;
  return "application/octet-stream";
}

// One "bytes=" range of a file of the given size: [from, to) and whether it
// could be satisfied. Several ranges in one request are answered whole.
struct ByteRange {
  // asked means the header was one "bytes=" spec; ok means that spec also parsed and fit the size;
  // to is exclusive.
  bool asked = false, ok = false;
  size_t from = 0, to = 0;
};

ByteRange parseRange(const std::string& header, size_t size) {
  ByteRange r;
  std::string h = trimASCIISpace(header);
  // A missing header, another unit or a comma list leaves asked false, so the caller sends the
  // whole body instead of a 416.
  if (!hasPrefix(h, "bytes=") || contains(h, ",")) return r;
  r.asked = true;
  std::string spec = trimASCIISpace(h.substr(6));
  size_t dash = spec.find('-');
  if (dash == std::string::npos) return r;
  auto number = [](const std::string& t, size_t& out) {
    // At most 18 digits keeps out*10+digit below 2^63, so no overflow check is needed; empty text
    // or a non-digit fails.
    if (t.empty() || t.size() > 18) return false;
    out = 0;
    for (char c : t) {
      if (c < '0' || c > '9') return false;
      out = out * 10 + static_cast<size_t>(c - '0');
    }
    return true;
  };
  std::string a = trimASCIISpace(spec.substr(0, dash)), b = trimASCIISpace(spec.substr(dash + 1));
  size_t x = 0, y = 0;
  // For the suffix form with a size of 1000, "bytes=-300" gives [700,1000). A y at or past the
  // size gives the whole file, and y of 0 or an empty file is unsatisfiable.
  if (a.empty()) {  // the last y bytes
    if (!number(b, y) || y == 0 || size == 0) return r;
    r.from = y >= size ? 0 : size - y;
    r.to = size;
  } else {
    // A start at or past the end is unsatisfiable, and an end past the file is clamped. With a
    // size of 1000, "bytes=900-5000" and "bytes=900-" both give [900,1000).
    if (!number(a, x) || x >= size) return r;
    if (b.empty()) {
      y = size - 1;
    } else if (!number(b, y) || y < x) {
      return r;
    }
    r.from = x;
    r.to = std::min(y, size - 1) + 1;
  }
  r.ok = true;
  return r;
}

// Serves bytes that live as long as the process (the embedded page files),
// honouring a single Range.
void serveBytes(const Request& req, Response& res, std::string_view data, const std::string& type) {
  res.set_header("Accept-Ranges", "bytes");
  ByteRange range = parseRange(req.get_header_value("Range"), data.size());
  if (range.asked && !range.ok) {
    res.set_header("Content-Range", "bytes */" + std::to_string(data.size()));
    writeText(res, 416, "Range Not Satisfiable");
    return;
  }
  if (range.asked) {
    res.status = 206;
    // Content-Range's end is inclusive, hence to - 1: [700,1000) prints "bytes 700-999/1000".
    res.set_header("Content-Range", "bytes " + std::to_string(range.from) + "-" + std::to_string(range.to - 1) + "/" +
                                        std::to_string(data.size()));
    data = data.substr(range.from, range.to - range.from);
  } else {
    res.status = 200;
  }
  // The callback keeps a view, not a copy, so data must outlive the response; each call returns
  // everything from offset on.
  res.set_stream(data.size(), type, [data](size_t offset) { return data.substr(offset); });
}

// Escapes byte by byte; UTF-8 sequences never contain these ASCII bytes, so they pass through
// whole.
std::string htmlEscape(const std::string& s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

}  // namespace

// detail, repo, ref, skills and syncedAt are left out when empty or zero; every other field is
// written every time.
Json toJSON(const Status& s) {
  Json j;
  j["phase"] = s.Phase;
  j["message"] = s.Message;
  if (!s.Detail.empty()) j["detail"] = s.Detail;
  j["version"] = s.Version;
  if (!s.Repo.empty()) j["repo"] = s.Repo;
  if (!s.Ref.empty()) j["ref"] = s.Ref;
  if (s.Skills != 0) j["skills"] = s.Skills;
  if (s.SyncedAt != 0) j["syncedAt"] = s.SyncedAt;
  j["hasHistory"] = s.HasHistory;
  j["ai"] = s.AI;
  j["wish"] = s.Wish;
  j["lastSyncMs"] = s.LastSyncMs;
  j["lastSyncFetched"] = s.LastSyncFetched;
  return j;
}

Server::Server(Config c, Store* st, GitLab* g, std::string d)
    : cfg(std::move(c)),
      store(st),
      gl(g),
      dir(std::move(d)),
      trustProxy(cfg.TrustProxy),
      started(std::chrono::steady_clock::now()) {
  // The status stays in phase "syncing" until setState or setState2 changes it.
  state_.Phase = "syncing";
  state_.Message = "启动中…";
}

// The shared lock is held only to copy the pointer, so a snapshot stays usable after pub_ is
// replaced.
std::shared_ptr<const Published> Server::published() const {
  std::shared_lock lock(mu_);
  return pub_;
}

std::shared_ptr<const Index> Server::index() const {
  std::shared_lock lock(mu_);
  // Null until something is published.
  return pub_ ? pub_->idx : nullptr;
}

Status Server::status() const {
  std::shared_lock lock(mu_);
  return state_;
}

std::shared_ptr<const MetaMap> Server::meta() const {
  std::shared_lock lock(mu_);
  return meta_;
}

std::shared_ptr<const HistoryMap> Server::history() const {
  std::shared_lock lock(mu_);
  return history_;
}

void Server::setState(const std::string& phase, const std::string& message) {
  std::unique_lock lock(mu_);
  state_.Phase = phase;
  state_.Message = message;
}

void Server::setState2(const std::string& phase, const std::string& message) {
  std::unique_lock lock(mu_);
  // Unlike setState, this does nothing once the phase is "ready", so a late progress message
  // cannot pull the status back.
  if (state_.Phase == "ready") return;
  state_.Phase = phase;
  state_.Message = message;
}

Visitor Server::identify(Response& res, const Request& req) { return visitor(res, req, store, trustProxy); }

void writeRawJSON(Response& res, const std::string& json) {
  res.status = 200;
  res.set_content(json + "\n", "application/json; charset=utf-8");
}

void writeJSON(Response& res, const Json& v) {
  std::string body = encodeJSON(v);
  // An empty encoding becomes an empty 200 body, without the newline that writeRawJSON appends.
  if (body.empty()) {
    res.status = 200;
    res.set_content("", "application/json; charset=utf-8");
    return;
  }
  writeRawJSON(res, body);
}

void writeText(Response& res, int status, const std::string& msg) {
  res.status = status;
  res.headers.erase("Content-Length");
  res.set_header("X-Content-Type-Options", "nosniff");
  res.set_content(msg + "\n", "text/plain; charset=utf-8");
}

std::string queryValue(const Request& req, const std::string& key) {
  auto it = req.params.find(key);
  return it == req.params.end() ? "" : it->second;
}

std::string formValue(const Request& req, const std::string& key) {
  // Body values come before query values, as browsers' form posts expect.
  auto it = req.form.find(key);
  if (it != req.form.end()) return it->second;
  return queryValue(req, key);
}

Context requestContext(const Request& req, std::chrono::milliseconds d) {
  auto ctx = Context::Background().withTimeout(d);
  // Every context carries the deadline d. A negative descriptor gets only the deadline.
  if (req.fd < 0) return ctx;
  // The connection stays open until the answer is written, so the descriptor
  // is the client's for as long as the handler runs; nothing else reads it
  // meanwhile. A closed or half-closed client side shows as RDHUP.
  int fd = req.fd;
  return ctx.withProbe([fd] {
    pollfd p{fd, POLLRDHUP, 0};
    // Polling with a zero timeout never waits, and plain readable data does not count; only
    // hang-up or error bits make the probe report the client as gone.
    return poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
  });
}

void handleStatus(Server& s, const Request&, Response& res) {
  Status st = s.status();
  // Version, AI and Wish are filled in per request from the config and client, not kept in state_.
  st.Version = std::string(kVersion) + " · " + kBuildStamp;
  st.AI = s.cfg.AI.Enabled();
  st.Wish = s.gl && s.gl->enabled();
  // Pages poll the status several times a second and it rarely changes:
  // each thread keeps the text of the last status it answered.
  thread_local Status last;
  thread_local std::shared_ptr<const std::string> text;
  // Each worker thread re-encodes only when the status differs from the last one it answered;
  // otherwise it reuses the cached text.
  if (!text || !(st == last)) {
    std::string body = encodeJSON(toJSON(st));
    text = std::make_shared<const std::string>(body.empty() ? body : body + "\n");
    last = st;
  }
  res.status = 200;
  res.set_stream(text->size(), "application/json; charset=utf-8",
                 [t = text](size_t offset) { return std::string_view(*t).substr(offset); });
}

void handleEnv(Server&, const Request&, Response& res) {
  Json list = Json::array();
  for (const auto& a : agents()) list.push_back(toJSON(a));
  Json j;
  j["agents"] = list;
  writeJSON(res, j);
}

void handleStatic(Server& s, const Request& req, Response& res) {
  Visitor v = s.identify(res, req);
  const std::string& path = req.path;
  // /admin.html redirects before anything is logged, while /index.html redirects only after the
  // visit is logged and the cache header is set.
  if (path == "/admin.html") {
    res.set_redirect("/admin", 302);
    return;
  }
  // The root and .html pages are never stored by caches and are logged as visits when a store
  // exists; other files are revalidated on each use.
  if (path == "/" || hasSuffix(path, ".html")) {
    res.set_header("Cache-Control", "no-store");
    if (s.store) s.store->Log(v.uid, v.ip, "visit", "");
  } else {
    res.set_header("Cache-Control", "no-cache");
  }
  if (path == "/index.html") {
    res.set_redirect("/", 301);
    return;
  }
  // "/" maps to index.html; any other path loses its leading slash to form the embedded file's
  // name.
  std::string rel = path == "/" ? "index.html" : path.substr(1);
  if (const WebFile* f = findWebFile(rel)) {
    serveBytes(req, res, std::string_view(reinterpret_cast<const char*>(f->data), f->size), contentTypeFor(rel));
    return;
  }
  // A path that is no file is tried as a directory prefix, and a listing also needs entries and no
  // ".." in the path.
  std::string dirPrefix = rel.empty() || hasSuffix(rel, "/") ? rel : rel + "/";
  auto names = listWebDir(dirPrefix);
  if (!names.empty() && !contains(rel, "..")) {
    if (!hasSuffix(path, "/")) {
      // The redirect is relative to the last segment, so "/fonts" goes to "fonts/" and the
      // listing's bare names then resolve inside the directory.
      res.set_redirect(path.substr(path.rfind('/') + 1) + "/", 301);
      return;
    }
    std::string html = "<pre>\n";
    for (const auto& n : names) html += "<a href=\"" + htmlEscape(n) + "\">" + htmlEscape(n) + "</a>\n";
    html += "</pre>\n";
    res.status = 200;
    res.set_content(html, "text/html; charset=utf-8");
    return;
  }
  writeText(res, 404, "404 page not found");
}

namespace {

enum class Methods { kAny, kPost };

struct Route {
  const char* path;  // exact; with prefix, the whole subtree; "" takes what no other row takes
  bool prefix;
  BodyKind body;  // what the handler reads from a request body
  bool quick;     // never blocks: answered on the event loop
  Methods methods;
  Handler handler;
};

// The empty-path row is the fallback for anything no other row takes; only the first three rows
// are quick.
const Route kRoutes[] = {
    {"/api/status", false, BodyKind::kNone, true, Methods::kAny, handleStatus},
    // Reads the published index and the store's in-memory stars and names only.
    {"/api/index", false, BodyKind::kNone, true, Methods::kAny, handleIndex},
    {"/api/env", false, BodyKind::kNone, true, Methods::kAny, handleEnv},
    {"/api/search", false, BodyKind::kNone, false, Methods::kAny, handleSearch},
    {"/api/skill", false, BodyKind::kNone, false, Methods::kAny, handleSkill},
    {"/api/ask", false, BodyKind::kNone, false, Methods::kAny, handleAsk},
    {"/api/aistatus", false, BodyKind::kNone, false, Methods::kAny, handleAIStatus},
    {"/api/explain", false, BodyKind::kNone, false, Methods::kAny, handleExplain},
    {"/api/install", false, BodyKind::kNone, false, Methods::kAny, handleInstall},
    {"/api/download", false, BodyKind::kNone, false, Methods::kAny, handleDownload},
    {"/dl/", true, BodyKind::kNone, false, Methods::kAny, handleDownloadPath},
    {"/api/star", false, BodyKind::kForm, false, Methods::kPost, handleStar},
    {"/api/me", false, BodyKind::kForm, false, Methods::kAny, handleMe},
    {"/api/advise", false, BodyKind::kForm, false, Methods::kPost, handleAdvise},
    {"/api/wishes", false, BodyKind::kNone, false, Methods::kAny, handleWishes},
    {"/api/wish/new", false, BodyKind::kForm, false, Methods::kPost, handleWishNew},
    {"/api/wish/vote", false, BodyKind::kForm, false, Methods::kPost, handleWishVote},
    {"/admin", false, BodyKind::kNone, false, Methods::kAny, handleAdminPage},
    {"/api/admin/stats", false, BodyKind::kNone, false, Methods::kAny, handleAdminStats},
    {"/api/admin/people", false, BodyKind::kForm, false, Methods::kAny, handleAdminPeople},
    {"/metrics", false, BodyKind::kNone, false, Methods::kAny, handleMetrics},
    // Checks its method itself: a hook's sender is no visitor to identify.
    {"/api/hook/gitlab", false, BodyKind::kJSON, false, Methods::kAny, handleGitLabHook},
    {"/.well-known/", true, BodyKind::kNone, false, Methods::kAny, handleWellKnown},
    {"/t/", true, BodyKind::kNone, false, Methods::kAny, handleWellKnown},
    {"/b/", true, BodyKind::kNone, false, Methods::kAny, handleWellKnown},
    {"", false, BodyKind::kNone, false, Methods::kAny, handleStatic},
};

}  // namespace

void instrument(Server& s, HttpServer& http, const std::vector<HttpRoute>& table) {
  std::vector<std::string> names;
  for (const HttpRoute& r : table) names.push_back(r.path.empty() ? "/*" : r.prefix ? r.path + "*" : r.path);
  metrics().setRoutes(std::move(names));
  metrics().setModels(s.cfg.AI.Models);
  http.setObserver(
      [](size_t route, int status, std::chrono::nanoseconds took) { metrics().http(route, status, took); });
  // The Server keeps a pointer to http, so http must outlive any use of s.front.
  s.front = &http;
}

// Each wrapper captures s by reference, so the Server must outlive the returned routes.
std::vector<HttpRoute> routes(Server& s) {
  std::vector<HttpRoute> out;
  for (const Route& r : kRoutes) {
    Handler h = r.handler;
    if (r.methods == Methods::kPost) {
      // The visitor is still identified first, so a wrong method gets its cookie like any other request.
      out.push_back({r.path, r.prefix, r.body, r.quick, [&s, h](const Request& req, Response& res) {
                       if (req.method == "POST") return h(s, req, res);
                       s.identify(res, req);
                       writeText(res, 405, "只接受 POST");
                     }});
      continue;
    }
    out.push_back({r.path, r.prefix, r.body, r.quick, [&s, h](const Request& req, Response& res) { h(s, req, res); }});
  }
  return out;
}
