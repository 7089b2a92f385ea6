// The admin key check, the admin page route, usage statistics and roster editing.
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <map>

#include "abuse.h"
#include "context.h"
#include "metrics.h"
#include "people.h"
#include "server.h"
#include "store.h"
#include "text.h"
#include "webfiles.h"

using namespace std::chrono_literals;

namespace {

constexpr int64_t kStatsWindow = 2592000;  // 30 days
constexpr auto kRefreshDeadline = 2min;
// Wrong admin keys one client address may send before it has to wait.
constexpr int kKeyTries = 5;
constexpr auto kKeyWindow = 1min;
const char* const kCookieLabel = "tolvane-admin-cookie";

bool sameBytes(const std::string& a, const std::string& b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// What the "tn_admin" cookie holds: a value derived from the key, so the key
// itself never sits in a browser's cookie store or a proxy's log.
std::string cookieToken(const std::string& key) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (!HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
            reinterpret_cast<const unsigned char*>(kCookieLabel), std::char_traits<char>::length(kCookieLabel), mac,
            &n))
    return "";
  return hexLower(mac, n);
}

template <typename T>
Json listOrNull(const std::optional<std::vector<T>>& list) {
  if (!list) return nullptr;
  Json a = Json::array();
  for (const auto& x : *list) a.push_back(toJSON(x));
  return a;
}

template <typename M>
Json mapOrNull(const std::optional<M>& m) {
  if (!m) return nullptr;
  Json o = Json::object();
  for (const auto& [k, v] : *m) o[k] = v;  // std::map: ascending byte order
  return o;
}

}  // namespace

// The query's "k" when not empty, else the cookie; with no AdminKey nothing passes.
bool adminOK(const Server& s, const Request& req) {
  const std::string& key = s.cfg.AdminKey;
  if (key.empty()) return false;
  std::string k = queryValue(req, "k");
  if (!k.empty()) return sameBytes(k, key);
  // Scrapers and scripts send the key as a bearer token.
  std::string auth = req.get_header_value("Authorization");
  if (hasPrefix(auth, "Bearer ")) return sameBytes(trimASCIISpace(auth.substr(7)), key);
  std::string c = cookieValue(req, "tn_admin");
  std::string want = cookieToken(key);
  return !c.empty() && !want.empty() && sameBytes(c, want);
}

namespace {

// Lets the request through when it carries the right key; otherwise answers
// 403 with denied, or 429 once its address has sent kKeyTries wrong keys
// within kKeyWindow. Every key presented takes a place in the address's
// allowance before it is compared and a right key gives it back, so the right
// key never counts against it and is never delayed, while no address gets
// more than kKeyTries wrong comparisons a minute, however many requests it
// sends at once. An address over its allowance is refused whatever key it
// sends until the window has passed: accepting the right one there would
// tell a guesser which guess was right at full speed.
bool adminGate(const Server& s, const Request& req, Response& res, const std::string& denied) {
  bool presented = !queryValue(req, "k").empty() || !cookieValue(req, "tn_admin").empty() ||
                   hasPrefix(req.get_header_value("Authorization"), "Bearer ");
  if (s.cfg.AdminKey.empty() || !presented) {
    writeText(res, 403, denied);
    return false;
  }
  std::string bucket = "admin-key|" + clientIP(req, s.trustProxy);
  limiter::Verdict v = cooldowns().allow(bucket, 0s, kKeyTries, kKeyWindow);
  if (!v.allowed) {
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(v.wait).count() + 1;
    res.set_header("Retry-After", std::to_string(secs));
    writeText(res, 429, "口令错误次数太多，" + std::to_string(secs) + " 秒后再试");
    return false;
  }
  if (adminOK(s, req)) {
    cooldowns().giveBack(bucket);
    return true;
  }
  writeText(res, 403, denied);
  return false;
}

}  // namespace

void handleAdminPage(Server& s, const Request& req, Response& res) {
  if (!adminGate(s, req, res, "需要口令：/admin?k=…")) return;
  if (!queryValue(req, "k").empty()) {
    res.set_header("Set-Cookie",
                   "tn_admin=" + cookieToken(s.cfg.AdminKey) + "; Path=/; Max-Age=604800; HttpOnly; SameSite=Lax");
  }
  res.set_header("Cache-Control", "no-store");
  const WebFile* f = findWebFile("admin.html");
  if (!f) return writeText(res, 500, "open admin.html: file does not exist");
  res.status = 200;
  res.set_content(std::string(reinterpret_cast<const char*>(f->data), f->size), "text/html; charset=utf-8");
}

void handleAdminStats(Server& s, const Request& req, Response& res) {
  if (!adminGate(s, req, res, "forbidden")) return;
  int64_t uptime =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - s.started).count();
  if (!s.store) {
    writeJSON(res, sortedObject({{"users", sortedObject({{"total", 0}, {"named", 0}, {"active7", 0}})},
                                 {"events", nullptr},
                                 {"opens", nullptr},
                                 {"loads", nullptr},
                                 {"stars", nullptr},
                                 {"list", nullptr},
                                 {"explains", 0},
                                 {"uptime", uptime}}));
    return;
  }
  Store& st = *s.store;
  int64_t since = Store::now() - kStatsWindow;
  UserCounts u = st.CountUsers();
  writeJSON(res, sortedObject({
                     {"users", sortedObject({{"total", u.total}, {"named", u.named}, {"active7", u.active}})},
                     {"events", mapOrNull(st.CountEvents(since))},
                     {"opens", listOrNull(st.TopTargets("open", since, 20))},
                     {"loads", listOrNull(st.TopTargets("download", since, 20))},
                     {"stars", mapOrNull(st.StarCounts())},
                     {"list", listOrNull(st.Users(200))},
                     {"explains", st.CountExplains()},
                     {"uptime", uptime},
                 }));
}

void handleAdminPeople(Server& s, const Request& req, Response& res) {
  if (!adminGate(s, req, res, "forbidden")) return;
  if (req.method == "POST") {
    std::string login = trimSpace(formValue(req, "login"));
    std::string name = trimSpace(formValue(req, "name"));
    if (login.empty() || name.empty()) {
      writeJSON(res, sortedObject({{"ok", false}, {"error", "登录名和真名都要填"}}));
      return;
    }
    if (s.store) s.store->PutPeople({{login, name}}, "override");
    loadRoster(s.store);
    s.reload();  // new bylines now rather than at the next sync; a failure keeps the old index
    writeJSON(res, sortedObject({{"ok", true}}));
    return;
  }
  if (!queryValue(req, "sync").empty()) {
    auto n = refreshPeople(s.store, s.gl, requestContext(req, kRefreshDeadline));
    s.reload();
    if (!n) {
      writeJSON(res, sortedObject({{"ok", false}, {"error", n.error().msg}}));
      return;
    }
    writeJSON(res, sortedObject({{"ok", true}, {"updated", *n}}));
    return;
  }
  writeJSON(res, sortedObject({{"people", listOrNull(s.store ? s.store->PeopleRows() : std::nullopt)}}));
}

void handleMetrics(Server& s, const Request& req, Response& res) {
  if (!s.cfg.Metrics && !adminGate(s, req, res, "forbidden")) return;
  ServiceFigures f;
  if (s.front) {
    HttpLoad load = s.front->load();
    f.connections = load.connections;
    f.waiting = load.waiting;
    f.workers = load.workers;
  }
  Status st = s.status();
  f.skills = st.Skills;
  f.lastSuccess = st.SyncedAt;
  res.set_header("Cache-Control", "no-store");
  res.set_content(metrics().render(f), "text/plain; version=0.0.4; charset=utf-8");
}
