// Concurrent tasks.
//
// `Go(task)` runs a task concurrently on the process-wide elastic pool. A task
// starts at once: when no pool thread is idle a new thread is made for it, so
// a task never waits behind a busy one, and there is no limit on the number of
// concurrent tasks. Threads that finish their task wait for the next one and
// retire after some idle seconds.
//
// Whatever a task throws is caught at the task boundary (turned into a panic
// error and dropped): an escaped exception never ends the process. A caller
// that needs the failure wraps its own body (see `CallCatchingPanic`).
//
// A task must own everything it touches (capture by value or through
// shared_ptr): it may run long after the code that started it returned.
//
// Pool threads run on small stacks (512 KiB; 4 MiB under sanitizers, whose
// frames are several times larger): most tasks mostly wait, and a thousand
// runs in flight must not reserve gigabytes. Code that recurses deeply should
// not run inside a task.
//
// The pool lives for the whole process and is never destroyed, so static
// destructors at exit never run under its threads' feet.
//
// Thread-safe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <type_traits>
#include <utility>

namespace ravo {

// A move-only `void()` callable.
class Task {
 public:
  Task() = default;
  template <typename F, typename D = std::decay_t<F>,
            typename = std::enable_if_t<!std::is_same_v<D, Task> && std::is_invocable_v<D&>>>
  Task(F&& f) : impl_(std::make_unique<Impl<D>>(std::forward<F>(f))) {}  // NOLINT: implicit on purpose

  Task(Task&&) noexcept = default;
  Task& operator=(Task&&) noexcept = default;

  explicit operator bool() const { return impl_ != nullptr; }
  void operator()() { impl_->Run(); }

 private:
  struct Base {
    virtual ~Base() = default;
    virtual void Run() = 0;
  };
  template <typename F>
  struct Impl final : Base {
    template <typename G>
    explicit Impl(G&& g) : f(std::forward<G>(g)) {}
    void Run() override { f(); }
    F f;
  };
  std::unique_ptr<Base> impl_;
};

// Starts `task` concurrently on the pool.
void Go(Task task);

// Counts outstanding work; `Wait` blocks until the count is zero.
class WaitGroup {
 public:
  void Add(int n = 1);
  void Done();
  void Wait();
  // Like Wait, but gives up after `timeout`; true when the count reached zero.
  bool WaitFor(std::chrono::milliseconds timeout);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int count_ = 0;
};

namespace task_internal {

struct PoolStats {
  size_t threads = 0;  // live pool threads
  size_t idle = 0;     // of which waiting for a task
};
PoolStats Stats();

// How long an idle thread waits for a task before it retires (default 10 s).
void SetIdleTimeout(std::chrono::milliseconds timeout);

// The stack size of pool threads, in bytes.
size_t StackSize();

}  // namespace task_internal
}  // namespace ravo
