// UnboundedChan: a first-in-first-out queue whose Send never blocks.
//
// It sits behind every agent event iterator and behind the graph engine's
// queue of finished tasks: a slow consumer must never stall the producer, so
// the buffer grows with the backlog instead.
//
//   Send(v)    appends v and wakes one waiting receiver. Sending on a closed
//              queue is a programming error: it panics (throws ravo::Panic)
//              with "send on closed channel".
//   Receive()  blocks while the queue is empty and open; returns {v, true}
//              with the oldest element, or {T{}, false} once the queue is
//              closed and every element sent before Close was delivered.
//   Close()    marks the end and wakes every waiting receiver; closing twice
//              is harmless.
//
// Thread-safe for any number of senders and receivers: one mutex guards the
// buffer and the closed flag. Share a queue through std::shared_ptr.
#pragma once

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <utility>

#include "ravo/platform/panic.h"

namespace ravo::internal {

template <typename T>
class UnboundedChan {
 public:
  UnboundedChan() = default;
  UnboundedChan(const UnboundedChan&) = delete;
  UnboundedChan& operator=(const UnboundedChan&) = delete;

  // Notifications happen under the lock, so a receiver that wakes and
  // destroys the queue cannot race with a sender still touching it.
  void Send(T value) {
    std::lock_guard<std::mutex> lk(mu_);
    if (closed_) throw Panic("send on closed channel");
    buffer_.push_back(std::move(value));
    if (waiting_ > 0) not_empty_.notify_one();
  }

  std::pair<T, bool> Receive() {
    std::unique_lock<std::mutex> lk(mu_);
    while (buffer_.empty() && !closed_) {
      ++waiting_;
      not_empty_.wait(lk);
      --waiting_;
    }
    if (buffer_.empty()) return {T{}, false};
    std::pair<T, bool> out{std::move(buffer_.front()), true};
    buffer_.pop_front();
    return out;
  }

  void Close() {
    std::lock_guard<std::mutex> lk(mu_);
    if (closed_) return;
    closed_ = true;
    not_empty_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable not_empty_;
  std::deque<T> buffer_;  // front is the oldest
  int waiting_ = 0;       // receivers blocked in Receive
  bool closed_ = false;
};

template <typename T>
std::shared_ptr<UnboundedChan<T>> NewUnboundedChan() {
  return std::make_shared<UnboundedChan<T>>();
}

}  // namespace ravo::internal
