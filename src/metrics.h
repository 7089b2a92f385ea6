// Operator figures in the Prometheus text exposition format (version 0.0.4).
// Recording touches only atomics in fixed arrays, so the request path never
// waits for a lock here. Label values come from fixed tables (route patterns,
// GitLab endpoint kinds, outcome classes) or from the configuration (model
// names); nothing a visitor sends ever becomes a label.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// Upper bounds, in seconds, of the latency buckets of every histogram.
inline constexpr std::array<double, 14> kLatencyBuckets = {0.001, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25,
                                                           0.5,   1,     2.5,  5,     10,   30,  120};

struct Histogram {
  std::array<std::atomic<uint64_t>, kLatencyBuckets.size()> buckets{};  // not cumulative
  std::atomic<uint64_t> count{0};
  std::atomic<uint64_t> sumNanos{0};
  void observe(std::chrono::nanoseconds d);
};

enum class GitLabKind { kProject, kTree, kRaw, kCommits, kArchive, kIssues, kNotes, kMembers, kUsers, kOther, kCount };
enum class Outcome3 { k2xx, k4xx, k5xx, kTransport, kCount };
enum class AIOutcome { kAnswer, kUnusable, kHTTPError, kTimeout, kCount };

// Which kind of GitLab endpoint a request URL addresses.
GitLabKind gitlabKindOf(std::string_view url);
// The class of a sync failure's text, for the outcome counter: a short fixed word.
std::string syncFailureClass(std::string_view error);

// What the service knows at the moment of a scrape.
struct ServiceFigures {
  size_t connections = 0;
  size_t waiting = 0;
  size_t workers = 0;
  int skills = 0;
  int64_t lastSuccess = 0;  // Unix seconds of the last successful sync, 0 if none
};

class Metrics {
 public:
  static constexpr size_t kMaxRoutes = 48;
  static constexpr size_t kMaxModels = 16;

  // Names of the routes by index, and of the configured models. Set while
  // wiring, before any request; read without a lock afterwards.
  void setRoutes(std::vector<std::string> patterns);
  void setModels(std::vector<std::string> models);

  // A request answered: route index (out of range for a request refused
  // before routing), status (499 when the client left before the end).
  void http(size_t route, int status, std::chrono::nanoseconds took);
  void gitlab(GitLabKind kind, int status, bool transportError, std::chrono::nanoseconds took);
  void ai(const std::string& model, AIOutcome outcome, std::chrono::nanoseconds took);
  void explainCache(bool hit);
  void storeStatement(std::chrono::nanoseconds took);
  void storeBusyRetry();
  void syncStarted(int64_t unixNow);
  // A sync that ended: empty error for success; files fetched from GitLab.
  void syncEnded(int64_t unixNow, std::chrono::nanoseconds took, const std::string& error, int64_t filesFetched);

  // The whole exposition text.
  std::string render(const ServiceFigures& service) const;

 private:
  struct RouteStats {
    std::array<std::atomic<uint64_t>, 5> byClass{};  // 1xx .. 5xx
    Histogram latency;
  };
  std::vector<std::string> routes_;
  std::vector<std::string> models_;
  std::array<RouteStats, kMaxRoutes + 1> routeStats_{};  // the last one: refused before routing
  std::array<std::array<std::atomic<uint64_t>, static_cast<size_t>(Outcome3::kCount)>,
             static_cast<size_t>(GitLabKind::kCount)>
      gitlab_{};
  Histogram gitlabLatency_;
  std::array<std::array<std::atomic<uint64_t>, static_cast<size_t>(AIOutcome::kCount)>, kMaxModels + 1> ai_{};
  std::array<Histogram, kMaxModels + 1> aiLatency_{};
  std::atomic<uint64_t> explainHits_{0}, explainMisses_{0};
  Histogram storeLatency_;
  std::atomic<uint64_t> storeBusy_{0};
  std::atomic<int64_t> syncStart_{0}, syncEnd_{0}, syncNanos_{0}, syncFiles_{0};
  // Failure classes are a short fixed list; index 0 counts successes.
  static constexpr size_t kSyncClasses = 10;
  std::array<std::atomic<uint64_t>, kSyncClasses> syncOutcomes_{};
};

// The process's one set of figures.
Metrics& metrics();

// Label value and help text escaping of the exposition format.
std::string escapeLabelValue(std::string_view v);
std::string escapeHelp(std::string_view v);
