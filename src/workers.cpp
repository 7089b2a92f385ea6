#include "workers.h"

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

void runWorkers(size_t items, const std::function<void()>& worker) {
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
