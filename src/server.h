// The service object: current index, mirror facts and status under one
// reader-writer lock; the route table; the start-up sequence and sync cycle;
// and the JSON/text answer writers shared by every handler.
#pragma once

#include "http.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "config.h"
#include "gzip.h"
#include "identity.h"
#include "jsonio.h"
#include "result.h"
#include "skill.h"
#include "wishapi.h"

class GitLab;
class Store;
struct Shelf;

struct Status {
  std::string Phase;  // "syncing", "ready", "error"
  std::string Message;
  std::string Detail;    // left out when empty
  std::string Version;   // filled per answer
  std::string Repo;      // left out when empty
  std::string Ref;       // left out when empty
  int Skills = 0;        // left out when zero
  int64_t SyncedAt = 0;  // left out when zero
  bool HasHistory = false;
  bool AI = false;          // filled per answer
  bool Wish = false;        // filled per answer
  int64_t LastSyncMs = 0;   // how long the last sync (successful or not) took, in milliseconds
  int LastSyncFetched = 0;  // SKILL.md files the last sync read from GitLab
  friend bool operator==(const Status&, const Status&) = default;
};
Json toJSON(const Status& s);

// A published index with its JSON written and compressed once, so
// "/api/index" only adds the per-visitor parts.
struct Published {
  std::shared_ptr<const Index> idx;
  std::string json;
  std::string tag;  // validator of json: a digest, so an unchanged index keeps it across syncs and restarts
  GzipHead gz;      // the shared start of the answer, compressed
  // The page's first screen: the skills its list opens with (newest change
  // first), under the same teams and totals, so cards show before the whole
  // catalog has arrived. Encoded and compressed once, as above.
  std::string firstJSON;
  GzipHead firstGz;
  std::vector<std::string> firstRels;  // in the page's order
  int listed = 0;  // skills the page's whole list holds (copies are not listed)
};
// Cards in the first screen: enough to fill a tall window and the distance
// the list draws ahead of it.
inline constexpr size_t kFirstScreen = 120;
// Encodes idx for "/api/index". Runs off-lock, once per sync.
std::shared_ptr<const Published> PublishIndex(std::shared_ptr<const Index> idx);

// The first tick after now of a timer that ticks every interval from next
// on (next itself when it lies after now). Missed ticks are not made up.
std::chrono::steady_clock::time_point tickAfter(std::chrono::steady_clock::time_point next,
                                                std::chrono::steady_clock::time_point now,
                                                std::chrono::nanoseconds interval);

// Time limits of the background work; tests shrink them.
struct Timing {
  std::chrono::milliseconds syncDeadline{5 * 60 * 1000};
  std::chrono::milliseconds rosterDeadline{3 * 60 * 1000};
  std::chrono::milliseconds rosterPeriod{6 * 60 * 60 * 1000};
};

class Server {
 public:
  Server(Config cfg, Store* store, GitLab* gl, std::string dir);

  // Read side: copy the reference or record under the read lock and release.
  std::shared_ptr<const Published> published() const;
  std::shared_ptr<const Index> index() const;
  Status status() const;
  std::shared_ptr<const MetaMap> meta() const;
  std::shared_ptr<const HistoryMap> history() const;
  // The archives published for the skills client; null before the first build.
  std::shared_ptr<const Shelf> shelf() const;
  // Builds the archives of the current index (wellknown.h) and publishes them.
  void refreshShelf(const Context& ctx, bool diskOnly = false);

  void setState(const std::string& phase, const std::string& message);
  // As setState, but leaves a "ready" service alone.
  void setState2(const std::string& phase, const std::string& message);

  // Start-up sequence: roster, first sync, then the two timers. Never returns.
  [[noreturn]] void boot(std::chrono::nanoseconds interval);
  // One turn of boot's loop: waits until the sync timer or the roster timer
  // is due or a sync was asked for, then serves one of them. A sync asked
  // for, or a sync tick that fell due while the previous sync ran, runs at
  // once, so slow syncs follow each other back to back.
  using Clock = std::chrono::steady_clock;
  void loopTurn(Clock::time_point& nextSync, Clock::time_point& nextRoster, std::chrono::nanoseconds interval);
  // Asks the background loop for a sync. Returns at once; any number of
  // requests before the sync starts make one sync, and a request during a
  // sync makes one more after it. Thread-safe.
  void requestSync();
  bool syncRequested() const;
  // One sync; first reports progress and moves the phase. Only the
  // background loop's thread runs it (tests call it from one thread): the
  // mirror's and history's bookkeeping below belongs to it.
  Outcome sync(bool first);
  // Rebuilds the index from the cache directory and publishes it.
  Outcome reload();
  // boot's first part (roster + first sync), for tests that drive the loop themselves.
  void bootOnce();

  Visitor identify(Response& res, const Request& req);

  const Config cfg;
  Store* const store;
  GitLab* const gl;
  const std::string dir;
  const bool trustProxy;
  const std::chrono::steady_clock::time_point started;
  Timing timing;
  // The HTTP front serving this object, for its load figures; set while
  // wiring, before the first request.
  const HttpServer* front = nullptr;
  WishCache wishes;

 private:
  mutable std::shared_mutex mu_;  // guards pub_, meta_, state_, history_ and shelf_
  std::shared_ptr<const Published> pub_;
  std::shared_ptr<const Shelf> shelf_;
  std::shared_ptr<const MetaMap> meta_;
  std::shared_ptr<const HistoryMap> history_;
  Status state_;

  mutable std::mutex wakeMu_;  // guards syncWanted_
  std::condition_variable wake_;
  bool syncWanted_ = false;

  // Bookkeeping of the sync thread (see sync): what the cache directory
  // holds, whether the last scan of it was published, and per skill
  // directory the tree id at which its history was last read, with that
  // history's raw author names (display names are applied at each
  // publication, so roster changes reach old entries too).
  struct HistoryRead {
    std::string treeId;
    Commit raw;
  };
  std::map<std::string, std::string> mirrorBlobs_;
  bool haveMirror_ = false;
  bool mirrorPublished_ = false;
  std::map<std::string, HistoryRead> historyRead_;
  Outcome syncSteps(bool first, int& fetched);
  std::shared_ptr<const HistoryMap> publishableHistory() const;
};

// What a GitLab webhook body asks for: a sync when it is a push (or tag
// push) to servedRef or a merge request merged into it; any servedRef when
// servedRef is empty. reason says why nothing is done otherwise.
struct HookVerdict {
  bool sync = false;
  std::string reason;
};
HookVerdict judgeHook(const std::string& body, const std::string& servedRef);

// The route table of the service, bound to s (which must outlive the routes).
std::vector<HttpRoute> routes(Server& s);
// Counts every answer of http in the process's metrics by the route patterns
// of table, and lets s report the front's load. Before serving.
void instrument(Server& s, HttpServer& http, const std::vector<HttpRoute>& table);

// Answer writers.
void writeJSON(Response& res, const Json& v);
void writeRawJSON(Response& res, const std::string& json);
void writeText(Response& res, int status, const std::string& msg);
// A form value from the query or an urlencoded body (first value), or "".
std::string formValue(const Request& req, const std::string& key);
// First value of a query parameter, or "".
std::string queryValue(const Request& req, const std::string& key);
// A Context that ends after d or when the client goes away.
Context requestContext(const Request& req, std::chrono::milliseconds d);

// Handlers, one per route.
using Handler = void (*)(Server&, const Request&, Response&);
void handleStatic(Server&, const Request&, Response&);
void handleStatus(Server&, const Request&, Response&);
void handleEnv(Server&, const Request&, Response&);
void handleIndex(Server&, const Request&, Response&);
void handleSkill(Server&, const Request&, Response&);
void handleSearch(Server&, const Request&, Response&);
void handleStar(Server&, const Request&, Response&);
void handleMe(Server&, const Request&, Response&);
void handleDownload(Server&, const Request&, Response&);
void handleDownloadPath(Server&, const Request&, Response&);
void handleAsk(Server&, const Request&, Response&);
void handleExplain(Server&, const Request&, Response&);
void handleAIStatus(Server&, const Request&, Response&);
void handleAdvise(Server&, const Request&, Response&);
void handleWishes(Server&, const Request&, Response&);
void handleWishNew(Server&, const Request&, Response&);
void handleWishVote(Server&, const Request&, Response&);
void handleAdminPage(Server&, const Request&, Response&);
void handleAdminStats(Server&, const Request&, Response&);
void handleAdminPeople(Server&, const Request&, Response&);
void handleMetrics(Server&, const Request&, Response&);
void handleGitLabHook(Server&, const Request&, Response&);
void handleWellKnown(Server&, const Request&, Response&);
void handleInstall(Server&, const Request&, Response&);
