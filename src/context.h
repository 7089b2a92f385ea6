// A small cancellation context: a deadline plus a cancel flag, chained to a
// parent. Passed by value (it is a shared pointer) to every network call so
// a sync deadline or a departed client stops transfers already running.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>

class Context {
 public:
  using Clock = std::chrono::steady_clock;

  // A context that never ends on its own.
  static Context Background();
  // A child that ends at the earlier of its parent's deadline and now + d.
  Context withTimeout(Clock::duration d) const;
  // A child that can be cancelled on its own, without cancelling the parent.
  Context withCancel() const;

  // A child that also ends (as cancelled) once gone() returns true; used to
  // notice a client that went away. gone() must be cheap and thread-safe.
  Context withProbe(std::function<bool()> gone) const;

  // Ends this context and its children. Safe from any thread.
  void cancel() const;
  bool done() const;
  // "context deadline exceeded" / "context canceled", or empty while running.
  std::string err() const;
  // Earliest deadline on the chain, or Clock::time_point::max().
  Clock::time_point deadline() const;

 private:
  struct Node {
    std::shared_ptr<Node> parent;
    Clock::time_point deadline = Clock::time_point::max();
    std::atomic<bool> cancelled{false};
    std::function<bool()> gone;
  };
  std::shared_ptr<Node> n_;
};
