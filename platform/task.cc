#include "ravo/platform/task.h"

#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>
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

// Room for a thousand or more concurrent runs that mostly wait (a run holds a
// few threads) at some hundred MiB; RAVO_MAX_TASK_THREADS sets another.
constexpr size_t kDefaultMaxThreads = 4096;

// The limit at start-up: RAVO_MAX_TASK_THREADS when it holds a number.
size_t InitialMaxThreads() {
  const char* env = std::getenv("RAVO_MAX_TASK_THREADS");
  if (env == nullptr || *env == '\0') return kDefaultMaxThreads;
  char* end = nullptr;
  errno = 0;
  unsigned long long n = std::strtoull(env, &end, 10);
  if (errno != 0 || *end != '\0' || *env == '-') {
    std::fprintf(stderr, "ravo: RAVO_MAX_TASK_THREADS=%s is not a number of threads; the limit stays %zu\n", env,
                 kDefaultMaxThreads);
    return kDefaultMaxThreads;
  }
  return static_cast<size_t>(n);
}

// One pool thread. `task` and `assigned` are guarded by the pool's mutex; the
// thread waits on its own condition variable so that handing a task to one
// idle thread wakes exactly that thread.
struct Worker {
  std::condition_variable cv;
  Task task;
  bool assigned = false;
};

// A thread that has waited this long for a task gives back the pages of its
// stack below the frame it waits in: a burst of deep runs leaves them
// touched, and a thousand idle threads would keep some tens of MiB.
constexpr auto kReleaseStackAfter = std::chrono::seconds(1);

// Pages kept below the waiting frame for the calls the wait itself makes.
constexpr uintptr_t kStackKeep = uintptr_t{4} << 10;

// Gives back the pages of this thread's stack below its current frame (less
// kStackKeep); they read as zeros when touched again.
void ReleaseStackBelowHere() {
  pthread_attr_t attr;
  if (pthread_getattr_np(pthread_self(), &attr) != 0) return;
  void* addr = nullptr;
  size_t size = 0;
  const int rc = pthread_attr_getstack(&attr, &addr, &size);
  pthread_attr_destroy(&attr);
  if (rc != 0) return;
  const auto page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  const auto low = (reinterpret_cast<uintptr_t>(addr) + page - 1) & ~(page - 1);
  const auto here = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
  if (here < low + kStackKeep + page) return;
  const uintptr_t high = (here - kStackKeep) & ~(page - 1);
  madvise(reinterpret_cast<void*>(low), high - low, MADV_DONTNEED);
}

class Pool {
 public:
  // Hands `task` to an idle thread or a new one; the errno of a start that
  // failed (the task is then dropped unrun), or 0.
  int Submit(Task& task) {
    std::unique_lock<std::mutex> lk(mu_);
    if (fail_skip_ > 0) {
      --fail_skip_;
    } else if (fail_count_ > 0) {
      --fail_count_;
      return fail_code_;
    }
    if (!idle_.empty()) {
      Worker* w = idle_.back();  // the most recently idle one: its stack is warm
      idle_.pop_back();
      w->task = std::move(task);
      w->assigned = true;
      // Notify under the lock: once it is released the worker may run the
      // task, go idle, retire and free itself.
      w->cv.notify_one();
      return 0;
    }
    // The running threads may be waiting for this very task, so a task that
    // finds no thread fails now instead of waiting for one to get free.
    if (threads_ >= max_threads_) return EAGAIN;
    ++threads_;
    peak_ = std::max(peak_, threads_);
    lk.unlock();

    auto* w = new Worker;
    w->task = std::move(task);
    w->assigned = true;
    if (int rc = StartThread(w); rc != 0) {
      task = std::move(w->task);
      delete w;
      lk.lock();
      --threads_;
      return rc;
    }
    return 0;
  }

  void FailStarts(int skip, int count, int code) {
    std::lock_guard<std::mutex> lk(mu_);
    fail_skip_ = skip;
    fail_count_ = count;
    fail_code_ = code;
  }

  size_t SetMaxThreads(size_t n) {
    std::lock_guard<std::mutex> lk(mu_);
    return std::exchange(max_threads_, n);
  }

  size_t MaxThreads() {
    std::lock_guard<std::mutex> lk(mu_);
    return max_threads_;
  }

  void ResetPeak() {
    std::lock_guard<std::mutex> lk(mu_);
    peak_ = threads_;
  }

  task_internal::PoolStats Stats() {
    std::lock_guard<std::mutex> lk(mu_);
    return task_internal::PoolStats{threads_, idle_.size(), peak_};
  }

  void SetIdleTimeout(std::chrono::milliseconds t) {
    std::lock_guard<std::mutex> lk(mu_);
    idle_timeout_ = t;
    for (Worker* w : idle_) w->cv.notify_one();
  }

 private:
  // The errno of a failed start, or 0.
  static int StartThread(Worker* w) {
    pthread_attr_t attr;
    if (int rc = pthread_attr_init(&attr); rc != 0) return rc;
    pthread_attr_setstacksize(&attr, kStackSize);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t tid;
    int rc = pthread_create(&tid, &attr, &ThreadMain, w);
    pthread_attr_destroy(&attr);
    return rc;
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
      idle_.push_back(w);
      const auto idle_since = std::chrono::steady_clock::now();
      bool stackReleased = false;
      while (!w->assigned) {
        // The time-out is read again after every wake-up: SetIdleTimeout
        // wakes idle threads so that a new setting applies at once.
        auto deadline = idle_since + idle_timeout_;
        const auto release = idle_since + kReleaseStackAfter;
        if (!stackReleased && release < deadline) {
          if (w->cv.wait_until(lk, release) == std::cv_status::timeout && !w->assigned &&
              std::chrono::steady_clock::now() >= release) {
            // Off the lock: a task handed over meanwhile is seen below.
            stackReleased = true;
            lk.unlock();
            ReleaseStackBelowHere();
            lk.lock();
          }
          continue;
        }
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
  size_t threads_ = 0;
  size_t peak_ = 0;
  size_t max_threads_ = InitialMaxThreads();
  // The test hook of FailStarts.
  int fail_skip_ = 0;
  int fail_count_ = 0;
  int fail_code_ = 0;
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

Error Go(Task task) {
  if (!task) return nullptr;
  if (int rc = ThePool().Submit(task); rc != 0) {
    // Release the captures here, on the caller's thread, before it reports.
    task = Task();
    return MakeError<TaskStartError>(rc);
  }
  return nullptr;
}

std::string TaskStartError::Message() const {
  char buf[256];
  // The GNU strerror_r returns the text, which need not be in `buf`.
  const char* text = strerror_r(code_, buf, sizeof buf);
  return std::string("cannot start a task: ") + text;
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

void ResetPeak() { ThePool().ResetPeak(); }

size_t SetMaxThreads(size_t n) { return ThePool().SetMaxThreads(n); }

size_t MaxThreads() { return ThePool().MaxThreads(); }

void FailStarts(int skip, int count, int code) { ThePool().FailStarts(skip, count, code); }

void SetIdleTimeout(std::chrono::milliseconds timeout) { ThePool().SetIdleTimeout(timeout); }

size_t StackSize() { return kStackSize; }

}  // namespace task_internal
}  // namespace ravo
