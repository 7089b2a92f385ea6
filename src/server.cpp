#include "server.h"

#include <poll.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <dirent.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "agents.h"
#include "gitlab.h"
#include "logging.h"
#include "store.h"
#include "text.h"
#include "webfiles.h"

namespace {

// The largest request body read into memory (a wish text may run to tens of KB).
constexpr size_t kMaxBody = 1 << 20;
// The most request threads at once; beyond it connections wait in the queue.
constexpr size_t kMaxThreads = 1024;

// Form values of the current request's urlencoded body, set by the route
// wrapper on the thread that runs the handler.
thread_local const httplib::Params* tlBodyForm = nullptr;

// A task queue that starts a new thread whenever no worker is idle, up to
// kMaxThreads: long AI requests and idle keep-alive connections each hold a
// thread, so a fixed pool would starve quick requests behind them.
class GrowingQueue : public httplib::TaskQueue {
 public:
  void enqueue(std::function<void()> fn) override {
    std::unique_lock<std::mutex> lock(mu_);
    jobs_.push_back(std::move(fn));
    if (idle_ > 0 || threads_ >= kMaxThreads) {
      cv_.notify_one();
      return;
    }
    threads_++;
    std::thread([this] { work(); }).detach();
  }
  void shutdown() override {
    std::unique_lock<std::mutex> lock(mu_);
    stop_ = true;
    cv_.notify_all();
    done_.wait(lock, [this] { return threads_ == 0; });
  }

 private:
  void work() {
    std::unique_lock<std::mutex> lock(mu_);
    while (true) {
      if (!jobs_.empty()) {
        auto fn = std::move(jobs_.front());
        jobs_.pop_front();
        lock.unlock();
        fn();
        lock.lock();
        continue;
      }
      if (stop_) break;
      idle_++;
      // Idle workers beyond a small reserve leave after a minute.
      bool woke = cv_.wait_for(lock, std::chrono::seconds(60), [this] { return stop_ || !jobs_.empty(); });
      idle_--;
      if (!woke && threads_ > 16) break;
    }
    threads_--;
    done_.notify_all();
  }
  std::mutex mu_;  // guards jobs_, idle_, threads_, stop_
  std::condition_variable cv_, done_;
  std::deque<std::function<void()>> jobs_;
  size_t idle_ = 0, threads_ = 0;
  bool stop_ = false;
};

std::string contentTypeFor(const std::string& path) {
  static const std::pair<const char*, const char*> types[] = {
      {".html", "text/html; charset=utf-8"}, {".css", "text/css; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"}, {".json", "application/json"},
      {".svg", "image/svg+xml"}, {".png", "image/png"}, {".ico", "image/x-icon"},
      {".txt", "text/plain; charset=utf-8"}, {".woff2", "font/woff2"}};
  for (const auto& [ext, type] : types)
    if (hasSuffix(path, ext)) return type;
  return "application/octet-stream";
}

std::string htmlEscape(const std::string& s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

// Whether the client of this request has closed its side of the connection.
// The socket is found by its address pair; fds are re-checked every call so
// a reused descriptor is never mistaken for the client's.
bool clientGone(const std::string& remote, int rport, int lport) {
  DIR* d = opendir("/proc/self/fd");
  if (!d) return false;
  bool gone = false;
  while (dirent* e = readdir(d)) {
    int fd = std::atoi(e->d_name);
    if (fd <= 2) continue;
    sockaddr_storage peer{}, local{};
    socklen_t pl = sizeof peer, ll = sizeof local;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &pl) != 0) continue;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &ll) != 0) continue;
    auto port = [](const sockaddr_storage& a) {
      if (a.ss_family == AF_INET) return static_cast<int>(ntohs(reinterpret_cast<const sockaddr_in&>(a).sin_port));
      if (a.ss_family == AF_INET6) return static_cast<int>(ntohs(reinterpret_cast<const sockaddr_in6&>(a).sin6_port));
      return -1;
    };
    if (port(peer) != rport || port(local) != lport) continue;
    char buf[INET6_ADDRSTRLEN] = {0};
    if (peer.ss_family == AF_INET)
      inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in&>(peer).sin_addr, buf, sizeof buf);
    else
      inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6&>(peer).sin6_addr, buf, sizeof buf);
    if (remote != buf) continue;
    pollfd p{fd, POLLRDHUP, 0};
    if (poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR))) gone = true;
    break;
  }
  closedir(d);
  return gone;
}

}  // namespace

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
  return j;
}

Server::Server(Config c, Store* st, GitLab* g, std::string d)
    : cfg(std::move(c)),
      store(st),
      gl(g),
      dir(std::move(d)),
      trustProxy(cfg.TrustProxy),
      started(std::chrono::steady_clock::now()) {
  state_.Phase = "syncing";
  state_.Message = "启动中…";
}

std::shared_ptr<const Published> Server::published() const {
  std::shared_lock lock(mu_);
  return pub_;
}

std::shared_ptr<const Index> Server::index() const {
  std::shared_lock lock(mu_);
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
  if (state_.Phase == "ready") return;
  state_.Phase = phase;
  state_.Message = message;
}

Visitor Server::identify(httplib::Response& res, const httplib::Request& req) {
  return visitor(res, req, store, trustProxy);
}

void writeRawJSON(httplib::Response& res, const std::string& json) {
  res.status = 200;
  res.set_content(json + "\n", "application/json; charset=utf-8");
}

void writeJSON(httplib::Response& res, const Json& v) {
  std::string body = encodeJSON(v);
  if (body.empty()) {
    res.status = 200;
    res.set_content("", "application/json; charset=utf-8");
    return;
  }
  writeRawJSON(res, body);
}

void writeText(httplib::Response& res, int status, const std::string& msg) {
  res.status = status;
  res.headers.erase("Content-Length");
  res.set_header("X-Content-Type-Options", "nosniff");
  res.set_content(msg + "\n", "text/plain; charset=utf-8");
}

std::string queryValue(const httplib::Request& req, const std::string& key) {
  auto it = req.params.find(key);
  return it == req.params.end() ? "" : it->second;
}

std::string formValue(const httplib::Request& req, const std::string& key) {
  // Body values come before query values, as browsers' form posts expect.
  if (tlBodyForm) {
    auto it = tlBodyForm->find(key);
    if (it != tlBodyForm->end()) return it->second;
  }
  return queryValue(req, key);
}

Context requestContext(const httplib::Request& req, std::chrono::milliseconds d) {
  std::string remote = req.remote_addr;
  int rport = req.remote_port, lport = req.local_port;
  auto ctx = Context::Background().withTimeout(d);
  if (rport <= 0) return ctx;
  // Looking the socket up costs a directory scan; once a second is plenty.
  auto last = std::make_shared<std::atomic<int64_t>>(0);
  return ctx.withProbe([remote, rport, lport, last] {
    int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::now().time_since_epoch())
                      .count();
    if (now - last->load() < 1000) return false;
    last->store(now);
    return clientGone(remote, rport, lport);
  });
}

void handleStatus(Server& s, const httplib::Request&, httplib::Response& res) {
  Status st = s.status();
  st.Version = std::string(kVersion) + " · " + kBuildStamp;
  st.AI = s.cfg.AI.Enabled();
  st.Wish = s.gl && s.gl->enabled();
  writeJSON(res, toJSON(st));
}

void handleEnv(Server&, const httplib::Request&, httplib::Response& res) {
  Json list = Json::array();
  for (const auto& a : agents()) list.push_back(toJSON(a));
  Json j;
  j["agents"] = list;
  writeJSON(res, j);
}

void handleStatic(Server& s, const httplib::Request& req, httplib::Response& res) {
  Visitor v = s.identify(res, req);
  const std::string& path = req.path;
  if (path == "/admin.html") {
    res.set_redirect("/admin", 302);
    return;
  }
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
  std::string rel = path == "/" ? "index.html" : path.substr(1);
  if (const WebFile* f = findWebFile(rel)) {
    // The status stays unset so the library answers 206 for a Range request.
    res.set_content(std::string(reinterpret_cast<const char*>(f->data), f->size), contentTypeFor(rel));
    return;
  }
  std::string dirPrefix = rel.empty() || hasSuffix(rel, "/") ? rel : rel + "/";
  auto names = listWebDir(dirPrefix);
  if (!names.empty() && !contains(rel, "..")) {
    if (!hasSuffix(path, "/")) {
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

struct Route {
  const char* pattern;  // a regular expression over the decoded path
  Handler handler;
};

const Route kRoutes[] = {
    {"/api/status", handleStatus},
    {"/api/index", handleIndex},
    {"/api/env", handleEnv},
    {"/api/search", handleSearch},
    {"/api/skill", handleSkill},
    {"/api/ask", handleAsk},
    {"/api/aistatus", handleAIStatus},
    {"/api/explain", handleExplain},
    {"/api/download", handleDownload},
    {"/dl/.*", handleDownloadPath},
    {"/api/star", handleStar},
    {"/api/me", handleMe},
    {"/api/advise", handleAdvise},
    {"/api/wishes", handleWishes},
    {"/api/wish/new", handleWishNew},
    {"/api/wish/vote", handleWishVote},
    {"/admin", handleAdminPage},
    {"/api/admin/stats", handleAdminStats},
    {"/api/admin/people", handleAdminPeople},
    {".*", handleStatic},  // everything no other pattern takes
};

bool isFormBody(const httplib::Request& req) {
  std::string ct = asciiLower(req.get_header_value("Content-Type"));
  return hasPrefix(ct, "application/x-www-form-urlencoded");
}

}  // namespace

void routes(Server& s, httplib::Server& srv) {
  for (const Route& r : kRoutes) {
    Handler h = r.handler;
    auto plain = [&s, h](const httplib::Request& req, httplib::Response& res) { h(s, req, res); };
    // Bodies are read here, under our own cap, because the library refuses
    // form bodies over 8 KB before any handler sees them.
    auto withBody = [&s, h](const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& read) {
      std::string body;
      bool tooBig = false;
      read([&](const char* data, size_t len) {
        if (body.size() + len > kMaxBody) {
          tooBig = true;
          return false;
        }
        body.append(data, len);
        return true;
      });
      if (tooBig) {
        writeText(res, 413, "请求太大了");
        return;
      }
      httplib::Params form;
      if (isFormBody(req)) httplib::detail::parse_query_text(body, form);
      tlBodyForm = &form;
      h(s, req, res);
      tlBodyForm = nullptr;
    };
    srv.Get(r.pattern, plain);
    srv.Delete(r.pattern, plain);
    srv.Options(r.pattern, plain);
    srv.Post(r.pattern, withBody);
    srv.Put(r.pattern, withBody);
    srv.Patch(r.pattern, withBody);
  }
}

void tuneServer(httplib::Server& srv) {
  srv.new_task_queue = [] { return new GrowingQueue(); };
  srv.set_tcp_nodelay(true);
  srv.set_keep_alive_max_count(100000);
  srv.set_keep_alive_timeout(10);
  // Each read of a request must progress within 10 s (headers cannot dribble
  // in forever); answers to slow clients, such as large downloads, may take long.
  srv.set_read_timeout(10, 0);
  srv.set_write_timeout(300, 0);
  srv.set_payload_max_length(kMaxBody);
  srv.set_exception_handler([](const httplib::Request& req, httplib::Response& res, std::exception_ptr ep) {
    std::string what = "unknown error";
    try {
      if (ep) std::rethrow_exception(ep);
    } catch (const std::exception& e) {
      what = e.what();
    } catch (...) {
    }
    logLine("http: panic serving " + req.remote_addr + ": " + what);
    writeText(res, 500, "Internal Server Error");
  });
}

std::string listenAndServe(httplib::Server& srv, const std::string& addr) {
  size_t colon = addr.rfind(':');
  if (colon == std::string::npos) return "listen tcp: address " + addr + ": missing port in address";
  std::string host = addr.substr(0, colon);
  std::string portText = addr.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host.empty()) host = "0.0.0.0";
  int port = 0;
  for (char c : portText) {
    if (c < '0' || c > '9') return "listen tcp: lookup port " + portText + ": unknown port";
    port = port * 10 + (c - '0');
    if (port > 65535) return "listen tcp: address " + portText + ": invalid port";
  }
  if (portText.empty()) return "listen tcp: address " + addr + ": missing port in address";
  tuneServer(srv);
  // httplib listens with a backlog of 5, so a burst of new connections beyond
  // that is refused or stalls in SYN retries; the socket is caught as it is
  // made and its backlog raised to the system's limit once bound.
  int listenFd = -1;
  srv.set_socket_options([&listenFd](socket_t sock) {
    httplib::default_socket_options(sock);
    listenFd = sock;
  });
  bool bound = srv.bind_to_port(host, port);
  srv.set_socket_options(httplib::default_socket_options);
  if (!bound) return "listen tcp " + addr + ": bind: address already in use or not available";
  if (listenFd >= 0) ::listen(listenFd, SOMAXCONN);
  if (!srv.listen_after_bind()) return "listen tcp " + addr + ": server stopped";
  return "";
}
