#include "ravo/platform/task.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <thread>

#include "ravo/platform/panic.h"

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
    Go([started, release, finished] {
      started->Done();
      release->WaitFor(kBound);
      finished->Done();
    });
  }
  EXPECT_TRUE(started->WaitFor(kBound));
  release->Done();
  EXPECT_TRUE(finished->WaitFor(kBound));
}

TEST(TaskTest, ExceptionsStayInsideTheTask) {
  // An escaped exception would end the test program.
  auto wg = std::make_shared<WaitGroup>();
  wg->Add(3);
  Go([wg] {
    wg->Done();
    throw Panic("panic in a task");
  });
  Go([wg] {
    wg->Done();
    throw std::runtime_error("error in a task");
  });
  Go([wg] {
    wg->Done();
    throw 7;
  });
  ASSERT_TRUE(wg->WaitFor(kBound));
  // The pool still runs tasks afterwards.
  wg->Add(1);
  Go([wg] { wg->Done(); });
  EXPECT_TRUE(wg->WaitFor(kBound));
}

TEST(TaskTest, CapturesAreReleasedWhenTheTaskEnds) {
  auto held = std::make_shared<int>(1);
  std::weak_ptr<int> watch = held;
  auto done = std::make_shared<WaitGroup>();
  done->Add(1);
  Go([held = std::move(held), done] { done->Done(); });
  ASSERT_TRUE(done->WaitFor(kBound));
  // The thread goes idle and waits for more work: the capture must not wait
  // with it.
  EXPECT_TRUE(Eventually([&] { return watch.expired(); }));
}

TEST(TaskTest, IdleThreadsAreReused) {
  auto run_one = [] {
    auto wg = std::make_shared<WaitGroup>();
    wg->Add(1);
    Go([wg] { wg->Done(); });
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
    Go([wg] {
      std::this_thread::sleep_for(5ms);
      wg->Done();
    });
  }
  ASSERT_TRUE(wg->WaitFor(kBound));
  EXPECT_TRUE(Eventually([] { return task_internal::Stats().idle == 0; }));
}

TEST(TaskTest, HandOverRacesWithRetirement) {
  // Tasks arrive while idle threads are timing out; none may be lost.
  IdleTimeoutGuard guard(1ms);
  constexpr int kTasks = 400;
  auto wg = std::make_shared<WaitGroup>();
  auto ran = std::make_shared<std::atomic<int>>(0);
  wg->Add(kTasks);
  for (int i = 0; i < kTasks; ++i) {
    Go([wg, ran] {
      ran->fetch_add(1);
      wg->Done();
    });
    if (i % 8 == 0) std::this_thread::sleep_for(std::chrono::microseconds(500 + (i % 5) * 300));
  }
  ASSERT_TRUE(wg->WaitFor(kBound));
  EXPECT_EQ(ran->load(), kTasks);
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
