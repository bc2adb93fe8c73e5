// Concurrent tasks.
//
// `Go(task)` runs a task concurrently on the process-wide elastic pool. A task
// starts at once or not at all: when no pool thread is idle a new thread is
// made for it, so a task never waits behind a busy one. When no thread can be
// made (the system refuses one, or the pool already has as many threads as
// its limit allows) `Go` returns an error and the task does not run; it is
// never queued, because the busy threads may be waiting for it. The caller
// reports that error where the task's own result would have gone. Threads
// that finish their task wait for the next one and retire after some idle
// seconds; after one idle second they give back the pages of their stack
// below the frame they wait in.
//
// The thread limit bounds what a flood of concurrent runs can take from the
// machine. It is 4096 threads unless the environment variable
// RAVO_MAX_TASK_THREADS gives another number when the pool is first used, or
// `task_internal::SetMaxThreads` changes it. Reaching it is reported exactly
// like a thread the system refused: "cannot start a task: " and the text of
// EAGAIN.
//
// Whatever a task throws is caught at the task boundary (turned into a panic
// error and dropped): an escaped exception never ends the process. A caller
// that needs the failure wraps its own body (see `CallCatchingPanic`).
//
// A task must own everything it touches (capture by value or through
// shared_ptr): it may run long after the code that started it returned. A
// task that cannot start is destroyed before `Go` returns, so whatever the
// caller needs in order to report the failure it keeps a handle to itself.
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
#include <string>
#include <type_traits>
#include <utility>

#include "ravo/platform/error.h"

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

// Starts `task` concurrently on the pool, or returns a `TaskStartError` and
// destroys the task unrun.
[[nodiscard]] Error Go(Task task);

// Why a task could not start: the errno of the failed thread start (EAGAIN
// when the pool is at its thread limit). The text is
// "cannot start a task: <strerror text>".
class TaskStartError : public ErrorRecord {
 public:
  explicit TaskStartError(int code) : code_(code) {}
  std::string Message() const override;
  int code() const { return code_; }

 private:
  int code_;
};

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
  size_t peak = 0;     // most live threads at once since the start or ResetPeak
};
PoolStats Stats();

// Starts counting `peak` again from the threads alive now.
void ResetPeak();

// The most pool threads alive at once; a start that would need one more fails.
// Returns the previous limit. Lowering it below the live threads retires none:
// new threads are made again once enough have retired.
size_t SetMaxThreads(size_t n);
size_t MaxThreads();

// For tests: the next `skip` starts behave as usual, then `count` starts fail
// with `code` as if the system had refused the thread (idle threads or not).
void FailStarts(int skip, int count, int code);

// How long an idle thread waits for a task before it retires (default 10 s).
void SetIdleTimeout(std::chrono::milliseconds timeout);

// The stack size of pool threads, in bytes.
size_t StackSize();

}  // namespace task_internal
}  // namespace ravo
