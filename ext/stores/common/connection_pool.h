// A small pool of idle connections to one server, shared by the calls of a
// store: a call takes an idle connection (or opens one when none is idle),
// uses it alone, and gives it back when it is still healthy. A connection
// that failed is simply not given back, so the next call opens a fresh one;
// this is how a store reconnects after its server restarted.
//
// `CallPooled` runs one step of a store that way, within a time-out.
//
// Thread-safe: one lock guards the idle list; it is held only to push or pop.
#pragma once

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/context.h"
#include "platform/error.h"

namespace ravo::store::internal {

template <typename Connection>
class ConnectionPool {
 public:
  explicit ConnectionPool(size_t maxIdle = 16) : maxIdle_(maxIdle) {}

  // An idle connection, or nullptr when none is idle.
  std::unique_ptr<Connection> Take() {
    std::lock_guard<std::mutex> lock(mu_);
    if (idle_.empty()) return nullptr;
    std::unique_ptr<Connection> c = std::move(idle_.back());
    idle_.pop_back();
    return c;
  }

  // Keeps a healthy connection for the next call (beyond `maxIdle` idle
  // connections it is closed instead).
  void Give(std::unique_ptr<Connection> c) {
    if (!c) return;
    std::lock_guard<std::mutex> lock(mu_);
    if (idle_.size() < maxIdle_) idle_.push_back(std::move(c));
  }

  // Closes every idle connection (after a failure that means the server went
  // away, the others are as stale as the one that failed).
  void Clear() {
    std::vector<std::unique_ptr<Connection>> drop;
    std::lock_guard<std::mutex> lock(mu_);
    drop.swap(idle_);
  }

 private:
  const size_t maxIdle_;
  std::mutex mu_;
  std::vector<std::unique_ptr<Connection>> idle_;
};

// The time left until `deadline` or the context's own, whichever is first;
// an error once it has passed or the context is cancelled.
inline Result<std::chrono::milliseconds> TimeLeft(const Context& ctx, Context::TimePoint deadline) {
  if (Error e = ctx.Err()) return e;
  if (auto d = ctx.Deadline()) deadline = std::min(deadline, *d);
  const auto t = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Context::Clock::now());
  if (t.count() <= 0) return Error::New("i/o timeout");
  return t;
}

// Runs `use(connection, timeLeft)` (returning a Result) on a pooled
// connection, or on one made by `open(timeLeft)` (returning a Result of a
// unique_ptr) when none is idle, all within `timeout`. A connection that is
// still `healthy()` afterwards goes back to the pool, whatever the outcome;
// one that broke is dropped with every idle one, and when it had come from
// the pool (it may have gone stale while the server restarted) the step is
// run once more on a fresh connection. Steps must therefore be safe to
// repeat.
template <typename Connection, typename Open, typename Use>
auto CallPooled(ConnectionPool<Connection>& pool, const Context& ctx, std::chrono::milliseconds timeout,
                const Open& open, const Use& use) -> decltype(use(std::declval<Connection&>(), timeout)) {
  const Context::TimePoint deadline = Context::Clock::now() + timeout;
  for (int attempt = 0;; ++attempt) {
    auto left = TimeLeft(ctx, deadline);
    if (!left.ok()) return left.error();
    std::unique_ptr<Connection> conn = attempt == 0 ? pool.Take() : nullptr;
    const bool pooled = conn != nullptr;
    if (!conn) {
      auto opened = open(*left);
      if (!opened.ok()) return opened.error();
      conn = std::move(*opened);
    }
    auto result = use(*conn, *left);
    if (conn->healthy()) {
      pool.Give(std::move(conn));
      return result;
    }
    pool.Clear();  // the idle ones are likely as stale as this one
    if (!pooled) return result;
  }
}

}  // namespace ravo::store::internal
