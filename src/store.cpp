/*
 * Keeps visitors, IP sightings, stars, events, people names and cached explanations in one SQLite
 * database. Visits counted by Touch wait in memory under touchMu_ and are written in one
 * transaction, either by a background flusher about once a second or just before any read that
 * depends on them. Stars and nicknames also live as immutable in-memory snapshots behind viewMu_:
 * loaded when the store opens, replaced copy-on-write after each successful write, and read by
 * copying a shared_ptr without touching the database. mu_ serializes every use of the connection
 * and its cached statements; it is taken before touchMu_ or viewMu_, never after. OpenStore builds
 * the store, loads the snapshots and only then starts the flusher; Close undoes this in reverse
 * order.
 */
#include "store.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>

#include "metrics.h"
#include "people.h"
#include "text.h"

namespace {

// How long a counted visit may wait in memory before it is written.
constexpr std::chrono::seconds kVisitFlushPeriod{1};

// Run on every open; IF NOT EXISTS makes a second run change nothing. ip_seen keeps one row per
// (ip, uid) with its latest time, stars one row per (uid, rel), and events only grows.
const char* const kSchema = R"SQL(
CREATE TABLE IF NOT EXISTS users (
  uid TEXT PRIMARY KEY,
  name TEXT NOT NULL DEFAULT '',
  last_ip TEXT NOT NULL DEFAULT '',
  first_seen INTEGER NOT NULL,
  last_seen INTEGER NOT NULL,
  visits INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE IF NOT EXISTS ip_seen (
  ip TEXT NOT NULL,
  uid TEXT NOT NULL,
  at INTEGER NOT NULL,
  PRIMARY KEY (ip, uid)
);
CREATE INDEX IF NOT EXISTS ix_ip_seen_uid ON ip_seen(uid);
CREATE TABLE IF NOT EXISTS stars (
  uid TEXT NOT NULL,
  rel TEXT NOT NULL,
  at INTEGER NOT NULL,
  PRIMARY KEY (uid, rel)
);
CREATE INDEX IF NOT EXISTS ix_stars_rel ON stars(rel);
CREATE TABLE IF NOT EXISTS events (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  at INTEGER NOT NULL,
  uid TEXT NOT NULL,
  ip TEXT NOT NULL DEFAULT '',
  kind TEXT NOT NULL,
  target TEXT NOT NULL DEFAULT ''
);
CREATE INDEX IF NOT EXISTS ix_events_at ON events(at);
CREATE INDEX IF NOT EXISTS ix_events_kind ON events(kind, target);
CREATE TABLE IF NOT EXISTS people (
  login TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  source TEXT NOT NULL,
  at INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS explains (
  hash TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  model TEXT NOT NULL DEFAULT '',
  body TEXT NOT NULL,
  at INTEGER NOT NULL
);
)SQL";

// One use of a prepared statement, its parameters bound in order. The
// statement is prepared once per connection and kept (see Store::prepared);
// here it is only reset on every way out. All SQL of the store goes through
// it, so every outside value is a bound parameter, never statement text.
class Stmt {
 public:
  // A null statement (a failed prepare) starts with ok_ false, so every bind is skipped and step
  // answers SQLITE_ERROR without touching SQLite.
  explicit Stmt(sqlite3_stmt* st) : st_(st), ok_(st != nullptr) {}
  // Resetting and clearing here leaves the cached statement ready for the next Stmt built on it;
  // latency is recorded only for a use that actually stepped.
  ~Stmt() {
    if (st_) {
      sqlite3_reset(st_);
      sqlite3_clear_bindings(st_);
    }
    if (stepped_) metrics().storeStatement(took_);
  }
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;

  // Parameters are numbered from 1 by ++n_, so binds must come in the order of the ? marks.
  // SQLITE_TRANSIENT has SQLite copy the bytes, and once one bind fails, the later binds and the
  // step do nothing.
  Stmt& bind(const std::string& v) {
    if (ok_) ok_ = sqlite3_bind_text(st_, ++n_, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT) == SQLITE_OK;
    return *this;
  }
  Stmt& bind(int64_t v) {
    if (ok_) ok_ = sqlite3_bind_int64(st_, ++n_, v) == SQLITE_OK;
    return *this;
  }
  // SQLITE_ROW, SQLITE_DONE or an error code.
  int step() {
    if (!ok_) return SQLITE_ERROR;
    auto start = std::chrono::steady_clock::now();
    int rc = sqlite3_step(st_);
    took_ += std::chrono::steady_clock::now() - start;
    stepped_ = true;
    return rc;
  }
  bool exec() { return step() == SQLITE_DONE; }
  // A NULL column yields an empty string; the byte count is read after the text so that it matches
  // the converted value.
  std::string text(int col) {
    auto p = sqlite3_column_text(st_, col);
    return p ? std::string(reinterpret_cast<const char*>(p), sqlite3_column_bytes(st_, col)) : "";
  }
  int64_t i64(int col) { return sqlite3_column_int64(st_, col); }

 private:
  sqlite3_stmt* st_ = nullptr;
  bool ok_ = false;
  int n_ = 0;
  bool stepped_ = false;
  std::chrono::nanoseconds took_{0};  // every step of this use, for the statement latency
};

// Waits for a database locked by another connection as SQLite's own busy
// timeout does (growing pauses, 5 s in all), counting every wait.
int busyWait(void*, int count) {
  // Worked example: calls 0 to 11 wait 1, 2, 5 … 100 ms, 328 ms in all; each later call waits 100
  // ms more. At count 58 the total so far is 4928, so the pause is cut to 72 ms; at count 59 the
  // total already exceeds 5000, the delay is not positive, and returning 0 makes SQLite give up
  // with SQLITE_BUSY.
  static const int kDelaysMs[] = {1, 2, 5, 10, 15, 20, 25, 25, 25, 50, 50, 100};
  constexpr int kTotalMs = 5000;
  int n = static_cast<int>(std::size(kDelaysMs));
  int delay = count < n ? kDelaysMs[count] : kDelaysMs[n - 1];
  int waited = 0;
  for (int i = 0; i < std::min(count, n); i++) waited += kDelaysMs[i];
  if (count >= n) waited += (count - n) * kDelaysMs[n - 1];
  if (waited + delay > kTotalMs) delay = kTotalMs - waited;
  if (delay <= 0) return 0;
  metrics().storeBusyRetry();
  std::this_thread::sleep_for(std::chrono::milliseconds(delay));
  return 1;
}

}  // namespace

Json toJSON(const User& u) {
  Json j;
  j["uid"] = u.UID;
  j["name"] = u.Name;
  j["lastIP"] = u.LastIP;
  j["firstSeen"] = u.FirstSeen;
  j["lastSeen"] = u.LastSeen;
  j["visits"] = u.Visits;
  return j;
}

Json toJSON(const Tally& t) {
  Json j;
  j["target"] = t.Target;
  j["n"] = t.N;
  j["people"] = t.People;
  return j;
}

Json toJSON(const PersonRow& p) {
  Json j;
  j["login"] = p.Login;
  j["name"] = p.Name;
  j["source"] = p.Source;
  j["at"] = p.At;
  return j;
}

// Wall-clock seconds since the Unix epoch; every at, first_seen and last_seen column holds this
// unit.
int64_t Store::now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

Result<std::unique_ptr<Store>> OpenStore(const std::string& path) {
  std::filesystem::path p(path);
  std::string dir = p.parent_path().string();
  if (!dir.empty() && dir != ".") {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) return Err("mkdir " + dir + ": " + ec.message());
  }
  std::unique_ptr<Store> s(new Store());
  int rc = sqlite3_open_v2(path.c_str(), &s->db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                           nullptr);
  std::string err;
  if (rc == SQLITE_OK) {
    sqlite3_busy_handler(s->db_, busyWait, nullptr);
    char* msg = nullptr;
    // WAL with synchronous=NORMAL: durable across process crashes, and
    // commits do not wait for an fsync on every visit.
    const char* pragmas = "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; PRAGMA foreign_keys=ON;";
    rc = sqlite3_exec(s->db_, pragmas, nullptr, nullptr, &msg);
    if (rc == SQLITE_OK) rc = sqlite3_exec(s->db_, kSchema, nullptr, nullptr, &msg);
    // SQLite's own message is preferred; sqlite3_errstr only gives the generic text for the code.
    if (rc != SQLITE_OK) err = msg ? msg : sqlite3_errstr(rc);
    sqlite3_free(msg);
  } else {
    err = s->db_ ? sqlite3_errmsg(s->db_) : sqlite3_errstr(rc);
  }
  if (rc != SQLITE_OK) {
    // Close here finds no flusher to join and no pending visits, so it only releases the
    // connection.
    s->Close();
    // This SQLite message is taken as a sign of a data directory owned by another user, and the
    // answer tells how to fix ownership for the container's uid 10001.
    if (contains(err, "unable to open database file"))
      return Err("写不了 " + path +
                 " —— 数据目录的属主不对。\n用具名卷（docker-compose.yml "
                 "里默认就是）可以避开；\n要挂宿主机目录的话先执行：chown -R 10001:10001 ./data");
    return Err("建表失败：" + err);
  }
  {
    std::lock_guard<std::mutex> lock(s->mu_);
    if (!s->loadViewsLocked()) {
      err = sqlite3_errmsg(s->db_);
      s->Close();
      return Err("读不出收藏和昵称：" + err);
    }
  }
  // The raw pointer stays valid for the thread's life because Close, which the destructor calls,
  // joins the thread before the Store goes away.
  Store* raw = s.get();
  s->flusher_ = std::thread([raw] { raw->flushLoop(); });
  return s;
}

Store::~Store() { Close(); }

// The flusher is stopped and joined before mu_ is taken: its FlushVisits locks mu_, so joining
// while holding mu_ would deadlock. The final flush then writes what is still pending, statements
// are finalized, and the snapshots are dropped so view readers answer empty. A second call finds
// the thread joined and db_ null, so it does no further database work.
void Store::Close() {
  {
    std::lock_guard<std::mutex> lock(flushMu_);
    stopFlush_ = true;
  }
  flushCv_.notify_all();
  if (flusher_.joinable()) flusher_.join();
  std::lock_guard<std::mutex> lock(mu_);
  flushVisitsLocked();
  for (auto& [sql, st] : stmts_) sqlite3_finalize(st);
  stmts_.clear();
  {
    std::lock_guard<std::mutex> view(viewMu_);
    stars_.reset();
    names_.reset();
  }
  if (db_) sqlite3_close_v2(db_);
  db_ = nullptr;
}

// Caller must hold mu_. A failed prepare is not cached, so the next call with the same SQL tries
// again.
sqlite3_stmt* Store::prepared(const char* sql) {
  auto it = stmts_.find(sql);
  if (it != stmts_.end()) return it->second;
  sqlite3_stmt* st = nullptr;
  if (!db_ || sqlite3_prepare_v2(db_, sql, -1, &st, nullptr) != SQLITE_OK) return nullptr;
  stmts_.emplace(sql, st);
  return st;
}

// Takes only touchMu_, so counting a visit never waits on the database. first is set only for the
// first touch of a batch; on flush it becomes first_seen only when the user row is new.
void Store::Touch(const std::string& uid, const std::string& ip) {
  if (uid.empty()) return;
  int64_t t = now();
  std::lock_guard<std::mutex> lock(touchMu_);
  PendingVisits& v = visits_[uid];
  if (v.n == 0) v.first = t;
  v.n++;
  v.last = t;
  v.ip = ip;
  if (!ip.empty()) sightings_[{ip, uid}] = t;
}

void Store::FlushVisits() {
  std::lock_guard<std::mutex> lock(mu_);
  flushVisitsLocked();
}

// Swapping the maps out under touchMu_ lets Touch go on filling fresh ones while this batch is
// written. Example: three touches by one uid between flushes become one upsert that adds 3 to
// visits and keeps the last IP and time.
void Store::flushVisitsLocked() {
  std::map<std::string, PendingVisits> visits;
  std::map<std::pair<std::string, std::string>, int64_t> sightings;
  {
    std::lock_guard<std::mutex> lock(touchMu_);
    visits.swap(visits_);
    sightings.swap(sightings_);
  }
  // Touch records a sighting only together with a visit, so an empty visit map means an empty
  // sighting map too. Without BEGIN, each upsert below commits on its own.
  if (visits.empty() || !db_) return;
  // One transaction for the batch: one commit instead of two per visit.
  bool tx = sqlite3_exec(db_, "BEGIN", nullptr, nullptr, nullptr) == SQLITE_OK;
  for (const auto& [uid, v] : visits) {
    Stmt(prepared("INSERT INTO users(uid,last_ip,first_seen,last_seen,visits) VALUES(?,?,?,?,?) "
                  "ON CONFLICT(uid) DO UPDATE SET last_ip=excluded.last_ip, last_seen=excluded.last_seen, "
                  "visits=users.visits+excluded.visits"))
        .bind(uid)
        .bind(v.ip)
        .bind(v.first)
        .bind(v.last)
        .bind(v.n)
        .exec();
  }
  for (const auto& [key, at] : sightings) {
    Stmt(prepared("INSERT INTO ip_seen(ip,uid,at) VALUES(?,?,?) ON CONFLICT(ip,uid) DO UPDATE SET at=excluded.at"))
        .bind(key.first)
        .bind(key.second)
        .bind(at)
        .exec();
  }
  // A failed COMMIT is rolled back so the connection is not left inside an open transaction.
  if (tx && sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK)
    sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
}

// flushMu_ is released around FlushVisits so Close can set stopFlush_ while a flush is writing.
// Once stopFlush_ is set, the wait returns at once and one last flush runs before the loop ends.
void Store::flushLoop() {
  std::unique_lock<std::mutex> lock(flushMu_);
  while (!stopFlush_) {
    flushCv_.wait_for(lock, kVisitFlushPeriod, [this] { return stopFlush_; });
    lock.unlock();
    FlushVisits();
    lock.lock();
  }
}

// Reads the snapshot without mu_; before loading or after Close there is none and every name is
// empty.
std::string Store::NameOf(const std::string& uid) {
  std::shared_ptr<const std::map<std::string, std::string>> names;
  {
    std::lock_guard<std::mutex> lock(viewMu_);
    names = names_;
  }
  if (!names) return "";
  auto it = names->find(uid);
  return it == names->end() ? "" : it->second;
}

// Flushing first makes the row reflect every counted visit, including a user whose first visit is
// still in memory.
std::optional<User> Store::FindUser(const std::string& uid) {
  std::lock_guard<std::mutex> lock(mu_);
  flushVisitsLocked();
  Stmt st(prepared("SELECT uid,name,last_ip,first_seen,last_seen,visits FROM users WHERE uid=?"));
  st.bind(uid);
  if (st.step() != SQLITE_ROW) return std::nullopt;
  return User{st.text(0), st.text(1), st.text(2), st.i64(3), st.i64(4), static_cast<int>(st.i64(5))};
}

void Store::SetName(const std::string& uid, const std::string& name) {
  if (uid.empty()) return;
  int64_t t = now();
  std::lock_guard<std::mutex> lock(mu_);
  flushVisitsLocked();  // a pending first visit must not count twice
  // A new user starts with one visit; for an existing one, visits and first_seen stay as stored.
  bool ok = Stmt(prepared("INSERT INTO users(uid,name,first_seen,last_seen,visits) VALUES(?,?,?,?,1) "
                          "ON CONFLICT(uid) DO UPDATE SET name=excluded.name, last_seen=excluded.last_seen"))
                .bind(uid)
                .bind(name)
                .bind(t)
                .bind(t)
                .exec();
  // The snapshot changes only after the database write succeeded, so both always agree.
  if (!ok) return;
  // Copied outside viewMu_, which the event loop takes to read the names;
  // mu_ keeps other writers out meanwhile.
  std::shared_ptr<const std::map<std::string, std::string>> names;
  {
    std::lock_guard<std::mutex> view(viewMu_);
    names = names_;
  }
  // Copy-on-write: readers holding the old map keep a consistent view. An empty name is erased,
  // matching loadViewsLocked, which skips empty names.
  if (!names) return;
  auto next = std::make_shared<std::map<std::string, std::string>>(*names);
  if (name.empty())
    next->erase(uid);
  else
    (*next)[uid] = name;
  std::lock_guard<std::mutex> view(viewMu_);
  names_ = std::move(next);
}

// The name of the most recently seen other user with a name at this IP; the asking uid itself is
// excluded.
std::string Store::NameAtIP(const std::string& ip, const std::string& uid) {
  if (ip.empty()) return "";
  std::lock_guard<std::mutex> lock(mu_);
  flushVisitsLocked();
  Stmt st(
      prepared("SELECT u.name FROM ip_seen i JOIN users u ON u.uid=i.uid "
               "WHERE i.ip=? AND i.uid<>? AND u.name<>'' ORDER BY i.at DESC LIMIT 1"));
  st.bind(ip).bind(uid);
  if (st.step() != SQLITE_ROW) return "";
  return st.text(0);
}

// nullopt stands for both a failed query and an empty table.
std::optional<std::vector<User>> Store::Users(int limit) {
  std::lock_guard<std::mutex> lock(mu_);
  flushVisitsLocked();
  Stmt st(prepared("SELECT uid,name,last_ip,first_seen,last_seen,visits FROM users ORDER BY last_seen DESC LIMIT ?"));
  st.bind(static_cast<int64_t>(limit));
  std::vector<User> out;
  int rc;
  while ((rc = st.step()) == SQLITE_ROW)
    out.push_back(User{st.text(0), st.text(1), st.text(2), st.i64(3), st.i64(4), static_cast<int>(st.i64(5))});
  if (rc != SQLITE_DONE || out.empty()) return std::nullopt;
  return out;
}

UserCounts Store::CountUsers() {
  std::lock_guard<std::mutex> lock(mu_);
  flushVisitsLocked();
  // 604800 is seven days in seconds. On an empty table the SUMs are NULL, which i64 reads as 0.
  Stmt st(prepared("SELECT COUNT(*), SUM(name<>''), SUM(last_seen>?) FROM users"));
  st.bind(now() - 604800);
  if (st.step() != SQLITE_ROW) return {};
  return UserCounts{st.i64(0), st.i64(1), st.i64(2)};
}

// Events are written at once and are not part of the visit batch.
void Store::Log(const std::string& uid, const std::string& ip, const std::string& kind, const std::string& target) {
  int64_t t = now();
  std::lock_guard<std::mutex> lock(mu_);
  Stmt(prepared("INSERT INTO events(at,uid,ip,kind,target) VALUES(?,?,?,?,?)"))
      .bind(t)
      .bind(uid)
      .bind(ip)
      .bind(kind)
      .bind(target)
      .exec();
}

// Ranked by distinct people, then by total events: a target with 5 events from 2 uids comes before
// one with 10 events from a single uid.
std::optional<std::vector<Tally>> Store::TopTargets(const std::string& kind, int64_t since, int limit) {
  std::lock_guard<std::mutex> lock(mu_);
  Stmt st(
      prepared("SELECT target, COUNT(*), COUNT(DISTINCT uid) FROM events "
               "WHERE kind=? AND at>=? AND target<>'' GROUP BY target "
               "ORDER BY COUNT(DISTINCT uid) DESC, COUNT(*) DESC LIMIT ?"));
  st.bind(kind).bind(since).bind(static_cast<int64_t>(limit));
  std::vector<Tally> out;
  int rc;
  while ((rc = st.step()) == SQLITE_ROW)
    out.push_back(Tally{st.text(0), static_cast<int>(st.i64(1)), static_cast<int>(st.i64(2))});
  if (rc != SQLITE_DONE || out.empty()) return std::nullopt;
  return out;
}

std::optional<std::map<std::string, int64_t>> Store::CountEvents(int64_t since) {
  std::lock_guard<std::mutex> lock(mu_);
  Stmt st(prepared("SELECT kind, COUNT(*) FROM events WHERE at>=? GROUP BY kind"));
  st.bind(since);
  std::map<std::string, int64_t> out;
  int rc;
  while ((rc = st.step()) == SQLITE_ROW) out[st.text(0)] = st.i64(1);
  if (rc != SQLITE_DONE) return std::nullopt;
  return out;
}

// Whether the star exists is decided from the snapshot, and mu_ is held from that decision through
// the publish, so two toggles cannot interleave. Returns whether the star is now set and the
// target's star count.
std::pair<bool, int> Store::ToggleStar(const std::string& uid, const std::string& rel) {
  std::lock_guard<std::mutex> lock(mu_);
  std::shared_ptr<const StarBook> book;
  {
    std::lock_guard<std::mutex> view(viewMu_);
    book = stars_;
  }
  if (!book) return {false, 0};
  auto count = [&](const StarBook& b) {
    auto it = b.tally.find(rel);
    return it == b.tally.end() ? 0 : it->second;
  };
  auto mine = book->byVisitor.find(uid);
  bool had =
      mine != book->byVisitor.end() && std::find(mine->second.begin(), mine->second.end(), rel) != mine->second.end();
  bool ok = had ? Stmt(prepared("DELETE FROM stars WHERE uid=? AND rel=?")).bind(uid).bind(rel).exec()
                : Stmt(prepared("INSERT OR IGNORE INTO stars(uid,rel,at) VALUES(?,?,?)"))
                      .bind(uid)
                      .bind(rel)
                      .bind(now())
                      .exec();
  // A write that failed changed nothing: the answer says what is stored.
  if (!ok) return {had, count(*book)};
  auto next = std::make_shared<StarBook>(*book);
  std::vector<std::string>& rels = next->byVisitor[uid];
  if (had) {
    rels.erase(std::find(rels.begin(), rels.end(), rel));
    if (rels.empty()) next->byVisitor.erase(uid);
    if (--next->tally[rel] <= 0) next->tally.erase(rel);
  } else {
    // A new star goes to the front, matching the newest-first order loadViewsLocked builds.
    rels.insert(rels.begin(), rel);
    next->tally[rel]++;
  }
  int n = count(*next);
  std::lock_guard<std::mutex> view(viewMu_);
  stars_ = std::move(next);
  return {!had, n};
}

std::shared_ptr<const std::map<std::string, int>> Store::StarTally() {
  std::lock_guard<std::mutex> lock(viewMu_);
  if (!stars_) return nullptr;
  // Aliasing constructor: the pointer aims at tally but shares ownership of the whole StarBook, so
  // it stays valid after a later toggle replaces stars_.
  return std::shared_ptr<const std::map<std::string, int>>(stars_, &stars_->tally);
}

// Gives a copy of the tally; nullopt only when no snapshot is loaded.
std::optional<std::map<std::string, int>> Store::StarCounts() {
  auto tally = StarTally();
  if (!tally) return std::nullopt;
  return *tally;
}

// nullopt both when the visitor has no stars and when no snapshot is loaded.
std::optional<std::vector<std::string>> Store::StarsOf(const std::string& uid) {
  std::shared_ptr<const StarBook> book;
  {
    std::lock_guard<std::mutex> lock(viewMu_);
    book = stars_;
  }
  if (!book) return std::nullopt;
  auto it = book->byVisitor.find(uid);
  if (it == book->byVisitor.end()) return std::nullopt;
  return it->second;
}

// Caller holds mu_. Both snapshots are built in full before either is published, so a failing
// query leaves the current views untouched.
bool Store::loadViewsLocked() {
  auto book = std::make_shared<StarBook>();
  {
    // Newest first, and of two stars in one second the later one first.
    Stmt st(prepared("SELECT uid, rel FROM stars ORDER BY at DESC, rowid DESC"));
    int rc;
    while ((rc = st.step()) == SQLITE_ROW) {
      std::string rel = st.text(1);
      book->byVisitor[st.text(0)].push_back(rel);
      book->tally[rel]++;
    }
    if (rc != SQLITE_DONE) return false;
  }
  auto names = std::make_shared<std::map<std::string, std::string>>();
  {
    Stmt st(prepared("SELECT uid, name FROM users WHERE name<>''"));
    int rc;
    while ((rc = st.step()) == SQLITE_ROW) (*names)[st.text(0)] = st.text(1);
    if (rc != SQLITE_DONE) return false;
  }
  std::lock_guard<std::mutex> view(viewMu_);
  stars_ = std::move(book);
  names_ = std::move(names);
  return true;
}

// Logins are trimmed and lowercased; a pair is skipped when either side is empty or the name
// merely repeats the login. mu_ is taken per pair, and each row commits on its own.
int Store::PutPeople(const std::map<std::string, std::string>& pairs, const std::string& source) {
  int64_t t = now();
  int written = 0;
  for (const auto& [key, value] : pairs) {
    std::string login = toLower(trimSpace(key));
    std::string name = cleanAuthor(value);
    if (login.empty() || name.empty() || toLower(name) == login) continue;
    std::lock_guard<std::mutex> lock(mu_);
    // A hand-set row is replaced only by another hand-set write.
    bool ok =
        Stmt(prepared("INSERT INTO people(login,name,source,at) VALUES(?,?,?,?) "
                      "ON CONFLICT(login) DO UPDATE SET name=excluded.name, source=excluded.source, at=excluded.at "
                      "WHERE people.source<>'override' OR excluded.source='override'"))
            .bind(login)
            .bind(name)
            .bind(source)
            .bind(t)
            .exec();
    // When the WHERE clause keeps a hand-set row, the upsert succeeds but changes no row, so it is
    // not counted: a "git" write onto an "override" row adds 0.
    if (ok && sqlite3_changes(db_) > 0) written++;
  }
  return written;
}

std::optional<std::map<std::string, std::string>> Store::People() {
  std::lock_guard<std::mutex> lock(mu_);
  Stmt st(prepared("SELECT login, name FROM people"));
  std::map<std::string, std::string> out;
  int rc;
  while ((rc = st.step()) == SQLITE_ROW) out[st.text(0)] = st.text(1);
  if (rc != SQLITE_DONE) return std::nullopt;
  return out;
}

std::optional<std::vector<PersonRow>> Store::PeopleRows() {
  std::lock_guard<std::mutex> lock(mu_);
  Stmt st(prepared("SELECT login,name,source,at FROM people ORDER BY login"));
  std::vector<PersonRow> out;
  int rc;
  while ((rc = st.step()) == SQLITE_ROW) out.push_back(PersonRow{st.text(0), st.text(1), st.text(2), st.i64(3)});
  // An empty table is reported as nullopt, the same as a failed query.
  if (rc != SQLITE_DONE || out.empty()) return std::nullopt;
  // SQLite's default collation is byte order for TEXT, so ORDER BY already
  // gives ascending byte order.
  return out;
}

std::optional<std::string> Store::GetExplain(const std::string& key) {
  std::lock_guard<std::mutex> lock(mu_);
  Stmt st(prepared("SELECT body FROM explains WHERE hash=?"));
  st.bind(key);
  if (st.step() != SQLITE_ROW) return std::nullopt;
  return st.text(0);
}

// On a repeated key, the body, model and time are replaced, but the name stored by the first write
// stays.
void Store::PutExplain(const std::string& key, const std::string& name, const std::string& model,
                       const std::string& body) {
  int64_t t = now();
  std::lock_guard<std::mutex> lock(mu_);
  Stmt(prepared("INSERT INTO explains(hash,name,model,body,at) VALUES(?,?,?,?,?) "
                "ON CONFLICT(hash) DO UPDATE SET body=excluded.body, model=excluded.model, at=excluded.at"))
      .bind(key)
      .bind(name)
      .bind(model)
      .bind(body)
      .bind(t)
      .exec();
}

void Store::DropExplain(const std::string& key) {
  std::lock_guard<std::mutex> lock(mu_);
  Stmt(prepared("DELETE FROM explains WHERE hash=?")).bind(key).exec();
}

// A failed query counts as 0.
int Store::CountExplains() {
  std::lock_guard<std::mutex> lock(mu_);
  Stmt st(prepared("SELECT COUNT(*) FROM explains"));
  return st.step() == SQLITE_ROW ? static_cast<int>(st.i64(0)) : 0;
}
