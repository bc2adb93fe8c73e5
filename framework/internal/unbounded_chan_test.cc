#include "ravo/framework/internal/unbounded_chan.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <tuple>
#include <thread>
#include <vector>

#include "ravo/platform/task.h"

namespace ravo::internal {
namespace {

using namespace std::chrono_literals;

constexpr auto kBound = 10s;

// Starts `n` receivers on tasks; each collects `pick(element)` of what it
// receives until the end.
template <typename T, typename Pick>
std::vector<std::future<std::vector<int>>> StartReceivers(const std::shared_ptr<UnboundedChan<T>>& ch, int n, Pick pick) {
  std::vector<std::future<std::vector<int>>> got;
  for (int r = 0; r < n; ++r) {
    auto p = std::make_shared<std::promise<std::vector<int>>>();
    got.push_back(p->get_future());
    EXPECT_FALSE(Go([ch, p, pick] {
      std::vector<int> mine;
      for (auto [v, ok] = ch->Receive(); ok; std::tie(v, ok) = ch->Receive()) mine.push_back(pick(v));
      p->set_value(std::move(mine));
    }));
  }
  return got;
}

TEST(UnboundedChanTest, DeliversInOrderThenReportsTheEnd) {
  UnboundedChan<std::string> ch;
  // Far more than any consumer reads before the producer goes on: Send
  // never blocks.
  for (int i = 0; i < 10000; ++i) ch.Send(std::to_string(i));
  ch.Close();
  ch.Close();  // harmless
  for (int i = 0; i < 10000; ++i) {
    auto [v, ok] = ch.Receive();
    ASSERT_TRUE(ok);
    ASSERT_EQ(v, std::to_string(i));
  }
  for (int i = 0; i < 2; ++i) {
    auto [v, ok] = ch.Receive();
    EXPECT_FALSE(ok);
    EXPECT_EQ(v, "");
  }
}

// A reader that stays behind the writer (the backlog never empties) still
// gets everything once and in order, however long it goes on.
TEST(UnboundedChanTest, ABacklogThatNeverDrainsKeepsItsOrder) {
  UnboundedChan<std::string> ch;
  int sent = 0, next = 0;
  for (int round = 0; round < 1000; ++round) {
    ch.Send(std::to_string(sent++));
    ch.Send(std::to_string(sent++));
    auto [v, ok] = ch.Receive();
    ASSERT_TRUE(ok);
    ASSERT_EQ(v, std::to_string(next++));
  }
  ch.Close();
  for (auto [v, ok] = ch.Receive(); ok; std::tie(v, ok) = ch.Receive()) ASSERT_EQ(v, std::to_string(next++));
  EXPECT_EQ(next, sent);
}

// Rounds of sends that each drain: the first elements sit in the queue's
// own room, a longer round moves them to the heap (strings too long to be
// kept inside a string, so a slot used twice or freed early shows).
TEST(UnboundedChanTest, RoundsInsideAndBeyondTheQueuesOwnRoom) {
  const std::vector<std::vector<int>> cases = {{1, 4, 3}, {4, 5, 2, 9, 1}, {7}};
  for (const std::vector<int>& rounds : cases) {
    UnboundedChan<std::string> ch;
    int next = 0;
    for (int n : rounds) {
      for (int i = 0; i < n; ++i) ch.Send("element number " + std::to_string(next + i) + " of a round");
      for (int i = 0; i < n; ++i, ++next) {
        auto [v, ok] = ch.Receive();
        ASSERT_TRUE(ok);
        ASSERT_EQ(v, "element number " + std::to_string(next) + " of a round");
      }
    }
    ch.Close();
    EXPECT_FALSE(ch.Receive().second);
  }
}

TEST(UnboundedChanTest, SendAfterClosePanics) {
  UnboundedChan<int> ch;
  ch.Close();
  try {
    ch.Send(1);
    FAIL() << "Send on a closed queue returned";
  } catch (const Panic& p) {
    EXPECT_EQ(p.value(), "send on closed channel");
    Error err = PanicErrorFromCurrentException();
    EXPECT_EQ(err.message().rfind("panic error: send on closed channel, \nstack: ", 0), 0u);
  }
  EXPECT_FALSE(ch.Receive().second);
}

TEST(UnboundedChanTest, CloseWakesWaitingReceivers) {
  auto ch = NewUnboundedChan<int>();
  std::vector<std::future<bool>> results;
  for (int i = 0; i < 3; ++i) {
    auto p = std::make_shared<std::promise<bool>>();
    results.push_back(p->get_future());
    EXPECT_FALSE(Go([ch, p] { p->set_value(ch->Receive().second); }));
  }
  std::this_thread::sleep_for(20ms);  // let them block
  for (auto& r : results) EXPECT_EQ(r.wait_for(0ms), std::future_status::timeout);
  ch->Close();
  for (auto& r : results) {
    ASSERT_EQ(r.wait_for(kBound), std::future_status::ready);
    EXPECT_FALSE(r.get());
  }
}

TEST(UnboundedChanTest, ManySendersAndReceivers) {
  constexpr int kSenders = 4, kReceivers = 3, kPerSender = 5000;
  auto ch = NewUnboundedChan<int>();
  auto senders = std::make_shared<WaitGroup>();
  senders->Add(kSenders);
  for (int s = 0; s < kSenders; ++s) {
    EXPECT_FALSE(Go([ch, senders, s] {
      for (int i = 0; i < kPerSender; ++i) ch->Send(s * kPerSender + i);
      senders->Done();
    }));
  }
  auto got = StartReceivers(ch, kReceivers, [](int v) { return v; });
  ASSERT_TRUE(senders->WaitFor(kBound));
  ch->Close();
  std::vector<int> seen(kSenders * kPerSender, 0);
  for (auto& g : got) {
    ASSERT_EQ(g.wait_for(kBound), std::future_status::ready);
    std::vector<int> mine = g.get();
    // Each receiver sees every sender's elements in sending order.
    std::vector<int> last(kSenders, -1);
    for (int v : mine) {
      ++seen[v];
      EXPECT_GT(v, last[v / kPerSender]);
      last[v / kPerSender] = v;
    }
  }
  for (int n : seen) ASSERT_EQ(n, 1);
}


// The work that fills a queue, run by its receivers: `limit` steps, each
// sending its number from the thread it runs on; a step numbered `throwAt`
// throws instead. `ended` is set when the work has closed the queue.
struct CountingWork {
  std::shared_ptr<UnboundedChan<std::pair<int, std::thread::id>>> ch;
  int limit = 0;
  int throwAt = -1;
  std::shared_ptr<std::promise<void>> ended;
  int next = 0;

  void operator()() {
    if (next == throwAt) throw std::runtime_error("step failed");
    if (next == limit) {
      ch->Close();
      if (ended) ended->set_value();
      return;
    }
    ch->Send({next++, std::this_thread::get_id()});
  }
};

TEST(UnboundedChanTest, ReceiversRunTheWorkThatFillsTheQueue) {
  struct Case {
    const char* name;
    int throwAt;
    std::vector<int> want;
  };
  const Case cases[] = {
      {"the work closes the queue", -1, {0, 1, 2}},
      {"a step that throws ends the queue", 2, {0, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    using Item = std::pair<int, std::thread::id>;
    auto ch = NewUnboundedChan<Item>();
    ch->SetPuller(Task(CountingWork{ch, 3, c.throwAt, nullptr}));
    std::vector<int> got;
    for (auto [v, ok] = ch->Receive(); ok; std::tie(v, ok) = ch->Receive()) {
      got.push_back(v.first);
      EXPECT_EQ(v.second, std::this_thread::get_id()) << "a step ran on another thread";
    }
    EXPECT_EQ(got, c.want);
    EXPECT_FALSE(ch->Receive().second);
  }
}

TEST(UnboundedChanTest, AbandonedWorkRunsToItsEnd) {
  // On a task of its own, or, when no task can start, on the thread that
  // let go, before Abandon returns.
  for (bool noTask : {false, true}) {
    SCOPED_TRACE(noTask ? "no task" : "task");
    using Item = std::pair<int, std::thread::id>;
    auto ch = NewUnboundedChan<Item>();
    auto ended = std::make_shared<std::promise<void>>();
    auto fut = ended->get_future();
    ch->SetPuller(Task(CountingWork{ch, 1000, -1, ended}));
    EXPECT_EQ(ch->Receive().first.first, 0);
    if (noTask) task_internal::FailStarts(0, 1, EAGAIN);
    UnboundedChan<Item>::Abandon(ch);
    task_internal::FailStarts(0, 0, 0);
    if (noTask) {
      EXPECT_EQ(fut.wait_for(std::chrono::seconds(0)), std::future_status::ready);
    } else {
      ASSERT_EQ(fut.wait_for(kBound), std::future_status::ready) << "the abandoned work did not finish";
    }
    // What the work sent after the reader left is still there, in order.
    for (int i = 1; i < 1000; ++i) {
      auto [item, ok] = ch->Receive();
      ASSERT_EQ(item.first, i);
      if (noTask) {
        ASSERT_EQ(item.second, std::this_thread::get_id());
      }
    }
    EXPECT_FALSE(ch->Receive().second);
  }
}

TEST(UnboundedChanTest, ReceiversTakeTurnsAtTheWork) {
  constexpr int kReceivers = 4, kSteps = 20000;
  using Item = std::pair<int, std::thread::id>;
  auto ch = NewUnboundedChan<Item>();
  ch->SetPuller(Task(CountingWork{ch, kSteps, -1, nullptr}));
  auto got = StartReceivers(ch, kReceivers, [](const Item& v) { return v.first; });
  std::vector<int> seen(kSteps, 0);
  for (auto& g : got) {
    ASSERT_EQ(g.wait_for(kBound), std::future_status::ready);
    for (int v : g.get()) ++seen[static_cast<size_t>(v)];
  }
  for (int n : seen) ASSERT_EQ(n, 1);
}

}  // namespace
}  // namespace ravo::internal
