#include "ravo/platform/task.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <alloca.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "ravo/platform/panic.h"
#include "ravo/testing/child_process.h"
#include "ravo/testing/max_threads.h"

namespace ravo {
namespace {

using namespace std::chrono_literals;

// Every wait in these tests is bounded by this.
constexpr auto kBound = 10s;

// Polls `cond` until it holds or the bound passes.
template <typename F>
bool Eventually(F cond, std::chrono::milliseconds bound = kBound) {
  auto deadline = std::chrono::steady_clock::now() + bound;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// Restores the default idle time-out after a test that shortens it.
class IdleTimeoutGuard {
 public:
  explicit IdleTimeoutGuard(std::chrono::milliseconds t) { task_internal::SetIdleTimeout(t); }
  ~IdleTimeoutGuard() { task_internal::SetIdleTimeout(10s); }
};

TEST(TaskTest, TasksNeverWaitBehindBusyOnes) {
  // Every task waits until all of them have started: a pool that queued a
  // task behind a busy thread would never get there.
  constexpr int kTasks = 64;
  auto started = std::make_shared<WaitGroup>();
  auto release = std::make_shared<WaitGroup>();
  auto finished = std::make_shared<WaitGroup>();
  started->Add(kTasks);
  release->Add(1);
  finished->Add(kTasks);
  for (int i = 0; i < kTasks; ++i) {
    EXPECT_FALSE(Go([started, release, finished] {
      started->Done();
      release->WaitFor(kBound);
      finished->Done();
    }));
  }
  EXPECT_TRUE(started->WaitFor(kBound));
  release->Done();
  EXPECT_TRUE(finished->WaitFor(kBound));
}

TEST(TaskTest, BurstsHandedToIdleThreadsAllStart) {
  // A burst handed to idle threads is woken partly by the woken threads
  // themselves; a lost wake-up leaves a task waiting until its thread wakes
  // by itself, after an idle second at the earliest, so with the default
  // time-out every round must end well before that. With a short idle
  // time-out, threads retire between and during the rounds, so hand-overs
  // race with retirement and retired workers are reused by new threads.
  constexpr int kTasks = 48;
  constexpr int kRounds = 30;
  struct Case {
    std::chrono::milliseconds idleTimeout;
    std::chrono::milliseconds roundBound;
  };
  for (const Case& c : {Case{10s, 900ms}, Case{2ms, kBound}}) {
    SCOPED_TRACE(c.idleTimeout.count());
    IdleTimeoutGuard guard(c.idleTimeout);
    for (int round = 0; round < kRounds; ++round) {
      auto started = std::make_shared<WaitGroup>();
      auto finished = std::make_shared<WaitGroup>();
      started->Add(kTasks);
      finished->Add(kTasks);
      for (int i = 0; i < kTasks; ++i) {
        ASSERT_FALSE(Go([started, finished] {
          started->Done();
          started->WaitFor(kBound);
          finished->Done();
        }));
      }
      ASSERT_TRUE(finished->WaitFor(c.roundBound)) << "round " << round;
      // Let the threads go idle (and some retire) before the next burst.
      std::this_thread::sleep_for(std::chrono::milliseconds(round % 4));
    }
  }
}

TEST(TaskTest, ExceptionsStayInsideTheTask) {
  // An escaped exception would end the test program.
  auto wg = std::make_shared<WaitGroup>();
  wg->Add(3);
  EXPECT_FALSE(Go([wg] {
    wg->Done();
    throw Panic("panic in a task");
  }));
  EXPECT_FALSE(Go([wg] {
    wg->Done();
    throw std::runtime_error("error in a task");
  }));
  EXPECT_FALSE(Go([wg] {
    wg->Done();
    throw 7;
  }));
  ASSERT_TRUE(wg->WaitFor(kBound));
  // The pool still runs tasks afterwards.
  wg->Add(1);
  EXPECT_FALSE(Go([wg] { wg->Done(); }));
  EXPECT_TRUE(wg->WaitFor(kBound));
}

TEST(TaskTest, CapturesAreReleasedWhenTheTaskEnds) {
  auto held = std::make_shared<int>(1);
  std::weak_ptr<int> watch = held;
  auto done = std::make_shared<WaitGroup>();
  done->Add(1);
  EXPECT_FALSE(Go([held = std::move(held), done] { done->Done(); }));
  ASSERT_TRUE(done->WaitFor(kBound));
  // The thread goes idle and waits for more work: the capture must not wait
  // with it.
  EXPECT_TRUE(Eventually([&] { return watch.expired(); }));
}

TEST(TaskTest, IdleThreadsAreReused) {
  auto run_one = [] {
    auto wg = std::make_shared<WaitGroup>();
    wg->Add(1);
    EXPECT_FALSE(Go([wg] { wg->Done(); }));
    return wg->WaitFor(kBound);
  };
  ASSERT_TRUE(run_one());
  ASSERT_TRUE(Eventually([] { return task_internal::Stats().idle > 0; }));
  size_t threads = task_internal::Stats().threads;
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(run_one());
    ASSERT_TRUE(Eventually([] { return task_internal::Stats().idle > 0; }));
  }
  EXPECT_EQ(task_internal::Stats().threads, threads);
}

TEST(TaskTest, IdleThreadsRetire) {
  IdleTimeoutGuard guard(20ms);
  auto wg = std::make_shared<WaitGroup>();
  wg->Add(8);
  for (int i = 0; i < 8; ++i) {
    EXPECT_FALSE(Go([wg] {
      std::this_thread::sleep_for(5ms);
      wg->Done();
    }));
  }
  ASSERT_TRUE(wg->WaitFor(kBound));
  EXPECT_TRUE(Eventually([] { return task_internal::Stats().idle == 0; }));
}

// How many of the pages of [p, p + n) are resident.
size_t ResidentPages(uintptr_t p, size_t n) {
  const auto page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  const uintptr_t from = (p + page - 1) & ~(page - 1);
  const uintptr_t to = (p + n) & ~(page - 1);
  if (to <= from) return 0;
  std::vector<unsigned char> in((to - from) / page);
  if (mincore(reinterpret_cast<void*>(from), to - from, in.data()) != 0) return 0;
  size_t resident = 0;
  for (unsigned char c : in) resident += c & 1;
  return resident;
}

// A run that went deep leaves its thread's stack pages touched; once the
// thread has waited a while for the next task it gives them back, and the
// thread still serves tasks that go as deep.
TEST(TaskTest, AThreadIdleForAWhileGivesBackItsDeepStackPages) {
  IdleTimeoutGuard guard(30s);
  static constexpr size_t kDeep = 64 << 10;
  struct Seen {
    std::atomic<uintptr_t> at{0};
    std::atomic<size_t> resident{0};
  };
  auto deepTask = [](const std::shared_ptr<Seen>& seen, const std::shared_ptr<WaitGroup>& wg) {
    return [=] {
      auto* buf = static_cast<unsigned char*>(alloca(kDeep));
      std::memset(buf, 1, kDeep);
      seen->resident = ResidentPages(reinterpret_cast<uintptr_t>(buf), kDeep);
      seen->at = reinterpret_cast<uintptr_t>(buf);
      wg->Done();
    };
  };
  auto seen = std::make_shared<Seen>();
  auto wg = std::make_shared<WaitGroup>();
  wg->Add(1);
  ASSERT_FALSE(Go(deepTask(seen, wg)));
  ASSERT_TRUE(wg->WaitFor(kBound));
  ASSERT_GT(seen->resident.load(), 8u);
  const uintptr_t at = seen->at.load();
  // All but the pages next to the frame the thread waits in.
  EXPECT_TRUE(Eventually([&] { return ResidentPages(at, kDeep) <= 2; })) << ResidentPages(at, kDeep);

  auto again = std::make_shared<Seen>();
  wg->Add(1);
  ASSERT_FALSE(Go(deepTask(again, wg)));
  ASSERT_TRUE(wg->WaitFor(kBound));
  EXPECT_GT(again->resident.load(), 8u);
}

TEST(TaskTest, HandOverRacesWithRetirement) {
  // Tasks arrive while idle threads are timing out; none may be lost.
  IdleTimeoutGuard guard(1ms);
  constexpr int kTasks = 400;
  auto wg = std::make_shared<WaitGroup>();
  auto ran = std::make_shared<std::atomic<int>>(0);
  wg->Add(kTasks);
  for (int i = 0; i < kTasks; ++i) {
    EXPECT_FALSE(Go([wg, ran] {
      ran->fetch_add(1);
      wg->Done();
    }));
    if (i % 8 == 0) std::this_thread::sleep_for(std::chrono::microseconds(500 + (i % 5) * 300));
  }
  ASSERT_TRUE(wg->WaitFor(kBound));
  EXPECT_EQ(ran->load(), kTasks);
}

TEST(TaskStartTest, AFailedStartIsAnErrorAndTheTaskNeverRuns) {
  struct Case {
    int code;
    const char* message;
  };
  for (const Case& c : {Case{EAGAIN, "cannot start a task: Resource temporarily unavailable"},
                        Case{ENOMEM, "cannot start a task: Cannot allocate memory"}}) {
    auto ran = std::make_shared<std::atomic<bool>>(false);
    auto held = std::make_shared<int>(1);
    std::weak_ptr<int> watch = held;
    task_internal::FailStarts(0, 1, c.code);
    Error err = Go([ran, held = std::move(held)] { ran->store(true); });
    ASSERT_TRUE(err);
    EXPECT_EQ(err.message(), c.message);
    const auto* rec = As<TaskStartError>(err);
    ASSERT_NE(rec, nullptr);
    EXPECT_EQ(rec->code(), c.code);
    // The captures are gone when Go returns: nothing keeps them for later.
    EXPECT_TRUE(watch.expired());
    // The next start is a normal one.
    auto wg = std::make_shared<WaitGroup>();
    wg->Add(1);
    EXPECT_FALSE(Go([wg] { wg->Done(); }));
    EXPECT_TRUE(wg->WaitFor(kBound));
    EXPECT_FALSE(ran->load());
  }
}

TEST(TaskStartTest, FailStartsSkipsThenFails) {
  task_internal::FailStarts(2, 2, EAGAIN);
  auto wg = std::make_shared<WaitGroup>();
  std::vector<bool> failed;
  for (int i = 0; i < 5; ++i) {
    wg->Add(1);
    Error err = Go([wg] { wg->Done(); });
    if (err) wg->Done();
    failed.push_back(static_cast<bool>(err));
  }
  EXPECT_TRUE(wg->WaitFor(kBound));
  EXPECT_EQ(failed, (std::vector<bool>{false, false, true, true, false}));
}

TEST(TaskStartTest, AtTheLimitAStartFailsInsteadOfWaitingForABusyThread) {
  // Busy threads wait for a task that is only started after they are all
  // busy: at the limit that start must fail at once, not queue behind them.
  constexpr int kBusy = 4;
  auto busy = std::make_shared<WaitGroup>();
  auto release = std::make_shared<WaitGroup>();
  auto finished = std::make_shared<WaitGroup>();
  busy->Add(kBusy);
  release->Add(1);
  finished->Add(kBusy);
  for (int i = 0; i < kBusy; ++i) {
    ASSERT_FALSE(Go([busy, release, finished] {
      busy->Done();
      release->WaitFor(kBound);
      finished->Done();
    }));
  }
  ASSERT_TRUE(busy->WaitFor(kBound));
  {
    // Idle threads may exist from earlier tests; take them too, so that the
    // next start needs a new thread.
    testing::ScopedMaxThreads limit(task_internal::Stats().threads);
    auto extra = std::make_shared<WaitGroup>();
    int taken = 0;
    Error err;
    while (!(err = Go([extra, release] { release->WaitFor(kBound); extra->Done(); }))) {
      extra->Add(1);
      ++taken;
      ASSERT_LT(taken, 100000);
    }
    EXPECT_EQ(err.message(), "cannot start a task: Resource temporarily unavailable");
    EXPECT_EQ(task_internal::Stats().threads, task_internal::MaxThreads());
    release->Done();
    EXPECT_TRUE(finished->WaitFor(kBound));
    EXPECT_TRUE(extra->WaitFor(kBound));
    // Threads that got free take tasks again under the same limit.
    ASSERT_TRUE(Eventually([] { return task_internal::Stats().idle > 0; }));
    auto wg = std::make_shared<WaitGroup>();
    wg->Add(1);
    EXPECT_FALSE(Go([wg] { wg->Done(); }));
    EXPECT_TRUE(wg->WaitFor(kBound));
  }
}

TEST(TaskStartTest, ALimitOfZeroStartsNoThread) {
  IdleTimeoutGuard guard(1ms);
  ASSERT_TRUE(Eventually([] { return task_internal::Stats().threads == 0; }));
  testing::ScopedMaxThreads limit(0);
  auto ran = std::make_shared<std::atomic<bool>>(false);
  Error err = Go([ran] { ran->store(true); });
  ASSERT_TRUE(err);
  EXPECT_NE(As<TaskStartError>(err), nullptr);
  EXPECT_EQ(task_internal::Stats().threads, 0u);
  EXPECT_FALSE(ran->load());
}

TEST(TaskStartTest, PeakCountsTheMostThreadsAtOnce) {
  IdleTimeoutGuard guard(1ms);
  ASSERT_TRUE(Eventually([] { return task_internal::Stats().threads == 0; }));
  task_internal::ResetPeak();
  EXPECT_EQ(task_internal::Stats().peak, 0u);
  constexpr int kTasks = 6;
  auto started = std::make_shared<WaitGroup>();
  auto release = std::make_shared<WaitGroup>();
  started->Add(kTasks);
  release->Add(1);
  for (int i = 0; i < kTasks; ++i) {
    ASSERT_FALSE(Go([started, release] {
      started->Done();
      release->WaitFor(kBound);
    }));
  }
  ASSERT_TRUE(started->WaitFor(kBound));
  release->Done();
  ASSERT_TRUE(Eventually([] { return task_internal::Stats().threads == 0; }));
  EXPECT_EQ(task_internal::Stats().peak, static_cast<size_t>(kTasks));
}

// Checks, in a child process, the limit the environment gave.
TEST(TaskStartTest, ChildSeesTheLimitOfItsEnvironment) {
  const char* want = std::getenv("RAVO_TASK_TEST_WANT_LIMIT");
  if (want == nullptr) GTEST_SKIP() << "runs as the child of EnvironmentSetsTheLimit";
  EXPECT_EQ(task_internal::MaxThreads(), std::stoul(want));
}

TEST(TaskStartTest, EnvironmentSetsTheLimit) {
  struct Case {
    const char* value;  // nullptr: unset
    const char* limit;
  };
  for (const Case& c : {Case{nullptr, "4096"}, Case{"7", "7"}, Case{"0", "0"}, Case{"lots", "4096"},
                        Case{"-3", "4096"}, Case{"", "4096"}}) {
    SCOPED_TRACE(std::string("RAVO_MAX_TASK_THREADS=") + (c.value ? c.value : "(unset)"));
    std::vector<std::string> env = {std::string("RAVO_TASK_TEST_WANT_LIMIT=") + c.limit};
    if (c.value != nullptr) env.push_back(std::string("RAVO_MAX_TASK_THREADS=") + c.value);
    testing::ChildRun run = testing::RunChild(
        "/proc/self/exe", {.args = {"--gtest_filter=TaskStartTest.ChildSeesTheLimitOfItsEnvironment"}, .env = env});
    EXPECT_EQ(run.status, 0) << run.failure << run.out;
    // A value that is no number is named on standard error; the others say nothing.
    const bool bad = c.value != nullptr && *c.value != '\0' && std::string(c.limit) == "4096";
    EXPECT_EQ(run.err.find("RAVO_MAX_TASK_THREADS=") != std::string::npos, bad) << run.err;
  }
}

TEST(WaitGroupTest, WaitForTimesOut) {
  WaitGroup wg;
  wg.Add(1);
  EXPECT_FALSE(wg.WaitFor(10ms));
  wg.Done();
  EXPECT_TRUE(wg.WaitFor(0ms));
}

}  // namespace
}  // namespace ravo
