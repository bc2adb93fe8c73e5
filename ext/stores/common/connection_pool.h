// A small pool of connections to one server, shared by the calls of a
// store: a call takes an idle connection (or opens one when none is idle
// and the pool has room; otherwise it waits for one), uses it alone, and
// gives it back when it is still healthy. A connection that failed is not
// given back, so the next call opens a fresh one; this is how a store
// reconnects after its server restarted.
//
// `CallPooled` runs one step of a store that way, within a time-out.
//
// Thread-safe: one lock guards the idle list and the count; it is never held
// while a connection is used, opened or closed.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

#include "ravo/platform/context.h"
#include "ravo/platform/error.h"

namespace ravo::store::internal {

template <typename Connection>
class ConnectionPool {
 public:
  // At most `maxOpen` connections exist at once (idle or in use); a call
  // beyond that waits for one to come back.
  explicit ConnectionPool(size_t maxOpen = 16) : maxOpen_(maxOpen < 1 ? 1 : maxOpen) {}

  // Waits until `deadline` for an idle connection or a free place. True with
  // `*conn` set: an idle connection; true with `*conn` null: the caller may
  // open one (and must hand it to Give or call Drop); false: the deadline
  // passed first.
  bool Take(Context::TimePoint deadline, std::unique_ptr<Connection>* conn) {
    std::unique_lock<std::mutex> lock(mu_);
    if (!cv_.wait_until(lock, deadline, [&] { return !idle_.empty() || open_ < maxOpen_; })) return false;
    if (!idle_.empty()) {
      *conn = std::move(idle_.back());
      idle_.pop_back();
    } else {
      conn->reset();
      ++open_;
    }
    return true;
  }

  // Hands a healthy connection back for the next call.
  void Give(std::unique_ptr<Connection> c) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      idle_.push_back(std::move(c));
    }
    cv_.notify_one();
  }

  // A connection taken or to be opened will not come back (it broke, or
  // could not be opened). With `clearIdle`, the idle ones are closed too:
  // after a failure that means the server went away they are as stale.
  void Drop(bool clearIdle) {
    std::vector<std::unique_ptr<Connection>> closing;
    {
      std::lock_guard<std::mutex> lock(mu_);
      --open_;
      if (clearIdle) {
        open_ -= idle_.size();
        closing.swap(idle_);
      }
    }
    cv_.notify_all();
  }

 private:
  const size_t maxOpen_;
  std::mutex mu_;
  std::condition_variable cv_;
  size_t open_ = 0;  // GUARDED_BY(mu_): idle ones and those in use
  std::vector<std::unique_ptr<Connection>> idle_;  // GUARDED_BY(mu_)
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
    std::unique_ptr<Connection> conn;
    if (!pool.Take(std::min(deadline, Context::Clock::now() + *left), &conn)) {
      return Error::New("i/o timeout (waiting for a free connection)");
    }
    const bool pooled = conn != nullptr;
    if (!conn) {
      left = TimeLeft(ctx, deadline);
      if (!left.ok()) {
        pool.Drop(/*clearIdle=*/false);
        return left.error();
      }
      auto opened = open(*left);
      if (!opened.ok()) {
        pool.Drop(/*clearIdle=*/false);
        return opened.error();
      }
      conn = std::move(*opened);
    } else {
      left = TimeLeft(ctx, deadline);
      if (!left.ok()) {
        pool.Give(std::move(conn));
        return left.error();
      }
    }
    auto result = use(*conn, *left);
    if (conn->healthy()) {
      pool.Give(std::move(conn));
      return result;
    }
    conn.reset();
    pool.Drop(/*clearIdle=*/true);
    if (!pooled) return result;
  }
}

}  // namespace ravo::store::internal
