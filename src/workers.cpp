/*
 * Spreads work over threads. runWorkers starts up to eight threads besides the caller's and joins
 * them, and parallelFor hands out indexes through an atomic counter. eachConcurrent shares a
 * counter under a mutex, keeps the first error and cancels a child context so the remaining items
 * are skipped.
 */
#include "workers.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

void runWorkers(size_t items, const std::function<void()>& worker) {
  // E.g. 4 cores and 3 items give 3 workers: two new threads plus the caller.
  size_t n = std::min<size_t>({std::max(1u, std::thread::hardware_concurrency()), 8, items});
  std::vector<std::thread> threads;
  for (size_t i = 1; i < n; i++) threads.emplace_back(worker);
  worker();
  for (auto& t : threads) t.join();
}

void parallelFor(size_t n, const std::function<void(size_t)>& f) {
  std::atomic<size_t> next{0};
  runWorkers(n, [&] {
    for (size_t i; (i = next.fetch_add(1)) < n;) f(i);
  });
}

Outcome eachConcurrent(const Context& ctx, int m, size_t n, const std::function<Outcome(const Context&, size_t)>& f) {
  if (n == 0) return {};
  Context c = ctx.withCancel();
  size_t w = std::min(static_cast<size_t>(std::max(m, 1)), n);
  std::mutex mu;  // guards next and first
  size_t next = 0;
  std::optional<Error> first;
  auto worker = [&] {
    for (;;) {
      size_t i;
      {
        std::lock_guard<std::mutex> lock(mu);
        // Once the context is cancelled, no worker takes a new index.
        if (next >= n || c.done()) return;
        i = next++;
      }
      Outcome o = f(c, i);
      if (!o) {
        {
          std::lock_guard<std::mutex> lock(mu);
          if (!first) first = o.error();
        }
        // One failure stops the others from taking further items.
        c.cancel();
        return;
      }
    }
  };
  std::vector<std::thread> threads;
  threads.reserve(w);
  for (size_t k = 0; k < w; k++) {
    try {
      threads.emplace_back(worker);
    } catch (const std::system_error&) {
      break;  // fewer workers still finish the job
    }
  }
  // When no thread could start, the caller does all the work itself.
  if (threads.empty()) worker();
  for (auto& t : threads) t.join();
  c.cancel();
  if (first) return *first;
  return {};
}
