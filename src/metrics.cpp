/*
 * Collects operator figures into fixed arrays of atomic counters and latency histograms, and
 * writes them out as Prometheus exposition text. Each recording method first turns its input into
 * an array index: the route index, the GitLab endpoint kind found from a URL, the model's position
 * in the configured list, or the class matched from a sync error's text. One spare last slot takes
 * whatever falls outside the known names. setRoutes and setModels must run before any recording or
 * scrape, because both sides read the name lists without a lock. render walks every family in a
 * fixed order, writing a HELP and TYPE head and then its samples, and reads procfs on each scrape
 * for the process gauges.
 */
#include "metrics.h"

#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "text.h"
#include "version.h"

namespace {

// Label texts indexed by the GitLabKind value, so their order must follow the enum; render walks
// them up to kCount.
const char* const kGitLabKinds[] = {"project", "tree",  "raw",     "commits", "archive",
                                    "issues",  "notes", "members", "users",   "other"};
// Indexed by Outcome3 in its enum order.
const char* const kOutcome3[] = {"2xx", "4xx", "5xx", "transport_error"};
// Indexed by AIOutcome in its enum order.
const char* const kAIOutcomes[] = {"answer", "unusable_answer", "http_error", "timeout"};
// Index c stands for status class c+1, the same index Metrics::http uses for byClass.
const char* const kStatusClasses[] = {"1xx", "2xx", "3xx", "4xx", "5xx"};

// Failure classes of a sync, by a fragment of the error's text; the first
// match wins and anything else is "other". Index 0 of the counters is "ok".
struct SyncClass {
  const char* name;
  const char* fragments[3];
};
// Order decides ties: "connect timed out" holds both a timeout fragment and the transport fragment
// "connect", and is counted as timeout because that entry comes first. The table has 8 entries, so
// matches give 1 to 8 and "other" is 9, which fits the 10 counters.
const SyncClass kSyncClassTable[] = {
    {"not_configured", {"没有配置 GitLab", nullptr, nullptr}},
    {"auth", {"拒绝了令牌", "权限不足", nullptr}},
    {"not_found", {"找不到项目或路径", nullptr, nullptr}},
    {"too_many_files", {"文件太多", nullptr, nullptr}},
    {"no_skills", {"没有找到任何 SKILL.md", nullptr, nullptr}},
    {"timeout", {"deadline", "timed out", "超时"}},
    {"gitlab_status", {"GitLab 返回", nullptr, nullptr}},
    {"transport", {"Couldn't connect", "Could not resolve", "connect"}},
};

// Returns 0 for an empty error, the table position plus one for the first fragment found, and one
// past the table otherwise; for example "GitLab 返回 502" matches the seventh entry and gives 7.
size_t syncClassIndex(std::string_view error) {
  if (error.empty()) return 0;
  size_t i = 1;
  for (const SyncClass& c : kSyncClassTable) {
    for (const char* f : c.fragments)
      if (f && contains(error, f)) return i;
    i++;
  }
  return i;  // "other"
}

std::string syncClassName(size_t i) {
  if (i == 0) return "ok";
  // i == 0 is handled above, so i - 1 cannot wrap here; any index past the table is named "other".
  if (i - 1 < std::size(kSyncClassTable)) return kSyncClassTable[i - 1].name;
  return "other";
}

std::string number(double v) {
  char buf[64];
  // Nine significant digits print the bucket bounds as written, such as 0.001, 2.5 and 120,
  // without trailing zeros.
  std::snprintf(buf, sizeof buf, "%.9g", v);
  return buf;
}

// Only the help text is escaped; metric names and types are fixed strings of this file.
void head(std::string& out, const std::string& name, const char* type, const std::string& help) {
  out += "# HELP " + name + " " + escapeHelp(help) + "\n# TYPE " + name + " " + type + "\n";
}

// One sample line; labels are name/value pairs already fixed by the caller.
void sample(std::string& out, const std::string& name, const std::vector<std::pair<std::string, std::string>>& labels,
            const std::string& value) {
  // Produces name{a="x",b="y"} value, or name value when there are no labels; only label values
  // are escaped.
  out += name;
  if (!labels.empty()) {
    out += '{';
    for (size_t i = 0; i < labels.size(); i++) {
      if (i) out += ',';
      out += labels[i].first + "=\"" + escapeLabelValue(labels[i].second) + "\"";
    }
    out += '}';
  }
  out += ' ' + value + '\n';
}

// Turns the per-bucket counts into the cumulative le series: bucket counts of 3, 2 and 0 print as
// 3, 5 and 5. Observations above 120 seconds land in no bucket and show only in +Inf, _sum and
// _count.
void histogram(std::string& out, const std::string& name, std::vector<std::pair<std::string, std::string>> labels,
               const Histogram& h) {
  uint64_t cumulative = 0;
  // Buckets are read before the count so that +Inf is never below a bucket.
  auto withLe = labels;
  withLe.emplace_back("le", "");
  for (size_t i = 0; i < kLatencyBuckets.size(); i++) {
    cumulative += h.buckets[i].load(std::memory_order_relaxed);
    withLe.back().second = number(kLatencyBuckets[i]);
    sample(out, name + "_bucket", withLe, std::to_string(cumulative));
  }
  // Taking the larger of the two also keeps +Inf and _count from falling below the last bucket
  // when relaxed loads see increments out of order.
  uint64_t count = std::max(cumulative, h.count.load(std::memory_order_relaxed));
  withLe.back().second = "+Inf";
  sample(out, name + "_bucket", withLe, std::to_string(count));
  // The sum is kept in whole nanoseconds and printed in seconds.
  sample(out, name + "_sum", labels, number(static_cast<double>(h.sumNanos.load(std::memory_order_relaxed)) / 1e9));
  sample(out, name + "_count", labels, std::to_string(count));
}

// Figures of this process read from procfs; zero where unreadable.
struct ProcFigures {
  int64_t rssBytes = 0, openFds = 0, threads = 0;
  double startTime = 0;
};

ProcFigures readProc() {
  ProcFigures p;
  long page = sysconf(_SC_PAGESIZE);
  std::ifstream statm("/proc/self/statm");
  int64_t size = 0, resident = 0;
  // statm's second field counts resident pages: 2500 pages of 4096 bytes give 10240000 bytes.
  if (statm >> size >> resident) p.rssBytes = resident * page;
  if (DIR* d = opendir("/proc/self/fd")) {
    // Skips the "." and ".." entries.
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.') p.openFds++;
    closedir(d);
    p.openFds--;  // the descriptor of the listing itself
  }
  std::ifstream status("/proc/self/status");
  std::string line;
  // The number after "Threads:" is read by atoll, which skips the white space before it.
  while (std::getline(status, line))
    if (hasPrefix(line, "Threads:")) p.threads = std::atoll(line.c_str() + 8);
  // Start time: boot time plus the process's start in clock ticks.
  std::ifstream stat("/proc/self/stat");
  std::string all((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // The command name in parentheses may itself hold spaces or parentheses, so fields are counted
  // from the last ')'; paren + 2 skips it and the space after it, landing on field 3.
  size_t paren = all.rfind(')');
  double startTicks = 0;
  if (paren != std::string::npos) {
    std::istringstream rest(all.substr(paren + 2));
    std::string field;
    // Field 22 is the start time in clock ticks since boot.
    for (int i = 3; i <= 22 && rest >> field; i++)
      if (i == 22) startTicks = std::atof(field.c_str());
  }
  std::ifstream procStat("/proc/stat");
  int64_t btime = 0;
  while (std::getline(procStat, line))
    if (hasPrefix(line, "btime ")) btime = std::atoll(line.c_str() + 6);
  // For example, btime 1000 and 250 ticks at 100 ticks a second give 1002.5.
  if (btime > 0) p.startTime = static_cast<double>(btime) + startTicks / static_cast<double>(sysconf(_SC_CLK_TCK));
  return p;
}

}  // namespace

// Adds to the first bucket whose bound is at least the duration, so 0.03 s counts under 0.05. A
// negative duration counts in the first bucket and adds 0 to the sum; one above 120 s touches no
// bucket but still adds to count.
void Histogram::observe(std::chrono::nanoseconds d) {
  double secs = std::chrono::duration<double>(d).count();
  for (size_t i = 0; i < kLatencyBuckets.size(); i++) {
    if (secs <= kLatencyBuckets[i]) {
      buckets[i].fetch_add(1, std::memory_order_relaxed);
      break;
    }
  }
  sumNanos.fetch_add(static_cast<uint64_t>(std::max<int64_t>(0, d.count())), std::memory_order_relaxed);
  count.fetch_add(1, std::memory_order_relaxed);
}

// Only the path before '?' is matched, so query parameters cannot change the kind.
GitLabKind gitlabKindOf(std::string_view url) {
  size_t q = url.find('?');
  std::string_view path = url.substr(0, q);
  struct Rule {
    const char* fragment;
    GitLabKind kind;
  };
  // The most specific first: a raw file lives under /repository/files/.
  static const Rule rules[] = {
      {"/repository/tree", GitLabKind::kTree},
      {"/repository/files/", GitLabKind::kRaw},
      {"/repository/commits", GitLabKind::kCommits},
      {"/repository/archive", GitLabKind::kArchive},
      {"/notes", GitLabKind::kNotes},
      {"/issues", GitLabKind::kIssues},
      {"/members", GitLabKind::kMembers},
      {"/api/v4/users", GitLabKind::kUsers},
      {"/api/v4/user", GitLabKind::kUsers},
  };
  // "/notes" is tried before "/issues", so a URL ending in /issues/7/notes counts as notes. A
  // projects URL that matches no fragment is kind project; anything else is other.
  for (const Rule& r : rules)
    if (contains(path, r.fragment)) return r.kind;
  if (contains(path, "/api/v4/projects/")) return GitLabKind::kProject;
  return GitLabKind::kOther;
}

// Returns one of the names render uses for the outcome label, such as "auth" or "other".
std::string syncFailureClass(std::string_view error) { return syncClassName(syncClassIndex(error)); }

// Escapes backslash, double quote and line feed, the three characters the exposition format
// escapes in label values; every other byte passes through unchanged.
std::string escapeLabelValue(std::string_view v) {
  std::string out;
  for (char c : v) {
    if (c == '\\')
      out += "\\\\";
    else if (c == '"')
      out += "\\\"";
    else if (c == '\n')
      out += "\\n";
    else
      out += c;
  }
  return out;
}

// Help text escapes only backslash and line feed; double quotes stay as they are.
std::string escapeHelp(std::string_view v) {
  std::string out;
  for (char c : v) {
    if (c == '\\')
      out += "\\\\";
    else if (c == '\n')
      out += "\\n";
    else
      out += c;
  }
  return out;
}

void Metrics::setRoutes(std::vector<std::string> patterns) {
  // Names past the cap are dropped so every kept index fits the fixed arrays; http records any
  // index at or beyond routes_.size() in the refused slot.
  if (patterns.size() > kMaxRoutes) patterns.resize(kMaxRoutes);
  routes_ = std::move(patterns);
}

void Metrics::setModels(std::vector<std::string> models) {
  // Models dropped here are counted under "(other)" by ai, since their names are no longer found.
  if (models.size() > kMaxModels) models.resize(kMaxModels);
  models_ = std::move(models);
}

void Metrics::http(size_t route, int status, std::chrono::nanoseconds took) {
  // Any index not among the named routes goes to slot kMaxRoutes, which render shows as
  // "(refused)".
  RouteStats& r = routeStats_[route < routes_.size() ? route : kMaxRoutes];
  // A status outside 100 to 599 adds to no class but still adds its latency; 499 counts as 4xx.
  int cls = status / 100;
  if (cls >= 1 && cls <= 5) r.byClass[cls - 1].fetch_add(1, std::memory_order_relaxed);
  r.latency.observe(took);
}

void Metrics::gitlab(GitLabKind kind, int status, bool transportError, std::chrono::nanoseconds took) {
  // A transport failure wins over any status; statuses below 400, 304 included, count as 2xx.
  Outcome3 o = transportError  ? Outcome3::kTransport
               : status >= 500 ? Outcome3::k5xx
               : status >= 400 ? Outcome3::k4xx
                               : Outcome3::k2xx;
  gitlab_[static_cast<size_t>(kind)][static_cast<size_t>(o)].fetch_add(1, std::memory_order_relaxed);
  gitlabLatency_.observe(took);
}

void Metrics::ai(const std::string& model, AIOutcome outcome, std::chrono::nanoseconds took) {
  size_t i = 0;
  while (i < models_.size() && models_[i] != model) i++;
  if (i == models_.size()) i = kMaxModels;  // a name not configured: counted as "other"
  ai_[i][static_cast<size_t>(outcome)].fetch_add(1, std::memory_order_relaxed);
  aiLatency_[i].observe(took);
}

void Metrics::explainCache(bool hit) { (hit ? explainHits_ : explainMisses_).fetch_add(1, std::memory_order_relaxed); }

void Metrics::storeStatement(std::chrono::nanoseconds took) { storeLatency_.observe(took); }

void Metrics::storeBusyRetry() { storeBusy_.fetch_add(1, std::memory_order_relaxed); }

void Metrics::syncStarted(int64_t unixNow) { syncStart_.store(unixNow, std::memory_order_relaxed); }

void Metrics::syncEnded(int64_t unixNow, std::chrono::nanoseconds took, const std::string& error,
                        int64_t filesFetched) {
  syncEnd_.store(unixNow, std::memory_order_relaxed);
  syncNanos_.store(took.count(), std::memory_order_relaxed);
  syncFiles_.store(filesFetched, std::memory_order_relaxed);
  // min keeps the class index inside the counters even if the table grows past them.
  syncOutcomes_[std::min(syncClassIndex(error), kSyncClasses - 1)].fetch_add(1, std::memory_order_relaxed);
}

// Each family head appears once, with all its series after it. Unused route and model slots are
// skipped, but the refused route slot and the "(other)" model slot are always written, even at
// zero.
std::string Metrics::render(const ServiceFigures& service) const {
  std::string out;
  auto load = [](const std::atomic<uint64_t>& a) { return std::to_string(a.load(std::memory_order_relaxed)); };

  head(out, "tolvane_http_requests_total", "counter", "HTTP requests answered, by route pattern and status class.");
  for (size_t i = 0; i <= kMaxRoutes; i++) {
    if (i < kMaxRoutes && i >= routes_.size()) continue;
    std::string route = i < routes_.size() ? (routes_[i].empty() ? "/*" : routes_[i]) : "(refused)";
    for (size_t c = 0; c < 5; c++)
      sample(out, "tolvane_http_requests_total", {{"route", route}, {"code", kStatusClasses[c]}},
             load(routeStats_[i].byClass[c]));
  }
  head(out, "tolvane_http_request_duration_seconds", "histogram",
       "Time from a request's last byte to its answer's last byte, by route pattern.");
  for (size_t i = 0; i <= kMaxRoutes; i++) {
    if (i < kMaxRoutes && i >= routes_.size()) continue;
    std::string route = i < routes_.size() ? (routes_[i].empty() ? "/*" : routes_[i]) : "(refused)";
    histogram(out, "tolvane_http_request_duration_seconds", {{"route", route}}, routeStats_[i].latency);
  }
  head(out, "tolvane_http_connections", "gauge", "HTTP connections open now.");
  sample(out, "tolvane_http_connections", {}, std::to_string(service.connections));
  head(out, "tolvane_http_requests_waiting", "gauge", "Requests read whole and waiting for a worker now.");
  sample(out, "tolvane_http_requests_waiting", {}, std::to_string(service.waiting));
  head(out, "tolvane_http_workers", "gauge", "Worker threads alive now.");
  sample(out, "tolvane_http_workers", {}, std::to_string(service.workers));

  head(out, "tolvane_sync_last_start_time_seconds", "gauge", "Unix time the last sync started.");
  sample(out, "tolvane_sync_last_start_time_seconds", {}, std::to_string(syncStart_.load()));
  head(out, "tolvane_sync_last_end_time_seconds", "gauge", "Unix time the last sync ended.");
  sample(out, "tolvane_sync_last_end_time_seconds", {}, std::to_string(syncEnd_.load()));
  head(out, "tolvane_sync_last_duration_seconds", "gauge", "How long the last sync took.");
  sample(out, "tolvane_sync_last_duration_seconds", {}, number(static_cast<double>(syncNanos_.load()) / 1e9));
  head(out, "tolvane_sync_last_files_fetched", "gauge", "Files the last sync fetched from GitLab.");
  sample(out, "tolvane_sync_last_files_fetched", {}, std::to_string(syncFiles_.load()));
  head(out, "tolvane_syncs_total", "counter", "Syncs that ended, by outcome (ok or the class of the failure).");
  for (size_t i = 0; i < kSyncClasses; i++)
    sample(out, "tolvane_syncs_total", {{"outcome", syncClassName(i)}}, load(syncOutcomes_[i]));
  head(out, "tolvane_index_skills", "gauge", "Skills in the published index.");
  sample(out, "tolvane_index_skills", {}, std::to_string(service.skills));
  head(out, "tolvane_sync_last_success_time_seconds", "gauge", "Unix time of the last successful sync (0: none yet).");
  sample(out, "tolvane_sync_last_success_time_seconds", {}, std::to_string(service.lastSuccess));
  head(out, "tolvane_sync_seconds_since_success", "gauge",
       "Seconds since the last successful sync (since start-up when there was none).");
  {
    // Without a success yet, the age counts from the process start read from procfs; a negative
    // result, as after a clock step, prints as 0.
    int64_t now =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    int64_t since =
        service.lastSuccess > 0 ? now - service.lastSuccess : now - static_cast<int64_t>(readProc().startTime);
    sample(out, "tolvane_sync_seconds_since_success", {}, std::to_string(std::max<int64_t>(0, since)));
  }

  head(out, "tolvane_gitlab_requests_total", "counter", "Requests to GitLab, by endpoint kind and outcome.");
  for (size_t k = 0; k < static_cast<size_t>(GitLabKind::kCount); k++)
    for (size_t o = 0; o < static_cast<size_t>(Outcome3::kCount); o++)
      sample(out, "tolvane_gitlab_requests_total", {{"endpoint", kGitLabKinds[k]}, {"outcome", kOutcome3[o]}},
             load(gitlab_[k][o]));
  head(out, "tolvane_gitlab_request_duration_seconds", "histogram",
       "Time of one GitLab request, answer body included.");
  histogram(out, "tolvane_gitlab_request_duration_seconds", {}, gitlabLatency_);

  head(out, "tolvane_ai_calls_total", "counter", "Model calls, by model and outcome.");
  for (size_t m = 0; m <= kMaxModels; m++) {
    if (m < kMaxModels && m >= models_.size()) continue;
    std::string model = m < models_.size() ? models_[m] : "(other)";
    for (size_t o = 0; o < static_cast<size_t>(AIOutcome::kCount); o++)
      sample(out, "tolvane_ai_calls_total", {{"model", model}, {"outcome", kAIOutcomes[o]}}, load(ai_[m][o]));
  }
  head(out, "tolvane_ai_call_duration_seconds", "histogram", "Time of one model call, by model.");
  for (size_t m = 0; m <= kMaxModels; m++) {
    if (m < kMaxModels && m >= models_.size()) continue;
    histogram(out, "tolvane_ai_call_duration_seconds", {{"model", m < models_.size() ? models_[m] : "(other)"}},
              aiLatency_[m]);
  }
  head(out, "tolvane_explain_cache_requests_total", "counter", "Explanation look-ups in the cache, by result.");
  sample(out, "tolvane_explain_cache_requests_total", {{"result", "hit"}}, load(explainHits_));
  sample(out, "tolvane_explain_cache_requests_total", {{"result", "miss"}}, load(explainMisses_));

  head(out, "tolvane_store_statement_duration_seconds", "histogram", "Time of one SQL statement on the database.");
  histogram(out, "tolvane_store_statement_duration_seconds", {}, storeLatency_);
  head(out, "tolvane_store_busy_retries_total", "counter", "Waits for a database locked by another connection.");
  sample(out, "tolvane_store_busy_retries_total", {}, load(storeBusy_));

  // procfs is read again here, on each scrape.
  ProcFigures p = readProc();
  head(out, "tolvane_process_resident_memory_bytes", "gauge", "Resident memory of the process.");
  sample(out, "tolvane_process_resident_memory_bytes", {}, std::to_string(p.rssBytes));
  head(out, "tolvane_process_open_fds", "gauge", "Open file descriptors.");
  sample(out, "tolvane_process_open_fds", {}, std::to_string(p.openFds));
  head(out, "tolvane_process_threads", "gauge", "Threads of the process.");
  sample(out, "tolvane_process_threads", {}, std::to_string(p.threads));
  head(out, "tolvane_process_start_time_seconds", "gauge", "Unix time the process started.");
  sample(out, "tolvane_process_start_time_seconds", {}, number(p.startTime));
  head(out, "tolvane_build_info", "gauge", "The running build, as labels; always 1.");
  sample(out, "tolvane_build_info", {{"version", kVersion}, {"build", kBuildStamp}}, "1");
  return out;
}

// Created on first use, which C++ makes thread-safe, and kept until the process exits.
Metrics& metrics() {
  static Metrics m;
  return m;
}
