// The start-up sequence and the sync cycle: roster, mirror, scan, history,
// names; the only writers of the published index, mirror facts and status.
#include <malloc.h>

#include <filesystem>
#include <set>
#include <thread>

#include "gitlab.h"
#include "logging.h"
#include "metrics.h"
#include "people.h"
#include "server.h"
#include "store.h"
#include "text.h"

Outcome Server::reload() {
  auto m = meta();
  auto h = history();
  auto scanned = ScanWithMeta(dir, m.get(), h.get());
  if (!scanned) return scanned.error();
  auto idx = *scanned;
  idx->Repo = cfg.GitLab.Project;
  // Serialised once here so "/api/index" only adds the per-visitor parts.
  std::shared_ptr<const Published> pub = PublishIndex(idx);
  std::shared_ptr<const Published> old;
  {
    std::unique_lock lock(mu_);
    old = std::move(pub_);
    pub_ = pub;
    state_.Skills = idx->stats.Total;
  }
  // The previous snapshot is released outside the lock (readers may still
  // hold it); the scan's and encoder's scratch memory goes back to the system
  // now rather than at the next periodic trim, so two syncs in a row do not
  // stack their peaks.
  old.reset();
  malloc_trim(0);
  return {};
}

Outcome Server::sync(bool first) {
  auto started = std::chrono::steady_clock::now();
  metrics().syncStarted(Store::now());
  int fetched = 0;
  Outcome o = syncSteps(first, fetched);
  auto took = std::chrono::steady_clock::now() - started;
  metrics().syncEnded(Store::now(), took, o ? std::string() : o.msg(), fetched);
  {
    std::unique_lock lock(mu_);
    state_.LastSyncMs = std::chrono::duration_cast<std::chrono::milliseconds>(took).count();
    state_.LastSyncFetched = fetched;
  }
  // The archives for the skills client follow the index just published, as
  // a step of their own: one archive request per changed skill folder would
  // otherwise hold the catalog's sync (and its deadline) to the archive
  // endpoint's pace. A failed sync keeps the archives of the index it kept.
  if (o) {
    Context ctx = Context::Background().withTimeout(timing.syncDeadline);
    refreshShelf(ctx);
  }
  return o;
}

std::shared_ptr<const HistoryMap> Server::publishableHistory() const {
  HistoryMap out;
  out.reserve(historyRead_.size());
  for (const auto& [rel, r] : historyRead_)
    if (r.raw.At != 0) out[rel] = displayed(r.raw);
  return std::make_shared<const HistoryMap>(std::move(out));
}

Outcome Server::syncSteps(bool first, int& fetched) {
  if (!gl || !gl->enabled()) return Err("没有配置 GitLab 令牌");
  Context ctx = Context::Background().withTimeout(timing.syncDeadline);
  auto progress = [this, first](const std::string& text) {
    if (first) setState2("syncing", text);
  };
  std::string old;
  auto res = gl->Sync(ctx, dir, progress, haveMirror_ ? &mirrorBlobs_ : nullptr, &old);
  if (!res) return res.error();
  // The replaced mirror goes away in the background, so the new catalog does
  // not wait for the disk.
  if (!old.empty()) {
    try {
      std::thread([old] { removeTree(old); }).detach();
    } catch (const std::system_error&) {
      removeTree(old);
    }
  }
  fetched += res->Fetched;
  mirrorBlobs_ = std::move(res->Blobs);
  haveMirror_ = true;
  auto m = std::make_shared<const MetaMap>(std::move(res->Meta));
  // Compared outside the lock the status page takes: only the sync writes meta_.
  std::shared_ptr<const MetaMap> before;
  {
    std::shared_lock lock(mu_);
    before = meta_;
  }
  bool metaChanged = !before || !(*before == *m);
  {
    std::unique_lock lock(mu_);
    if (metaChanged) meta_ = m;
    state_.Ref = res->Ref;
    state_.Repo = cfg.GitLab.Project;
    state_.SyncedAt = Store::now();
  }
  if (res->Changed || metaChanged || first || !index()) mirrorPublished_ = false;

  // The first sync publishes the catalog before it reads any history, so the
  // page is usable early; later syncs read the history of what changed first
  // and publish once.
  if (first) {
    setState2("syncing", "正在解析技能说明…");
    if (auto r = reload(); !r) return r;
    mirrorPublished_ = true;
    {
      std::unique_lock lock(mu_);
      state_.Phase = "ready";
      state_.Message = "";
      state_.Detail = "";
    }
    // After a restart the archives of an unchanged catalog are all on disk:
    // the skills client is served at once instead of after the history pass.
    if (!shelf()) refreshShelf(ctx, true);
  }
  std::vector<std::string> rels;
  if (first) {
    for (const auto& sk : index()->Skills)
      if (!sk->IsCopy) rels.push_back(sk->Rel);
  } else {
    // The skill directories are those of the mirrored SKILL.md files; copies
    // under .agents have no history of their own.
    for (const auto& [path, id] : mirrorBlobs_) {
      std::string rel = std::filesystem::path(path).lexically_normal().parent_path().generic_string();
      if (!rel.empty() && rel != ".agents" && !hasPrefix(rel, ".agents/")) rels.push_back(rel);
    }
  }

  // History is read again only for directories whose tree id moved since
  // their history was last read: any commit that touches a directory gives
  // it a new tree id. Directories that left the catalog are forgotten, so
  // one that comes back is read afresh.
  std::map<std::string, HistoryRead> kept;
  std::vector<std::string> toRead;
  std::vector<std::string> treeIds;
  for (const auto& rel : rels) {
    auto mt = m->find(rel);
    std::string tid = mt == m->end() ? "" : mt->second.TreeId;
    auto it = historyRead_.find(rel);
    if (it != historyRead_.end()) kept.insert(*it);
    if (it == historyRead_.end() || tid.empty() || it->second.treeId != tid) {
      toRead.push_back(rel);
      treeIds.push_back(tid);
    }
  }
  bool forgot = kept.size() != historyRead_.size();
  auto read = gl->ReadHistories(ctx, toRead);
  std::set<std::string> names;
  int answered = 0;
  for (size_t i = 0; i < toRead.size(); i++) {
    // A failed request keeps what was read before, under its old tree id,
    // so the directory is asked for again at the next sync.
    if (!read[i]) continue;
    answered++;
    for (const auto& [name, n] : displayed(*read[i]).Authors)
      if (!name.empty() && isASCII(name)) names.insert(name);
    kept[toRead[i]] = HistoryRead{treeIds[i], std::move(*read[i])};
  }
  historyRead_ = std::move(kept);
  bool historyMoved = false;
  if (answered > 0 || forgot) {
    auto h = publishableHistory();
    // An empty history (every request failed, or no commits anywhere) keeps
    // the previous one in place.
    if (!h->empty()) {
      std::unique_lock lock(mu_);
      history_ = h;
      state_.HasHistory = true;
      historyMoved = true;
    }
  }
  if (historyMoved || !mirrorPublished_) {
    Outcome r = reload();
    // On the first sync the catalog is already out; a failed second scan
    // only leaves it without the history.
    if (!first && !r) return r;
    mirrorPublished_ = mirrorPublished_ || r.ok();
  }
  if (!first) {
    std::unique_lock lock(mu_);
    if (state_.Phase == "error") {
      // A service whose first sync failed becomes usable again as soon as a
      // later sync succeeds.
      state_.Phase = "ready";
      state_.Message = "";
      state_.Detail = "";
    }
  }
  if (!historyMoved) return {};
  int found = resolveUnknown(store, gl, ctx, {names.begin(), names.end()});
  if (found > 0) {
    logLine("补到 " + std::to_string(found) + " 个真名");
    // The names just learnt change how the history shows its authors.
    auto named = publishableHistory();
    {
      std::unique_lock lock(mu_);
      history_ = named;
    }
    (void)reload();
  }
  return {};
}

void Server::bootOnce() {
  seedPeople(store);
  {
    Context ctx = Context::Background().withTimeout(timing.rosterDeadline);
    auto n = refreshPeople(store, gl, ctx);
    if (!n)
      logLine("拉 GitLab 成员名单失败（保留已有花名册）：" + n.error().msg);
    else if (*n > 0)
      logLine("花名册更新 " + std::to_string(*n) + " 人");
  }
  if (auto r = sync(true); !r) {
    std::string detail = maskSecrets(r.msg());  // shown to every visitor
    {
      std::unique_lock lock(mu_);
      state_ = Status{};
      state_.Phase = "error";
      state_.Message = "拉取技能仓库失败";
      state_.Detail = detail;
    }
    logLine("首次同步失败：" + r.msg());
  }
}

Server::Clock::time_point tickAfter(Server::Clock::time_point next, Server::Clock::time_point now,
                                    std::chrono::nanoseconds interval) {
  if (next > now) return next;
  if (interval.count() <= 0) return now;
  auto missed = (now - next) / interval + 1;
  return next + missed * interval;
}

void Server::requestSync() {
  {
    std::lock_guard<std::mutex> lock(wakeMu_);
    syncWanted_ = true;
  }
  wake_.notify_all();
}

bool Server::syncRequested() const {
  std::lock_guard<std::mutex> lock(wakeMu_);
  return syncWanted_;
}

void Server::loopTurn(Clock::time_point& nextSync, Clock::time_point& nextRoster, std::chrono::nanoseconds interval) {
  bool wanted = false;
  {
    std::unique_lock<std::mutex> lock(wakeMu_);
    wake_.wait_until(lock, std::min(nextSync, nextRoster), [this] { return syncWanted_; });
    wanted = syncWanted_;
    // Cleared before the sync runs: a push that arrives during it asks for
    // exactly one more.
    syncWanted_ = false;
  }
  auto now = Clock::now();
  if (wanted || now >= nextSync) {
    // The tick is taken before the sync runs, so a tick that falls due
    // during a slow sync finds the loop due again the moment it ends.
    if (now >= nextSync) nextSync = tickAfter(nextSync, now, interval);
    if (auto r = sync(false); !r) logLine("同步失败（保留上一份索引）：" + r.msg());
  } else if (now >= nextRoster) {
    Context ctx = Context::Background().withTimeout(timing.rosterDeadline);
    if (refreshPeople(store, gl, ctx)) (void)reload();
    nextRoster = tickAfter(nextRoster, Clock::now(), timing.rosterPeriod);
  }
}

void Server::boot(std::chrono::nanoseconds interval) {
  bootOnce();
  auto nextSync = Clock::now() + interval;
  auto nextRoster = Clock::now() + timing.rosterPeriod;
  while (true) loopTurn(nextSync, nextRoster, interval);
}
