// Per-visitor cooldowns, their wait texts, wish similarity and the sender line.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

// Who sent a wish or a vote. Any field may be empty.
struct Source {
  std::string Name;
  std::string IP;
  std::string UID;
  // "署名 …", "IP …", "标识 <first 8 bytes of uid>" joined with " · ", each
  // field on one line (oneLine).
  std::string line() const;
};

struct CooldownRule {
  std::chrono::milliseconds gap;
  int limit;
  std::chrono::milliseconds window;
};
// The fixed rules by action: "wish", "vote", "star", "ask", "explain", "advise".
const CooldownRule& cooldownRule(const std::string& action);

class limiter {
 public:
  using Clock = std::chrono::steady_clock;
  // The clock is injectable so tests can move time by hand.
  explicit limiter(std::function<Clock::time_point()> now = Clock::now);

  struct Verdict {
    bool allowed;
    Clock::duration wait;
  };
  Verdict allow(const std::string& key, Clock::duration gap, int limit, Clock::duration window);
  // Convenience: key uid + "|" + action under that action's rule.
  Verdict allowAction(const std::string& uid, const std::string& action);
  // Forgets the latest admitted time of key, for an attempt that turned out
  // not to count (a right admin key).
  void giveBack(const std::string& key);
  size_t keyCountForTest();

 private:
  void sweep(Clock::time_point now);
  std::function<Clock::time_point()> now_;
  std::mutex mu_;  // guards hist_ and lastSweep_
  std::unordered_map<std::string, std::vector<Clock::time_point>> hist_;
  Clock::time_point lastSweep_{};
  bool swept_ = false;
};

// The single limiter of the process.
limiter& cooldowns();

// "刚提交过，%d 秒后可以再提" / "刚提交过，%d 分钟后可以再提".
std::string waitMsg(std::chrono::nanoseconds wait);

// Dice coefficient of the bigram sets of two texts with white space removed
// and lower-cased; 0 when either set is empty.
double similar(const std::string& a, const std::string& b);
