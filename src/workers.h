// The two ways work is spread over threads: local CPU work over the cores,
// and remote calls a fixed number at a time with the first failure stopping
// the rest.
#pragma once

#include <cstddef>
#include <functional>

#include "context.h"
#include "result.h"

// Runs worker() on up to hardware-concurrency threads (at most 8, at least
// one: the caller's). Each worker pulls its items from a shared counter, so
// uneven items balance out; state a worker needs of its own lives in it.
void runWorkers(size_t items, const std::function<void()>& worker);

// Calls f(i) for every i below n, spread over runWorkers.
void parallelFor(size_t n, const std::function<void(size_t)>& f);

// Runs f(ctx, i) for i in [0, n) on at most m threads; the first error wins and
// cancels the context handed to the remaining calls.
Outcome eachConcurrent(const Context& ctx, int m, size_t n, const std::function<Outcome(const Context&, size_t)>& f);
