#include "context.h"

Context Context::Background() {
  Context c;
  c.n_ = std::make_shared<Node>();
  return c;
}

Context Context::withTimeout(Clock::duration d) const {
  Context c;
  c.n_ = std::make_shared<Node>();
  c.n_->parent = n_;
  c.n_->deadline = Clock::now() + d;
  return c;
}

Context Context::withCancel() const {
  Context c;
  c.n_ = std::make_shared<Node>();
  c.n_->parent = n_;
  return c;
}

Context Context::withProbe(std::function<bool()> gone) const {
  Context c;
  c.n_ = std::make_shared<Node>();
  c.n_->parent = n_;
  c.n_->gone = std::move(gone);
  return c;
}

void Context::cancel() const {
  if (n_) n_->cancelled.store(true);
}

std::string Context::err() const {
  auto now = Clock::now();
  for (auto n = n_.get(); n; n = n->parent.get()) {
    if (n->cancelled.load()) return "context canceled";
    if (n->gone && n->gone()) {
      n->cancelled.store(true);
      return "context canceled";
    }
    if (now >= n->deadline) return "context deadline exceeded";
  }
  return "";
}

bool Context::done() const { return !err().empty(); }

Context::Clock::time_point Context::deadline() const {
  auto d = Clock::time_point::max();
  for (auto n = n_.get(); n; n = n->parent.get())
    if (n->deadline < d) d = n->deadline;
  return d;
}
