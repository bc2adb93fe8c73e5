/*
 * Checks how reported moments reach the handlers in a context: that nothing happens without
 * handlers, in which order they run, how contexts and run information pass along, and how streams
 * are copied. Most tests build handlers that write to a shared Log, report a start, an end or an
 * error, and compare the whole event list, so a missing, extra or misplaced call fails. The stream
 * tests add background readers and a slow producer, and check what each copy delivered.
 */
#include "ravo/framework/callbacks/interface.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "ravo/framework/schema/message.h"
#include "ravo/platform/task.h"
// Counts allocations (this test program's only includer).
#include "ravo/testing/alloc_counter.h"

namespace ravo::callbacks {
namespace {

using namespace std::chrono_literals;
// The longest wait for a background reader before an assertion fails.
constexpr auto kBound = 10s;

RunInfoPtr Info(std::string name, std::string type, std::string component) {
  return std::make_shared<RunInfo>(
      RunInfo{std::move(name), std::move(type), components::Component(component)});
}

// Everything the handlers of a test saw, in order.
struct Log {
  // Handlers may be called from several tasks at once, so both methods take this lock.
  std::mutex mu;
  std::vector<std::string> events;
  void Add(std::string e) {
    std::lock_guard<std::mutex> lock(mu);
    events.push_back(std::move(e));
  }
  std::vector<std::string> Take() {
    std::lock_guard<std::mutex> lock(mu);
    // Swaps in an empty list, so a later Take returns just the events added since.
    return std::exchange(events, {});
  }
};

// Gives "node/T" for a named and typed run, "n/" when the type is empty and "/Calc" when the name
// is; a null info stays visible as "<nil>".
std::string Describe(const RunInfoPtr& info) { return info ? info->Name + "/" + info->Type : "<nil>"; }

// A handler for the whole-value moments that logs "<name> <moment> <info>".
HandlerPtr Recorder(std::string name, std::shared_ptr<Log> log) {
  // The lambdas capture by copy, so each holds its own share of the log and stays valid after
  // Recorder returns. The stream slots stay empty, so this handler is not needed at stream
  // moments.
  return NewHandlerBuilder()
      .OnStartFn([=](const Context& ctx, const RunInfoPtr& info, const CallbackInput&) {
        log->Add(name + " start " + Describe(info));
        return ctx;
      })
      .OnEndFn([=](const Context& ctx, const RunInfoPtr& info, const CallbackOutput&) {
        log->Add(name + " end " + Describe(info));
        return ctx;
      })
      .OnErrorFn([=](const Context& ctx, const RunInfoPtr& info, const Error& err) {
        log->Add(name + " error " + Describe(info) + " " + err.message());
        return ctx;
      })
      .Build();
}

TEST(CallbacksTest, WithoutHandlersEveryCallReturnsItsContextAndValueAndAllocatesNothing) {
  static const ContextKey<int> kMark;
  // The mark is a bystander value: finding 7 at the end shows that the calls passed the context
  // through rather than starting a fresh one.
  const Context ctx = WithValue(Context(), kMark, 7);
  const std::vector<schema::MessagePtr> input{schema::UserMessage("hi")};
  const schema::MessagePtr output = schema::UserMessage("answer");
  const Error err = Error::New("boom");
  const RunInfoPtr info = Info("node", "T", "Lambda");
  auto in_stream = schema::StreamReaderFromArray<int>({1, 2, 3});
  auto out_stream = schema::StreamReaderFromArray<schema::MessagePtr>({output});

  // Warm the lazily built statics (type descriptors, empty lists).
  (void)EnsureRunInfo(ctx, "Warm", components::ComponentOfChatModel);
  (void)OnStart(ctx, input);

  // Inputs, streams and the error are built before counting starts, and the expectations come
  // after it stops, so the count covers the callback calls alone.
  ravo::testing::alloc_counting = true;
  ravo::testing::alloc_count = 0;
  Context c = EnsureRunInfo(ctx, "Model", components::ComponentOfChatModel);
  c = ReuseHandlers(c, info);
  // An empty handler list must not create a manager, even though run information is supplied.
  c = AppendHandlers(c, info, {});
  c = InitCallbacks(c, info, {});
  c = OnStart(c, input);
  c = OnEnd(c, output);
  c = OnError(c, err);
  auto [c2, in_after] = OnStartWithStreamInput(c, std::move(in_stream));
  auto [c3, out_after] = OnEndWithStreamOutput(c2, std::move(out_stream));
  ravo::testing::alloc_counting = false;
#ifndef RAVO_NO_ALLOC_COUNT
  // A build that defines RAVO_NO_ALLOC_COUNT skips the two count checks but still runs the context
  // and stream checks below.
  EXPECT_EQ(ravo::testing::alloc_count, 0);

  // The counter does see the work a handler brings.
  const Context with = InitCallbacks(ctx, info, {NewHandlerBuilder().Build()});
  // The count is not reset: it is still 0 if the check above held, so whatever it shows now comes
  // from this one OnStart. The handler is built before counting resumes and has no functions set,
  // so merely carrying a manager is enough to allocate.
  ravo::testing::alloc_counting = true;
  (void)OnStart(with, input);
  ravo::testing::alloc_counting = false;
  EXPECT_GT(ravo::testing::alloc_count, 0);
#endif

  // The last context of the chain has neither a manager nor run information, although three of the
  // calls were given an info and one a type to report.
  EXPECT_FALSE(internal::callbacks::managerFromCtx(c3).second);
  ASSERT_NE(Value(c3, kMark), nullptr);
  EXPECT_EQ(*Value(c3, kMark), 7);
  EXPECT_EQ(Value(c3, CtxRunInfoKey), nullptr);
  // The streams are the very readers passed in: still array readers, with
  // every element.
  EXPECT_EQ(in_after.kind(), schema::ReaderKind::kArray);
  EXPECT_EQ(out_after.kind(), schema::ReaderKind::kArray);
  EXPECT_EQ(in_after.Recv().chunk, 1);
  EXPECT_EQ(out_after.Recv().chunk, output);
}

TEST(CallbacksTest, StartsRunLastHandlerFirstAndEndsAndErrorsFirstHandlerFirst) {
  auto log = std::make_shared<Log>();
  Context ctx =
      InitCallbacks(Context(), Info("node", "T", "Lambda"), {Recorder("A", log), Recorder("B", log)});
  ctx = OnStart(ctx, 1);
  // The returned contexts are dropped, so the end and the error are both reported on the context
  // the start returned.
  OnEnd(ctx, 2);
  OnError(ctx, Error::New("boom"));
  EXPECT_EQ(log->Take(),
            (std::vector<std::string>{"B start node/T", "A start node/T", "A end node/T", "B end node/T",
                                      "A error node/T boom", "B error node/T boom"}));
}

TEST(CallbacksTest, EachHandlerGetsTheContextThePreviousOneReturned) {
  static const ContextKey<std::string> kTrail;
  // Each handler appends its name to the trail it finds in the context it receives. If all of them
  // got the caller's context instead, one name would overwrite the other.
  auto appender = [](std::string name) {
    auto add = [name](const Context& ctx) {
      // The first handler to run finds no trail, so the null case counts as an empty string.
      const std::string* t = Value(ctx, kTrail);
      return WithValue(ctx, kTrail, (t ? *t : "") + name);
    };
    return NewHandlerBuilder()
        .OnStartFn([add](const Context& ctx, const RunInfoPtr&, const CallbackInput&) { return add(ctx); })
        .OnEndFn([add](const Context& ctx, const RunInfoPtr&, const CallbackOutput&) { return add(ctx); })
        .Build();
  };
  Context ctx = InitCallbacks(Context(), Info("n", "", "Lambda"), {appender("A"), appender("B")});
  ctx = OnStart(ctx, 1);
  // B runs first and finds nothing, leaving "B"; A finds "B" and leaves "BA".
  EXPECT_EQ(*Value(ctx, kTrail), "BA");
  // The component goes on with the context of its start, so its end sees
  // what the start left there.
  ctx = OnEnd(ctx, 2);
  // Ends run the other way round: A turns "BA" into "BAA", then B makes it "BAAB".
  EXPECT_EQ(*Value(ctx, kTrail), "BAAB");
}

TEST(CallbacksTest, AHandlerIsSkippedExactlyAtTheMomentsItDoesNotNeed) {
  auto log = std::make_shared<Log>();
  HandlerPtr no_end = NewHandlerBuilder()
                          .OnStartFn([log](const Context& ctx, const RunInfoPtr&, const CallbackInput&) {
                            log->Add("N start");
                            return ctx;
                          })
                          .OnErrorFn([log](const Context& ctx, const RunInfoPtr&, const Error&) {
                            log->Add("N error");
                            return ctx;
                          })
                          .Build();
  // The start-only-and-error handler comes first in the list, so it runs after A at the start and
  // before A at the error; at the end A's entry stands alone.
  Context ctx = InitCallbacks(Context(), Info("n", "", "Lambda"), {no_end, Recorder("A", log)});
  ctx = OnStart(ctx, 1);
  OnEnd(ctx, 2);
  OnError(ctx, Error::New("x"));
  EXPECT_EQ(log->Take(),
            (std::vector<std::string>{"A start n/", "N start", "A end n/", "N error", "A error n/ x"}));
}

TEST(CallbacksTest, NestedComponentsSeeTheirOwnRunInformation) {
  auto log = std::make_shared<Log>();
  // A graph names its node; the model inside keeps that name instead of
  // making its own.
  const Context graph = InitCallbacks(Context(), Info("graph", "", "Graph"), {Recorder("A", log)});
  // The handlers stay and the run information becomes "chat" with an empty type. EnsureRunInfo
  // then finds it present and leaves it, which is why the log shows "chat/" and not "/OpenAI".
  Context node = ReuseHandlers(graph, Info("chat", "", "ChatModel"));
  node = EnsureRunInfo(node, "OpenAI", components::ComponentOfChatModel);
  node = OnStart(node, 1);

  // A tool started inside the node finds the manager cleared by the node's
  // start and installs its own run information.
  Context inner = EnsureRunInfo(node, "Calc", components::ComponentOfTool);
  inner = OnStart(inner, 2);
  OnEnd(inner, 3);

  // Contexts derived for the tool leave the node's own untouched, so these events are logged under
  // "chat/" even after the tool has run.
  OnEnd(node, 4);
  OnError(node, Error::New("late"));

  // Outside any graph a model reports {"", its type, its kind}.
  Context alone = EnsureRunInfo(InitCallbacks(Context(), nullptr, {Recorder("B", log)}), "OpenAI",
                                components::ComponentOfChatModel);
  alone = OnStart(alone, 5);
  OnEnd(alone, 6);

  EXPECT_EQ(log->Take(),
            (std::vector<std::string>{"A start chat/", "A start /Calc", "A end /Calc", "A end chat/",
                                      "A error chat/ late", "B start /OpenAI", "B end /OpenAI"}));
}

// Reads a payload stream to the end on a pool task; the future gives what it
// saw.
std::shared_future<std::vector<Any>> DrainLater(schema::StreamReader<Any> sr) {
  // A promise can't be copied, so a shared pointer holds it; that keeps the task's lambda copyable
  // and the promise alive until the task has run.
  auto p = std::make_shared<std::promise<std::vector<Any>>>();
  std::shared_future<std::vector<Any>> f = p->get_future().share();
  EXPECT_FALSE(Go([p, sr]() mutable {
    std::vector<Any> got;
    for (;;) {
      auto item = sr.Recv();
      // The end of the stream and a real failure both arrive as an error here. A failure midway
      // gives a shorter list, which the comparison with the full list then catches.
      if (item.err) break;
      got.push_back(item.chunk);
    }
    sr.Close();
    p->set_value(std::move(got));
  }));
  return f;
}

TEST(CallbacksTest, StreamMomentsGiveEveryHandlerAFullCopyAndTheCallerTheRest) {
  auto log = std::make_shared<Log>();
  auto drains = std::make_shared<std::vector<std::pair<std::string, std::shared_future<std::vector<Any>>>>>();
  auto dmu = std::make_shared<std::mutex>();
  auto streamer = [&](std::string name) {
    // The log entry is written inside the callback, before the background read starts, so the log
    // shows the order of the callbacks and not the order in which the readers finish.
    auto keep = [=](std::string moment, schema::StreamReader<Any> sr) {
      log->Add(name + " " + moment);
      std::lock_guard<std::mutex> lock(*dmu);
      // Handing the copy to another task lets the callback return before the stream has been
      // produced. The lock is held just while the task is launched and recorded, not while it
      // reads.
      drains->emplace_back(name + " " + moment, DrainLater(std::move(sr)));
    };
    return NewHandlerBuilder()
        .OnStartWithStreamInputFn(
            [keep](const Context& ctx, const RunInfoPtr&, schema::StreamReader<CallbackInput> sr) {
              keep("start", std::move(sr));
              return ctx;
            })
        .OnEndWithStreamOutputFn(
            [keep](const Context& ctx, const RunInfoPtr&, schema::StreamReader<CallbackOutput> sr) {
              keep("end", std::move(sr));
              return ctx;
            })
        .Build();
  };
  Context ctx = InitCallbacks(Context(), Info("n", "", "Lambda"), {streamer("A"), streamer("B")});

  // A producer feeding a bounded pipe: the copies must not need the whole
  // stream at once.
  auto produce = [](int first, int n) {
    // With room for one item, the producer can't put all 50 in ahead of the readers, so copies are
    // made while the stream is still being filled.
    auto pipe = schema::Pipe<std::string>(1);
    EXPECT_FALSE(Go([sw = pipe.second, first, n]() mutable {
      for (int i = first; i < first + n; ++i) {
        // Stops producing once Send reports that the item was not accepted.
        if (sw.Send(std::to_string(i))) break;
      }
      // Without the close the readers would wait for a further item and never see the end.
      sw.Close();
    }));
    return std::move(pipe.first);
  };
  auto read_all = [](schema::StreamReader<std::string> sr) {
    std::vector<std::string> got;
    for (;;) {
      auto item = sr.Recv();
      if (item.err) break;
      got.push_back(item.chunk);
    }
    sr.Close();
    return got;
  };
  std::vector<std::string> want_in, want_out;
  // Input runs from 0 to 49 and output from 100 to 149, so a reader given the wrong stream can't
  // match by chance.
  for (int i = 0; i < 50; ++i) want_in.push_back(std::to_string(i));
  for (int i = 100; i < 150; ++i) want_out.push_back(std::to_string(i));

  auto [c1, in] = OnStartWithStreamInput(ctx, produce(0, 50));
  // The async policy forces a thread of its own; a deferred call would make the timed wait below
  // return at once without being ready.
  auto caller_in = std::async(std::launch::async, read_all, std::move(in));
  auto [c2, out] = OnEndWithStreamOutput(c1, produce(100, 50));
  auto caller_out = std::async(std::launch::async, read_all, std::move(out));

  // Readiness is asserted before get, which has no time limit of its own.
  ASSERT_EQ(caller_in.wait_for(kBound), std::future_status::ready);
  ASSERT_EQ(caller_out.wait_for(kBound), std::future_status::ready);
  EXPECT_EQ(caller_in.get(), want_in);
  EXPECT_EQ(caller_out.get(), want_out);
  // The two starts run last to first and the two ends first to last. The list is complete by now,
  // since the callbacks ran within the two calls above.
  EXPECT_EQ(log->Take(), (std::vector<std::string>{"B start", "A start", "A end", "B end"}));

  std::lock_guard<std::mutex> lock(*dmu);
  // Two handlers times two stream moments make four recorded readers.
  ASSERT_EQ(drains->size(), 4u);
  for (auto& [who, f] : *drains) {
    ASSERT_EQ(f.wait_for(kBound), std::future_status::ready) << who;
    // The recorded name ends with the moment, so "B start" is compared with the input and "B end"
    // with the output.
    const auto& want = who.ends_with("start") ? want_in : want_out;
    std::vector<std::string> got;
    for (const Any& a : f.get()) got.push_back(a.Get<std::string>());
    EXPECT_EQ(got, want) << who;
  }
}

TEST(CallbacksTest, ErasedStreamsAreCopiedAsStreamsOfTheirElements) {
  std::promise<std::vector<int>> seen;
  HandlerPtr h =
      NewHandlerBuilder()
          .OnEndWithStreamOutputFn([&](const Context& ctx, const RunInfoPtr&, schema::StreamReader<Any> sr) {
            std::vector<int> got;
            // This handler reads its copy to the end inside the callback. The source is an array
            // with its elements ready, so no producer has to run meanwhile.
            for (auto item = sr.Recv(); !item.err; item = sr.Recv()) got.push_back(item.chunk.Get<int>());
            sr.Close();
            seen.set_value(got);
            return ctx;
          })
          .Build();
  Context ctx = InitCallbacks(Context(), Info("n", "", "Graph"), {h});
  auto [c, out] =
      OnEndWithStreamOutput(ctx, schema::AnyStreamReader(schema::StreamReaderFromArray<int>({4, 5})));
  // The returned stream still has to unpack as int; the assertion stops the test before reading if
  // the element type was lost.
  auto typed = out.Unpack<int>();
  ASSERT_TRUE(typed);
  // The handler has already drained its copy, yet the caller still gets 4 and 5: reading one copy
  // takes nothing from the other.
  EXPECT_EQ(typed.Recv().chunk, 4);
  EXPECT_EQ(typed.Recv().chunk, 5);
  EXPECT_EQ(seen.get_future().get(), (std::vector<int>{4, 5}));
}

}  // namespace
}  // namespace ravo::callbacks
