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
// Work run by the receiver. A queue may be handed the work that fills it
// (`SetPuller`) instead of a task of its own: a receiver that finds the queue
// empty and open then runs one step of that work on its own thread and looks
// again. A caller that waits for the events of a run so runs the run itself,
// and nothing is handed from thread to thread. Each step must make progress:
// send, close the queue, or wait until it can (on another queue, a model, a
// tool); the receiver would be waiting anyway. A step that throws closes the
// queue. One receiver runs a step at a time, the others wait as usual; the
// work is released once the queue is closed.
//
//   Abandon(ch) says that nobody will receive any more. Work that has not yet
//              closed the queue then runs to its end on a task of its own,
//              as a producer task would have: a run whose caller stops
//              reading still finishes, writes what it writes and releases
//              what it holds. When no task can start, Abandon itself runs
//              the work to its end.
//
// Thread-safe for any number of senders and receivers: one mutex guards the
// buffer and the closed flag. Share a queue through std::shared_ptr.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <type_traits>
#include <utility>
#include <vector>

#include "ravo/platform/panic.h"
#include "ravo/platform/task.h"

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
    if (buffer_.capacity() == 0) buffer_.reserve(kInline);
    buffer_.push_back(std::move(value));
    if (waiting_ > 0) not_empty_.notify_one();
  }

  std::pair<T, bool> Receive() {
    std::unique_lock<std::mutex> lk(mu_);
    for (;;) {
      if (head_ < buffer_.size()) {
        std::pair<T, bool> out{std::move(buffer_[head_++]), true};
        if (head_ == buffer_.size()) {
          buffer_.clear();
          head_ = 0;
        } else if (head_ >= kCompactAt && head_ * 2 >= buffer_.size()) {
          // A backlog that never drains: drop the taken slots.
          buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(head_));
          head_ = 0;
        }
        return out;
      }
      if (closed_) return {T{}, false};
      if (puller_) {
        pullLocked(lk);
        continue;
      }
      ++waiting_;
      not_empty_.wait(lk);
      --waiting_;
    }
  }

  void Close() {
    std::lock_guard<std::mutex> lk(mu_);
    if (closed_) return;
    closed_ = true;
    not_empty_.notify_all();
  }

  // Hands the queue the work that fills it; see the file comment. Set it
  // before any receiver can see the queue.
  void SetPuller(Task step) {
    std::lock_guard<std::mutex> lk(mu_);
    puller_ = std::move(step);
  }

  // Nobody receives from `ch` any more: work not yet done goes on in a task.
  static void Abandon(const std::shared_ptr<UnboundedChan>& ch) {
    {
      std::lock_guard<std::mutex> lk(ch->mu_);
      if (!ch->puller_ || ch->closed_) return;
    }
    auto finish = [ch] {
      std::unique_lock<std::mutex> lk(ch->mu_);
      while (ch->puller_ && !ch->closed_) ch->pullLocked(lk);
    };
    // Without a thread for it, the caller that let go finishes the work, as
    // if it had read on to the end.
    if (Go(finish)) finish();
  }

 private:
  // Runs one step of the work without the lock. REQUIRES: lk holds mu_ and
  // puller_ is set; lk holds it again on return.
  void pullLocked(std::unique_lock<std::mutex>& lk) {
    Task step = std::move(puller_);  // while it runs, other receivers wait
    lk.unlock();
    try {
      step();
    } catch (...) {
      Close();
    }
    lk.lock();
    if (closed_) {
      // Released without the lock: the work may own the last reference to
      // queues whose own release takes their locks.
      lk.unlock();
      step = Task();
      lk.lock();
    } else {
      puller_ = std::move(step);
    }
    if (waiting_ > 0) not_empty_.notify_all();
  }

  // Room for the first few elements inside the queue itself: a run's events
  // usually fit, and a longer backlog moves to the heap.
  static constexpr size_t kInline = 4;
  struct inlineSlots {
    alignas(T) unsigned char bytes[kInline * sizeof(T)];
    bool used = false;
  };
  // Hands out the inline slots for a request they can hold while they are
  // free, the heap otherwise.
  template <typename U>
  struct slotAllocator {
    using value_type = U;
    inlineSlots* slots;
    explicit slotAllocator(inlineSlots* s) : slots(s) {}
    template <typename V>
    slotAllocator(const slotAllocator<V>& o) : slots(o.slots) {}  // NOLINT: rebinding
    U* allocate(size_t n) {
      if constexpr (std::is_same_v<U, T>) {
        if (!slots->used && n <= kInline) {
          slots->used = true;
          return reinterpret_cast<U*>(slots->bytes);
        }
      }
      return std::allocator<U>().allocate(n);
    }
    void deallocate(U* p, size_t n) {
      if (static_cast<void*>(p) == static_cast<void*>(slots->bytes)) {
        slots->used = false;
        return;
      }
      std::allocator<U>().deallocate(p, n);
    }
    template <typename V>
    bool operator==(const slotAllocator<V>& o) const {
      return slots == o.slots;
    }
  };

  std::mutex mu_;
  std::condition_variable not_empty_;
  inlineSlots slots_;  // before buffer_: made before it and released after it
  // The backlog is those from head_ on, oldest first; emptied (capacity
  // kept) whenever it is drained, so a queue read as it is filled allocates
  // at most once.
  std::vector<T, slotAllocator<T>> buffer_{slotAllocator<T>(&slots_)};
  size_t head_ = 0;
  static constexpr size_t kCompactAt = 64;
  int waiting_ = 0;       // receivers blocked in Receive
  bool closed_ = false;
  Task puller_;           // the work that fills the queue; empty while a receiver runs it
};

template <typename T>
std::shared_ptr<UnboundedChan<T>> NewUnboundedChan() {
  return std::make_shared<UnboundedChan<T>>();
}

}  // namespace ravo::internal
