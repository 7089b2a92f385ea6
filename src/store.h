// The SQLite store: one database file, one connection whose use is serialised.
// Reads never fail loudly (not found / zero / nullopt); writes never report errors.
#pragma once

#include <sqlite3.h>

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "jsonio.h"
#include "result.h"

struct User {
  std::string UID;
  std::string Name;
  std::string LastIP;
  int64_t FirstSeen = 0;
  int64_t LastSeen = 0;
  int Visits = 0;
};

struct Tally {
  std::string Target;
  int N = 0;
  int People = 0;
};

struct PersonRow {
  std::string Login;
  std::string Name;
  std::string Source;
  int64_t At = 0;
};

struct UserCounts {
  int64_t total = 0, named = 0, active = 0;
};

Json toJSON(const User& u);
Json toJSON(const Tally& t);
Json toJSON(const PersonRow& p);

class Store {
 public:
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  void Close();

  // Visitors and events. A visit is counted in memory and written with the
  // others of the last second (FlushVisits), so a crash loses at most that
  // second of visit counts; every read of visitor rows flushes first and so
  // sees every visit counted before it.
  void Touch(const std::string& uid, const std::string& ip);
  void FlushVisits();
  // The stored name of a visitor, or "". From memory: never waits for the
  // database, so the event loop may ask.
  std::string NameOf(const std::string& uid);
  std::optional<User> FindUser(const std::string& uid);
  void SetName(const std::string& uid, const std::string& name);
  std::string NameAtIP(const std::string& ip, const std::string& uid);
  std::optional<std::vector<User>> Users(int limit);
  UserCounts CountUsers();
  void Log(const std::string& uid, const std::string& ip, const std::string& kind, const std::string& target);
  std::optional<std::vector<Tally>> TopTargets(const std::string& kind, int64_t since, int limit);
  std::optional<std::map<std::string, int64_t>> CountEvents(int64_t since);

  // Stars.
  std::pair<bool, int> ToggleStar(const std::string& uid, const std::string& rel);
  std::optional<std::map<std::string, int>> StarCounts();
  // The same counts, shared: replaced whole on every star toggle; null once
  // the store is closed. From memory, as StarsOf: neither waits for the database.
  std::shared_ptr<const std::map<std::string, int>> StarTally();
  // A visitor's starred skills, newest first; nullopt when there are none.
  std::optional<std::vector<std::string>> StarsOf(const std::string& uid);

  // Roster rows.
  int PutPeople(const std::map<std::string, std::string>& pairs, const std::string& source);
  std::optional<std::map<std::string, std::string>> People();
  std::optional<std::vector<PersonRow>> PeopleRows();

  // Explanation cache.
  std::optional<std::string> GetExplain(const std::string& key);
  void PutExplain(const std::string& key, const std::string& name, const std::string& model, const std::string& body);
  void DropExplain(const std::string& key);
  int CountExplains();

  static int64_t now();

 private:
  friend Result<std::unique_ptr<Store>> OpenStore(const std::string& path);
  Store() = default;
  // Statements prepared once and kept, by their (literal) SQL text; with mu_.
  sqlite3_stmt* prepared(const char* sql);
  void flushVisitsLocked();  // with mu_ held
  void flushLoop();
  // Reads every star and every visitor name into memory; with mu_ held.
  bool loadViewsLocked();

  // Every star, as the database holds it after the last committed toggle.
  struct StarBook {
    std::map<std::string, int> tally;                           // rel -> stars
    std::map<std::string, std::vector<std::string>> byVisitor;  // uid -> rels, newest first
  };

  struct PendingVisits {
    int64_t n = 0, first = 0, last = 0;
    std::string ip;
  };

  // Lock order: mu_ before touchMu_ or viewMu_; nothing else is held with them.
  std::mutex mu_;  // serialises every use of db_ and stmts_, one statement at a time
  sqlite3* db_ = nullptr;
  std::map<const char*, sqlite3_stmt*> stmts_;
  // What the pages read on every request, kept in memory so that no request
  // waits behind a write: replaced whole after the write that changes it
  // commits (writers hold mu_ too, so they take turns).
  std::mutex viewMu_;  // guards the two pointers only; never held across SQL
  std::shared_ptr<const StarBook> stars_;
  std::shared_ptr<const std::map<std::string, std::string>> names_;  // uid -> name, named visitors only
  std::mutex touchMu_;  // guards visits_ and sightings_ (visits not yet written)
  std::map<std::string, PendingVisits> visits_;
  std::map<std::pair<std::string, std::string>, int64_t> sightings_;  // (ip, uid) -> last time
  std::mutex flushMu_;                                                // guards stopFlush_
  std::condition_variable flushCv_;
  bool stopFlush_ = false;
  std::thread flusher_;
};

// Creates the directory, opens (or creates) the database with WAL, a 5 s busy
// timeout and foreign keys on, and runs the schema script.
Result<std::unique_ptr<Store>> OpenStore(const std::string& path);
