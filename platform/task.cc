#include "ravo/platform/task.h"

#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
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

// One pool thread. `task` and `assigned` are guarded by the worker's own
// mutex, on which only the thread and whoever hands it a task meet: a
// hand-over never waits behind the pool's bookkeeping, and the woken thread
// does not wake into a lock its waker still holds. Workers are never freed
// (a retired one is kept for the next new thread), so a hand-over may signal
// after letting go of the lock: at worst a later thread on the same worker
// sees one spurious wake-up, which its wait loop absorbs.
struct Worker {
  std::mutex mu;
  std::condition_variable cv;
  Task task;
  bool assigned = false;
  // Guarded by the pool's mutex: this worker was signalled for its task and
  // has not yet taken its turn at waking others (see Pool::Wake).
  bool waking = false;
};

// How many assigned workers a woken worker signals before it runs its own
// task: a burst of hand-overs wakes its threads as a tree instead of one by
// one from the thread that hands them over (a wake-up costs some
// microseconds of that thread's time, more on virtual machines).
constexpr int kWakeFanOut = 2;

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
      // Off the idle list the worker cannot retire: it waits for this task.
      // Who wakes it is settled before it can see the task, so that its
      // turn in Wake finds the matching record.
      const bool signal = waking_ == 0;
      if (signal) {
        // Nobody is on the way to wake it: signal it from here.
        w->waking = true;
        ++waking_;
      } else {
        to_wake_.push_back(w);
      }
      {
        std::lock_guard<std::mutex> wl(w->mu);
        w->task = std::move(task);
        w->assigned = true;
      }
      lk.unlock();
      if (signal) w->cv.notify_one();
      return 0;
    }
    // The running threads may be waiting for this very task, so a task that
    // finds no thread fails now instead of waiting for one to get free.
    if (threads_ >= max_threads_) return EAGAIN;
    ++threads_;
    peak_ = std::max(peak_, threads_);
    Worker* w = nullptr;
    if (!spare_.empty()) {
      w = spare_.back();
      spare_.pop_back();
    }
    lk.unlock();

    if (w == nullptr) w = new Worker;
    w->task = std::move(task);
    w->assigned = true;
    if (int rc = StartThread(w); rc != 0) {
      task = std::move(w->task);
      w->assigned = false;
      lk.lock();
      spare_.push_back(w);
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
    idle_timeout_.store(t);
    // Under each worker's lock, so that a thread about to wait sees the new
    // setting or gets the wake-up.
    for (Worker* w : idle_) {
      std::lock_guard<std::mutex> wl(w->mu);
      w->cv.notify_one();
    }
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

  // The turn of a worker that found its task: signals up to kWakeFanOut
  // workers that were handed tasks while a wake-up was on its way. Every
  // worker in to_wake_ gets signalled: it was put there while some worker
  // was waking (waking_ > 0), and each of those takes its turn here, taking
  // more from the list before the count can drop to zero.
  void Wake(Worker* self) {
    Worker* next[kWakeFanOut];
    int n = 0;
    {
      std::lock_guard<std::mutex> lk(mu_);
      if (self->waking) {
        self->waking = false;
        --waking_;
      } else {
        // It woke by itself (a timed wait ran out) before its signal: off
        // the list, so that nobody counts it as on its way.
        auto it = std::find(to_wake_.begin(), to_wake_.end(), self);
        if (it != to_wake_.end()) to_wake_.erase(it);
      }
      while (n < kWakeFanOut && !to_wake_.empty()) {
        Worker* w = to_wake_.front();
        to_wake_.pop_front();
        w->waking = true;
        ++waking_;
        next[n++] = w;
      }
    }
    for (int i = 0; i < n; ++i) next[i]->cv.notify_one();
  }

  // Takes the worker off the idle list and the thread count if it is still
  // idle; false when a hand-over already picked it (its task is on the way).
  bool Retire(Worker* w) {
    std::lock_guard<std::mutex> lk(mu_);
    auto it = std::find(idle_.begin(), idle_.end(), w);
    if (it == idle_.end()) return false;
    idle_.erase(it);
    --threads_;
    spare_.push_back(w);
    return true;
  }

  void Loop(Worker* w) {
    // A new thread's first task was set before the thread started.
    Task task = std::move(w->task);
    w->assigned = false;
    for (;;) {
      Run(task);
      {
        std::lock_guard<std::mutex> lk(mu_);
        idle_.push_back(w);
      }
      const auto idle_since = std::chrono::steady_clock::now();
      bool stackReleased = false;
      std::unique_lock<std::mutex> lk(w->mu);
      while (!w->assigned) {
        // The time-out is read again after every wake-up: SetIdleTimeout
        // wakes idle threads so that a new setting applies at once.
        const auto deadline = idle_since + idle_timeout_.load();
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
            std::chrono::steady_clock::now() >= idle_since + idle_timeout_.load()) {
          // Nobody picked this thread while it waited: retire, unless a
          // hand-over took it off the idle list meanwhile. Submit only hands
          // tasks to workers it took off that list.
          lk.unlock();
          if (Retire(w)) return;
          lk.lock();
        }
      }
      task = std::move(w->task);
      w->assigned = false;
      lk.unlock();
      Wake(w);
    }
  }

  std::mutex mu_;
  std::vector<Worker*> idle_;
  // Workers of retired threads, kept for new ones (never freed, see Worker).
  std::vector<Worker*> spare_;
  // Workers handed a task and not yet signalled, oldest first, and how many
  // signalled ones have not yet taken their turn at waking them (Wake).
  std::deque<Worker*> to_wake_;
  int waking_ = 0;
  size_t threads_ = 0;
  size_t peak_ = 0;
  size_t max_threads_ = InitialMaxThreads();
  // The test hook of FailStarts.
  int fail_skip_ = 0;
  int fail_count_ = 0;
  int fail_code_ = 0;
  std::atomic<std::chrono::milliseconds> idle_timeout_{std::chrono::milliseconds(10000)};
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
