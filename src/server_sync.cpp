// The start-up sequence and the sync cycle: roster, mirror, scan, history,
// names; the only writers of the published index, mirror facts and status.
#include <set>
#include <thread>

#include "gitlab.h"
#include "logging.h"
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
  auto pub = std::make_shared<Published>();
  pub->json = encodeJSON(toJSON(*idx));
  pub->idx = idx;
  std::shared_ptr<const Published> old;
  {
    std::unique_lock lock(mu_);
    old = std::move(pub_);
    pub_ = pub;
    state_.Skills = idx->stats.Total;
  }
  // The previous snapshot is released outside the lock; readers may still hold it.
  return {};
}

Outcome Server::sync(bool first) {
  if (!gl || !gl->enabled()) return Err("没有配置 GitLab 令牌");
  Context ctx = Context::Background().withTimeout(timing.syncDeadline);
  auto progress = [this, first](const std::string& text) {
    if (first) setState2("syncing", text);
  };
  auto res = gl->Sync(ctx, dir, progress);
  if (!res) return res.error();
  {
    auto m = std::make_shared<const MetaMap>(std::move(res->Meta));
    std::unique_lock lock(mu_);
    meta_ = m;
    state_.Ref = res->Ref;
    state_.Repo = cfg.GitLab.Project;
    state_.SyncedAt = Store::now();
  }
  if (first) setState2("syncing", "正在解析技能说明…");
  if (auto r = reload(); !r) return r;
  {
    std::unique_lock lock(mu_);
    if (first || state_.Phase == "error") {
      // A service whose first sync failed becomes usable again as soon as a
      // later sync succeeds.
      state_.Phase = "ready";
      state_.Message = "";
      state_.Detail = "";
    }
  }
  // Archives for the skills client are built from the index just published;
  // the history and name passes after this change no file of a skill.
  refreshShelf(ctx);
  std::vector<std::string> rels;
  for (const auto& sk : index()->Skills)
    if (!sk->IsCopy) rels.push_back(sk->Rel);
  HistoryMap hist = gl->LoadHistory(ctx, rels);
  if (hist.empty()) return {};
  auto h = std::make_shared<const HistoryMap>(std::move(hist));
  {
    std::unique_lock lock(mu_);
    history_ = h;
  }
  (void)reload();
  {
    std::unique_lock lock(mu_);
    state_.HasHistory = true;
  }
  std::set<std::string> names;
  for (const auto& [rel, c] : *h)
    for (const auto& [name, n] : c.Authors)
      if (!name.empty() && isASCII(name)) names.insert(name);
  int found = resolveUnknown(store, gl, ctx, {names.begin(), names.end()});
  if (found > 0) {
    logLine("补到 " + std::to_string(found) + " 个真名");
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

void Server::boot(std::chrono::nanoseconds interval) {
  bootOnce();
  using Clock = std::chrono::steady_clock;
  auto nextSync = Clock::now() + interval;
  auto nextRoster = Clock::now() + timing.rosterPeriod;
  while (true) {
    auto due = std::min(nextSync, nextRoster);
    std::this_thread::sleep_until(due);
    auto now = Clock::now();
    if (now >= nextSync) {
      if (auto r = sync(false); !r) logLine("同步失败（保留上一份索引）：" + r.msg());
      // Missed periods are not made up: the next tick is one period after the
      // last one that fell due.
      while (nextSync <= Clock::now()) nextSync += interval;
    } else if (now >= nextRoster) {
      Context ctx = Context::Background().withTimeout(timing.rosterDeadline);
      if (refreshPeople(store, gl, ctx)) (void)reload();
      while (nextRoster <= Clock::now()) nextRoster += timing.rosterPeriod;
    }
  }
}
