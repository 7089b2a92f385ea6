/*
 * Holds the fixed cooldown rules per action and one mutex-guarded limiter that keeps, for each
 * key, the times of admitted attempts. allow first prunes times older than the window, then
 * enforces a minimum gap since the latest admission and a cap on admissions inside the window,
 * returning how long to wait when refused. A sweep, run at most every ten minutes, drops keys that
 * have been quiet for over two hours. waitMsg turns a wait into the visitor's text, similar scores
 * two texts by shared bigrams, and Source::line builds the one-line sender tag.
 */
#include "abuse.h"

#include <algorithm>
#include <cstdio>

#include "ai.h"
#include "text.h"

using namespace std::chrono_literals;

namespace {

struct NamedRule {
  const char* action;
  CooldownRule rule;
};

// Each entry is {gap, limit, window}: for "wish", attempts must be at least 20 s apart and at most
// 5 fit in one hour.
const NamedRule kRules[] = {
    {"wish", {20s, 5, 1h}}, {"vote", {2s, 40, 1h}},    {"star", {500ms, 200, 1h}},
    {"ask", {2s, 60, 1h}},  {"explain", {3s, 40, 1h}}, {"advise", {8s, 20, 1h}},
};

constexpr auto kSweepEvery = 10min;
constexpr auto kQuietFor = 2h;

// Drops every rune isSpaceRune accepts, not only ASCII blanks, so similar ignores any spacing
// between characters.
std::string withoutSpace(std::string_view s) {
  std::vector<char32_t> kept;
  for (char32_t c : toRunes(s))
    if (!isSpaceRune(c)) kept.push_back(c);
  return fromRunes(kept);
}

}  // namespace

std::string Source::line() const {
  // One line whatever the fields hold: it is written as one line of an
  // issue and inside a one-line comment of a note.
  std::vector<std::string> parts;
  if (!Name.empty()) parts.push_back("署名 " + oneLine(Name));
  if (!IP.empty()) parts.push_back("IP " + oneLine(IP));
  if (!UID.empty()) parts.push_back("标识 " + oneLine(UID.substr(0, 8)));
  return join(parts, " · ");
}

const CooldownRule& cooldownRule(const std::string& action) {
  for (const auto& r : kRules)
    if (action == r.action) return r.rule;
  // An unknown action is a programming slip; the strictest rule keeps it from
  // becoming an open door.
  return kRules[0].rule;
}

limiter::limiter(std::function<Clock::time_point()> now) : now_(std::move(now)) {}

// Worked example under the "vote" rule (2 s gap, 40 per hour): a call 1.5 s after the latest
// admitted one returns {false, 0.5 s}; with 40 times already in the last hour, the call returns
// the time until the oldest of them leaves the window.
limiter::Verdict limiter::allow(const std::string& key, Clock::duration gap, int limit, Clock::duration window) {
  std::lock_guard<std::mutex> lock(mu_);
  auto now = now_();
  sweep(now);
  auto& times = hist_[key];
  // Times are pushed in clock order and remove_if keeps that order, so after this prune front() is
  // the oldest time still inside the window and back() the latest.
  times.erase(std::remove_if(times.begin(), times.end(), [&](Clock::time_point t) { return now - t >= window; }),
              times.end());
  // The gap is checked before the count, so a refusal for spacing reports only the rest of the
  // gap.
  if (!times.empty() && now - times.back() < gap) return {false, gap - (now - times.back())};
  if (static_cast<int>(times.size()) < limit) {
    times.push_back(now);
    return {true, Clock::duration::zero()};
  }
  // The wait runs until front() ages out of the window, which frees one slot.
  return {false, window - (now - times.front())};
}

limiter::Verdict limiter::allowAction(const std::string& uid, const std::string& action) {
  const auto& r = cooldownRule(action);
  return allow(uid + "|" + action, r.gap, r.limit, r.window);
}

// Removes the most recent time under the key; the key must be the full one allow used, for
// allowAction that is uid + "|" + action.
void limiter::giveBack(const std::string& key) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = hist_.find(key);
  if (it != hist_.end() && !it->second.empty()) it->second.pop_back();
}

size_t limiter::keyCountForTest() {
  std::lock_guard<std::mutex> lock(mu_);
  return hist_.size();
}

// Runs on the first call and then at most once per kSweepEvery of the injected clock; since every
// window in kRules is one hour, shorter than kQuietFor, a key erased here would have had all its
// times pruned anyway.
void limiter::sweep(Clock::time_point now) {
  if (swept_ && now - lastSweep_ < kSweepEvery) return;
  swept_ = true;
  lastSweep_ = now;
  for (auto it = hist_.begin(); it != hist_.end();) {
    if (it->second.empty() || now - it->second.back() > kQuietFor)
      it = hist_.erase(it);
    else
      ++it;
  }
}

// Function-local static: built on first use with the real steady clock and shared by all callers.
limiter& cooldowns() {
  static limiter l;
  return l;
}

// Counts are truncated and then raised by one, so a wait never reads as zero: 0.3 s reads 1
// second, 59.9 s reads 60 seconds, 90 s reads 2 minutes.
std::string waitMsg(std::chrono::nanoseconds wait) {
  char buf[96];
  if (wait < 60s) {
    long long n = std::chrono::duration_cast<std::chrono::seconds>(wait).count() + 1;
    std::snprintf(buf, sizeof buf, "刚提交过，%lld 秒后可以再提", n);
  } else {
    long long n = std::chrono::duration_cast<std::chrono::minutes>(wait).count() + 1;
    std::snprintf(buf, sizeof buf, "刚提交过，%lld 分钟后可以再提", n);
  }
  return buf;
}

// bigrams gives a set, so a repeated pair counts once. Example: "abc" and "abd" give {ab, bc} and
// {ab, bd}, one shared pair, 2 × 1 / 4 = 0.5.
double similar(const std::string& a, const std::string& b) {
  auto x = bigrams(toLower(withoutSpace(a)));
  auto y = bigrams(toLower(withoutSpace(b)));
  if (x.empty() || y.empty()) return 0;
  size_t both = 0;
  for (const auto& g : x) both += y.count(g);
  return 2.0 * static_cast<double>(both) / static_cast<double>(x.size() + y.size());
}
