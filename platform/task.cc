#include "ravo/platform/task.h"

#include <pthread.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <vector>

#include "ravo/platform/panic.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define RAVO_TASK_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define RAVO_TASK_SANITIZED 1
#endif
#endif

namespace ravo {
namespace {

// Sanitized and unoptimized builds use several times the stack per frame,
// so their pool threads get more room for the same nesting depths.
#if defined(RAVO_TASK_SANITIZED) || !defined(__OPTIMIZE__)
constexpr size_t kStackSize = size_t{4} << 20;
#else
constexpr size_t kStackSize = size_t{512} << 10;
#endif

// One pool thread. `task` and `assigned` are guarded by the pool's mutex; the
// thread waits on its own condition variable so that handing a task to one
// idle thread wakes exactly that thread.
struct Worker {
  std::condition_variable cv;
  Task task;
  bool assigned = false;
};

class Pool {
 public:
  void Submit(Task task) {
    std::unique_lock<std::mutex> lk(mu_);
    if (!idle_.empty()) {
      Worker* w = idle_.back();  // the most recently idle one: its stack is warm
      idle_.pop_back();
      w->task = std::move(task);
      w->assigned = true;
      // Notify under the lock: once it is released the worker may run the
      // task, go idle, retire and free itself.
      w->cv.notify_one();
      return;
    }
    ++threads_;
    lk.unlock();

    auto* w = new Worker;
    w->task = std::move(task);
    w->assigned = true;
    if (!StartThread(w)) {
      lk.lock();
      --threads_;
      if (threads_ == 0) {
        std::fputs("ravo: cannot start a thread for a task\n", stderr);
        std::abort();
      }
      // Resources are exhausted: the next thread that gets free runs it.
      pending_.push_back(std::move(w->task));
      lk.unlock();
      delete w;
    }
  }

  task_internal::PoolStats Stats() {
    std::lock_guard<std::mutex> lk(mu_);
    return task_internal::PoolStats{threads_, idle_.size()};
  }

  void SetIdleTimeout(std::chrono::milliseconds t) {
    std::lock_guard<std::mutex> lk(mu_);
    idle_timeout_ = t;
    for (Worker* w : idle_) w->cv.notify_one();
  }

 private:
  static bool StartThread(Worker* w) {
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) return false;
    pthread_attr_setstacksize(&attr, kStackSize);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t tid;
    int rc = pthread_create(&tid, &attr, &ThreadMain, w);
    pthread_attr_destroy(&attr);
    return rc == 0;
  }

  static void* ThreadMain(void* arg);

  static void Run(Task& task) {
    try {
      task();
    } catch (...) {
      (void)PanicErrorFromCurrentException();
    }
    // Release the task's captures now, not when the next task arrives.
    task = Task();
  }

  void Loop(Worker* w) {
    std::unique_lock<std::mutex> lk(mu_);
    for (;;) {
      Task task = std::move(w->task);
      w->assigned = false;
      lk.unlock();
      Run(task);
      lk.lock();
      if (!pending_.empty()) {
        w->task = std::move(pending_.front());
        pending_.pop_front();
        w->assigned = true;
        continue;
      }
      idle_.push_back(w);
      const auto idle_since = std::chrono::steady_clock::now();
      while (!w->assigned) {
        // The time-out is read again after every wake-up: SetIdleTimeout
        // wakes idle threads so that a new setting applies at once.
        auto deadline = idle_since + idle_timeout_;
        if (w->cv.wait_until(lk, deadline) == std::cv_status::timeout && !w->assigned &&
            std::chrono::steady_clock::now() >= idle_since + idle_timeout_) {
          // Nobody picked this thread while it waited: retire. Submit only
          // hands tasks to threads on the idle list, under the same lock.
          idle_.erase(std::find(idle_.begin(), idle_.end(), w));
          --threads_;
          lk.unlock();
          delete w;
          return;
        }
      }
    }
  }

  std::mutex mu_;
  std::vector<Worker*> idle_;
  std::deque<Task> pending_;
  size_t threads_ = 0;
  std::chrono::milliseconds idle_timeout_{10000};
};

// Never destroyed: threads may still be running when the process exits.
Pool& ThePool() {
  static Pool* pool = new Pool;
  return *pool;
}

void* Pool::ThreadMain(void* arg) {
  ThePool().Loop(static_cast<Worker*>(arg));
  return nullptr;
}

}  // namespace

void Go(Task task) {
  if (task) ThePool().Submit(std::move(task));
}

void WaitGroup::Add(int n) {
  std::lock_guard<std::mutex> lk(mu_);
  count_ += n;
}

void WaitGroup::Done() {
  std::lock_guard<std::mutex> lk(mu_);
  if (--count_ <= 0) cv_.notify_all();
}

void WaitGroup::Wait() {
  std::unique_lock<std::mutex> lk(mu_);
  cv_.wait(lk, [this] { return count_ <= 0; });
}

bool WaitGroup::WaitFor(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lk(mu_);
  return cv_.wait_for(lk, timeout, [this] { return count_ <= 0; });
}

namespace task_internal {

PoolStats Stats() { return ThePool().Stats(); }

void SetIdleTimeout(std::chrono::milliseconds timeout) { ThePool().SetIdleTimeout(timeout); }

size_t StackSize() { return kStackSize; }

}  // namespace task_internal
}  // namespace ravo
