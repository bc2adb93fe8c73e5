/*
 * Exercises contexts through their public calls: value lookup along a chain, cancellation passing
 * from parent to child, deadlines, and the life of callback registrations. A typical test derives
 * a few levels from the background context, ends one of them through its CancelFunc or a timeout,
 * and checks which levels report Done and with which error. Waits for an event carry a large
 * bound, so a lost wake-up shows as a failed expectation and not as a hang. The tests share only
 * constant keys, so none depends on another having run.
 */
#include "ravo/platform/context.h"
#include "ravo/platform/context_pair.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace ravo {
namespace {

using namespace std::chrono_literals;
using Clock = Context::Clock;

// Every wait in these tests is bounded by this; the events waited for take
// milliseconds.
constexpr auto kBound = 10s;

struct Tag {
  std::string name;
};

// These two keys have the same type and hold no data, so only their addresses tell them apart.
const ContextKey<std::string> kNameKey;
const ContextKey<std::string> kOtherNameKey;
const ContextKey<Tag> kTagKey;

TEST(ContextTest, BackgroundIsNeverCancelled) {
  Context ctx = Context::Background();
  EXPECT_FALSE(ctx.Done());
  EXPECT_TRUE(ctx.Err().ok());
  EXPECT_FALSE(ctx.Deadline().has_value());

  // Nothing can wake a wait on the background context, so it must last the full 20 ms and return
  // false.
  const auto start = Clock::now();
  EXPECT_FALSE(ctx.Wait(20ms));
  EXPECT_GE(Clock::now() - start, 20ms);

  bool ran = false;
  // There is no cancellation scope to hold the callback, so the registration is empty and
  // Unregister returns false although the callback never ran.
  CancelRegistration reg = OnCancel(ctx, [&] { ran = true; });
  EXPECT_FALSE(reg.Unregister());
  EXPECT_FALSE(ran);
}

TEST(ContextTest, ValuesShadowAndStayLocal) {
  // T is deduced from the key alone, which lets the literal convert to std::string.
  Context root = WithValue(Context(), kNameKey, "outer");
  Context inner = WithValue(root, kNameKey, std::string("inner"));
  Context tagged = WithValue(inner, kTagKey, Tag{"t"});
  auto [scoped, cancel] = WithCancel(tagged);
  // Newest first, the chain is now other, cancel scope, tag, inner, outer. A lookup of kNameKey
  // passes three nodes, stops at inner and never reaches outer.
  Context deepest = WithValue(scoped, kOtherNameKey, "other");

  struct Case {
    const char* what;
    const Context* ctx;
    const char* name;   // expected under kNameKey, or null
    const char* other;  // expected under kOtherNameKey, or null
    bool tag;
  };
  const Case cases[] = {
      {"background", nullptr, nullptr, nullptr, false},
      {"root", &root, "outer", nullptr, false},
      {"inner shadows root", &inner, "inner", nullptr, false},
      {"older keys stay visible", &tagged, "inner", nullptr, true},
      {"through a cancel scope", &deepest, "inner", "other", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Context ctx = c.ctx ? *c.ctx : Context();
    const std::string* name = Value(ctx, kNameKey);
    const std::string* other = Value(ctx, kOtherNameKey);
    if (c.name) {
      ASSERT_NE(name, nullptr);
      EXPECT_EQ(*name, c.name);
    } else {
      EXPECT_EQ(name, nullptr);
    }
    if (c.other) {
      ASSERT_NE(other, nullptr);
      EXPECT_EQ(*other, c.other);
    } else {
      EXPECT_EQ(other, nullptr);
    }
    EXPECT_EQ(Value(ctx, kTagKey) != nullptr, c.tag);
  }
  cancel();
}

TEST(ContextTest, ValueOutlivesTheContextsAboveIt) {
  const std::string* name = nullptr;
  Context kept;
  {
    Context a = WithValue(Context(), kNameKey, "kept");
    kept = WithValue(a, kTagKey, Tag{"x"});
  }
  // The handle `a` is gone by now, but the node of `kept` owns its parent node, so the string is
  // still alive.
  name = Value(kept, kNameKey);
  ASSERT_NE(name, nullptr);
  EXPECT_EQ(*name, "kept");
}

// Two levels made in one allocation behave like two WithValue levels: the
// upper one sees both values and shadows, the lower one only its own, either
// one alone keeps everything below it, and cancellation reaches both.
TEST(ContextTest, ValuePairActsAsTwoLevels) {
  auto [parent, cancel] = WithCancel(WithValue(Context(), kNameKey, "parent"));
  Context lower, upper;
  {
    // The parent already holds a name, so the upper level must shadow it while the lower one still
    // sees through to "parent".
    auto [l, u] = context_internal::WithValuePair(parent, kTagKey, Tag{"lower"}, kNameKey, std::string("upper"));
    lower = l;
    upper = u;
  }
  EXPECT_FALSE(context_internal::SameNode(lower, upper));
  ASSERT_NE(Value(upper, kTagKey), nullptr);
  EXPECT_EQ(Value(upper, kTagKey)->name, "lower");
  EXPECT_EQ(*Value(upper, kNameKey), "upper");
  EXPECT_EQ(*Value(lower, kNameKey), "parent");
  EXPECT_EQ(Value(lower, kOtherNameKey), nullptr);

  lower = Context();  // the upper context alone keeps the pair and its parent
  // Derived before `upper` is reset, so from then on this context is the only owner left of the
  // pair's allocation.
  Context above = WithValue(upper, kOtherNameKey, "above");
  upper = Context();
  ASSERT_NE(Value(above, kTagKey), nullptr);
  EXPECT_EQ(Value(above, kTagKey)->name, "lower");
  EXPECT_EQ(*Value(above, kNameKey), "upper");

  cancel();
  EXPECT_TRUE(above.Done());
  EXPECT_TRUE(Is(above.Err(), ErrCanceled));
}

TEST(ContextTest, CancelPropagatesDownNeverUp) {
  auto [parent, cancel_parent] = WithCancel(Context());
  // Puts a value level between two cancellation scopes, so cancelling the parent has to reach the
  // child across it.
  Context valued = WithValue(parent, kNameKey, "v");
  auto [child, cancel_child] = WithCancel(valued);
  auto [grandchild, cancel_grandchild] = WithCancel(child);
  auto [sibling, cancel_sibling] = WithCancel(parent);

  cancel_grandchild();
  EXPECT_TRUE(grandchild.Done());
  EXPECT_FALSE(child.Done());
  EXPECT_FALSE(parent.Done());

  cancel_parent();
  // Cancellation is complete when the cancel function returns.
  for (const Context* c : {&parent, &valued, &child, &sibling}) {
    EXPECT_TRUE(c->Done());
    EXPECT_TRUE(Is(c->Err(), ErrCanceled));
  }
  EXPECT_EQ(parent.Err().message(), "context canceled");
  // A zero timeout makes Wait a poll: it returns true because the context is already cancelled.
  EXPECT_TRUE(grandchild.Wait(0ms));

  // Calling again, or cancelling a child afterwards, changes nothing.
  cancel_parent();
  cancel_child();
  cancel_sibling();
  EXPECT_TRUE(Is(child.Err(), ErrCanceled));

  // A context derived from a cancelled one starts cancelled.
  auto [late, cancel_late] = WithCancel(parent);
  EXPECT_TRUE(late.Done());
  EXPECT_TRUE(Is(late.Err(), ErrCanceled));
}

TEST(ContextTest, DeadlineFiresInBoundedTime) {
  // Taken before the context is made, so the deadline cannot be earlier than start + 30ms.
  const auto start = Clock::now();
  auto [ctx, cancel] = WithTimeout(Context(), 30ms);
  ASSERT_TRUE(ctx.Deadline().has_value());
  EXPECT_GE(*ctx.Deadline(), start + 30ms);
  EXPECT_FALSE(ctx.Done());

  EXPECT_TRUE(ctx.Wait(kBound));
  const auto elapsed = Clock::now() - start;
  EXPECT_GE(elapsed, 30ms);
  EXPECT_LT(elapsed, 5s);
  EXPECT_TRUE(Is(ctx.Err(), ErrDeadlineExceeded));
  EXPECT_EQ(ctx.Err().message(), "context deadline exceeded");
  // The first reason sticks: a cancel after the deadline must not turn the error into ErrCanceled.
  cancel();
  EXPECT_TRUE(Is(ctx.Err(), ErrDeadlineExceeded));
}

TEST(ContextTest, EarlierDeadlineAddedLaterFiresFirst) {
  // The one-hour timer is set first, so the timer thread may already be sleeping towards it.
  // Adding the 20 ms deadline must cut that sleep short, or the wait on `fast` would run out after
  // kBound and return false.
  auto [slow, cancel_slow] = WithTimeout(Context(), 1h);
  auto [fast, cancel_fast] = WithTimeout(Context(), 20ms);
  EXPECT_TRUE(fast.Wait(kBound));
  EXPECT_TRUE(Is(fast.Err(), ErrDeadlineExceeded));
  EXPECT_FALSE(slow.Done());
  cancel_slow();
  EXPECT_TRUE(Is(slow.Err(), ErrCanceled));
}

TEST(ContextTest, DeadlinesOfParentAndChild) {
  {
    // A later deadline below an earlier one keeps the earlier one.
    auto [parent, cancel_parent] = WithTimeout(Context(), 30ms);
    auto [child, cancel_child] = WithTimeout(parent, 1h);
    EXPECT_EQ(child.Deadline(), parent.Deadline());
    EXPECT_TRUE(child.Wait(kBound));
    EXPECT_TRUE(Is(child.Err(), ErrDeadlineExceeded));
  }
  {
    // An earlier deadline below a later one ends the child only.
    auto [parent, cancel_parent] = WithTimeout(Context(), 1h);
    auto [child, cancel_child] = WithTimeout(parent, 20ms);
    EXPECT_LT(*child.Deadline(), *parent.Deadline());
    EXPECT_TRUE(child.Wait(kBound));
    EXPECT_FALSE(parent.Done());
    cancel_parent();
  }
  {
    // A deadline in the past ends the context at once.
    auto [ctx, cancel] = WithDeadline(Context(), Clock::now() - 1s);
    // Checked without a wait, because the context must already be cancelled when WithDeadline
    // returns.
    EXPECT_TRUE(ctx.Done());
    EXPECT_TRUE(Is(ctx.Err(), ErrDeadlineExceeded));
  }
  {
    // Cancelling first wins over a deadline that passes later.
    auto [ctx, cancel] = WithTimeout(Context(), 20ms);
    cancel();
    // Waiting on the background context serves as a plain sleep. At 60 ms it outlasts the 20 ms
    // deadline, so a timer that could still change the error would have done so.
    EXPECT_FALSE(Context().Wait(60ms));
    EXPECT_TRUE(Is(ctx.Err(), ErrCanceled));
  }
}

TEST(ContextTest, WaitWakesOnCancelFromAnotherThread) {
  auto [ctx, cancel] = WithCancel(Context());
  // The init capture gives the thread its own copy of the CancelFunc.
  std::thread t([cancel = cancel] {
    std::this_thread::sleep_for(20ms);
    cancel();
  });
  const auto start = Clock::now();
  EXPECT_TRUE(ctx.Wait(kBound));
  EXPECT_LT(Clock::now() - start, 5s);
  t.join();
  // The CancelFunc in the temporary is never called, so the wait times out and returns false.
  EXPECT_FALSE(WithCancel(Context()).ctx.Wait(10ms));
}

TEST(ContextTest, CallbacksRunOnce) {
  auto [parent, cancel_parent] = WithCancel(Context());
  auto [child, cancel_child] = WithCancel(parent);
  std::atomic<int> on_parent{0}, on_child{0};
  CancelRegistration r1 = OnCancel(parent, [&] { on_parent++; });
  CancelRegistration r2 = OnCancel(child, [&] { on_child++; });

  // The child's callback has four occasions to run, two direct cancels and two of the parent, yet
  // must count one.
  cancel_child();
  cancel_child();
  cancel_parent();
  cancel_parent();
  EXPECT_EQ(on_parent.load(), 1);
  EXPECT_EQ(on_child.load(), 1);
  EXPECT_FALSE(r1.Unregister());  // already ran

  // Registered after cancellation: runs at once, on this thread.
  const auto me = std::this_thread::get_id();
  // A default id stands for no thread, so equality below proves that the callback ran before
  // OnCancel returned and on this thread.
  std::thread::id ran_on;
  CancelRegistration r3 = OnCancel(child, [&] { ran_on = std::this_thread::get_id(); });
  EXPECT_EQ(ran_on, me);
}

TEST(ContextTest, DeadlineRunsCallbacks) {
  auto [ctx, cancel] = WithTimeout(Context(), 20ms);
  auto [flag, raise] = WithCancel(Context());
  // The CancelFunc of `flag` is itself the callback, which turns the callback's run into something
  // Wait can observe.
  CancelRegistration reg = OnCancel(ctx, raise);
  EXPECT_TRUE(flag.Wait(kBound));
}

TEST(ContextTest, UnregisteredCallbacksNeverRun) {
  auto [ctx, cancel] = WithCancel(Context());
  // Each callback adds a different power of ten, so the total tells which ones ran: 1000 means the
  // last alone, while 1010 would mean the dropped one ran too.
  std::atomic<int> runs{0};
  CancelRegistration removed = OnCancel(ctx, [&] { runs += 1; });
  {
    CancelRegistration dropped = OnCancel(ctx, [&] { runs += 10; });
  }
  CancelRegistration moved_over = OnCancel(ctx, [&] { runs += 100; });
  // Assigning over a live registration must remove its callback, here the one adding 100.
  moved_over = OnCancel(ctx, [&] { runs += 1000; });
  EXPECT_TRUE(removed.Unregister());
  EXPECT_FALSE(removed.Unregister());
  cancel();
  EXPECT_EQ(runs.load(), 1000);
}

TEST(ContextTest, UnregisterWaitsForARunningCallback) {
  auto [ctx, cancel] = WithCancel(Context());
  // Used as an event: the callback cancels it on entry, so the main thread knows that the callback
  // is running.
  auto [started, mark_started] = WithCancel(Context());
  std::atomic<bool> finished{false};
  CancelRegistration reg = OnCancel(ctx, [&, mark_started = mark_started] {
    mark_started();
    std::this_thread::sleep_for(50ms);
    finished = true;
  });
  std::thread canceller([cancel = cancel] { cancel(); });
  ASSERT_TRUE(started.Wait(kBound));
  // Called while the callback sleeps. It returns false because the callback had started, and it
  // must block until the end, or `finished` could still be false on the next check.
  EXPECT_FALSE(reg.Unregister());
  EXPECT_TRUE(finished.load());
  canceller.join();
}

TEST(ContextTest, CallbackMayUnregisterItselfAndOthers) {
  auto [ctx, cancel] = WithCancel(Context());
  // Declared before the callbacks are made, because the first callback refers to both
  // registrations.
  CancelRegistration self, other;
  bool other_ran = false;
  self = OnCancel(ctx, [&] {
    // Unregistering from inside the callback itself must not wait for it to finish, which would
    // deadlock.
    EXPECT_FALSE(self.Unregister());
    // True only if the other callback has not started, so this relies on callbacks running in the
    // order of their registration.
    EXPECT_TRUE(other.Unregister());
  });
  other = OnCancel(ctx, [&] { other_ran = true; });
  cancel();
  EXPECT_FALSE(other_ran);
}

TEST(ContextTest, ConcurrentDerivationAndCancel) {
  constexpr int kThreads = 8;
  constexpr int kPerThread = 200;
  auto [root, cancel_root] = WithCancel(Context());
  std::atomic<int> runs{0};
  std::vector<std::vector<Context>> children(kThreads);
  std::vector<std::vector<CancelRegistration>> regs(kThreads);
  std::vector<std::thread> threads;
  // Holds the threads back until all are created, so that their derivations overlap with each
  // other and with the root's cancel.
  std::atomic<bool> go{false};
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i, root = root] {
      while (!go.load()) std::this_thread::yield();
      for (int j = 0; j < kPerThread; ++j) {
        // Odd rounds make plain cancel scopes and even ones add a deadline too far off to fire
        // here. Every third round cancels its own child, which covers both kinds: j = 0 has a
        // deadline, j = 3 has none.
        auto [child, cancel_child] = j % 2 ? WithCancel(root) : WithTimeout(root, 1h);
        // The registration is kept, since dropping it would remove the callback. Each thread
        // touches only its own inner vectors, so they need no lock.
        regs[i].push_back(OnCancel(child, [&runs] { runs++; }));
        if (j % 3 == 0) cancel_child();
        children[i].push_back(child);
      }
    });
  }
  go = true;
  std::this_thread::sleep_for(1ms);
  cancel_root();
  for (auto& t : threads) t.join();
  // Every callback ran exactly once, whether its context ended by itself, by
  // the root before it was derived, or by the root afterwards.
  EXPECT_EQ(runs.load(), kThreads * kPerThread);
  for (auto& list : children) {
    for (const Context& c : list) EXPECT_TRUE(c.Done());
  }
}

TEST(ContextTest, ManyTimeoutsAllFire) {
  constexpr int kCount = 500;
  std::vector<Context> ctxs;
  std::vector<CancelFunc> cancels;
  for (int i = 0; i < kCount; ++i) {
    // The timeouts run from 1 to 40 ms out of order: i = 0, 1, 5, 6 give 1, 8, 36, 3. New timers
    // therefore often land ahead of ones already queued.
    auto [ctx, cancel] = WithTimeout(Context(), std::chrono::milliseconds(1 + (i * 7) % 40));
    ctxs.push_back(ctx);
    // Kept but never called, so the deadline is the only thing that can end these contexts.
    cancels.push_back(cancel);
    // Dropped before their deadline: they must not disturb the others.
    auto dropped = WithTimeout(Context(), 30ms);
  }
  for (const Context& c : ctxs) {
    ASSERT_TRUE(c.Wait(kBound));
    EXPECT_TRUE(Is(c.Err(), ErrDeadlineExceeded));
  }
}

}  // namespace
}  // namespace ravo
