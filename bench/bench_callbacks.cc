// The cost of callbacks around one component call: a run without handlers
// (which must allocate nothing) against a run with two handlers, for a whole
// output and for a streamed one.
//
// "allocs/iter" counts the heap allocations made inside the callback calls
// (EnsureRunInfo, OnStart, OnEnd / OnEndWithStreamOutput and, with handlers,
// the handlers' own reading of their stream copies), not those of building
// the test stream.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "ravo/framework/callbacks/interface.h"
#include "ravo/framework/schema/message.h"
#include "ravo/framework/schema/stream.h"
#include "ravo/testing/alloc_counter.h"

namespace ravo::callbacks {
namespace {

constexpr int kChunks = 16;

// Two handlers that look at every moment: they touch the payload and read
// their stream copies to the end.
std::vector<HandlerPtr> TwoHandlers() {
  std::vector<HandlerPtr> hs;
  for (int i = 0; i < 2; ++i) {
    hs.push_back(NewHandlerBuilder()
                     .OnStartFn([](const Context& ctx, const RunInfoPtr& info, const CallbackInput& in) {
                       benchmark::DoNotOptimize(info.get());
                       benchmark::DoNotOptimize(in.type());
                       return ctx;
                     })
                     .OnEndFn([](const Context& ctx, const RunInfoPtr&, const CallbackOutput& out) {
                       benchmark::DoNotOptimize(out.type());
                       return ctx;
                     })
                     .OnEndWithStreamOutputFn(
                         [](const Context& ctx, const RunInfoPtr&, schema::StreamReader<CallbackOutput> sr) {
                           for (auto item = sr.Recv(); !item.err; item = sr.Recv())
                             benchmark::DoNotOptimize(item);
                           sr.Close();
                           return ctx;
                         })
                     .Build());
  }
  return hs;
}

// A call context like one inside a run: a few values of other modules, and
// the handlers when asked for.
Context ContextFor(bool handlers) {
  static const ContextKey<int> kA, kB, kC;
  Context ctx = WithValue(WithValue(WithValue(Context(), kA, 1), kB, 2), kC, 3);
  auto info = std::make_shared<RunInfo>(RunInfo{"chat", "", components::ComponentOfChatModel});
  return handlers ? InitCallbacks(ctx, info, TwoHandlers()) : ctx;
}

// EnsureRunInfo, start with the message list, end with the answer.
void BM_Invoke(benchmark::State& state) {
  const Context base = ContextFor(state.range(0) != 0);
  const std::vector<schema::MessagePtr> input{schema::SystemMessage("sys"), schema::UserMessage("hi")};
  const schema::MessagePtr answer = schema::UserMessage("answer");
  long total = 0;
  for (auto _ : state) {
    ravo::testing::alloc_count = 0;
    ravo::testing::alloc_counting = true;
    Context ctx = EnsureRunInfo(base, "Model", components::ComponentOfChatModel);
    ctx = OnStart(ctx, input);
    ctx = OnEnd(ctx, answer);
    ravo::testing::alloc_counting = false;
    total += ravo::testing::alloc_count;
    benchmark::DoNotOptimize(ctx);
  }
  state.counters["allocs/iter"] =
      benchmark::Counter(static_cast<double>(total), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_Invoke)->ArgName("handlers")->Arg(0)->Arg(2);

// A stream of kChunks messages in a Pipe(kChunks), read to the end by the
// caller. Mode 0: no callbacks at all (the baseline); 1: callbacks without
// handlers; 2: callbacks with two handlers, each reading its own copy.
void BM_Stream(benchmark::State& state) {
  const int mode = static_cast<int>(state.range(0));
  const Context base = ContextFor(mode == 2);
  const std::vector<schema::MessagePtr> input{schema::UserMessage("hi")};
  const schema::MessagePtr chunk = schema::UserMessage("c");
  long total = 0;
  for (auto _ : state) {
    auto [sr, sw] = schema::Pipe<schema::MessagePtr>(kChunks);
    for (int i = 0; i < kChunks; ++i) sw.Send(chunk);
    sw.Close();
    schema::StreamReader<schema::MessagePtr> out = std::move(sr);
    if (mode != 0) {
      ravo::testing::alloc_count = 0;
      ravo::testing::alloc_counting = true;
      Context ctx = EnsureRunInfo(base, "Model", components::ComponentOfChatModel);
      ctx = OnStart(ctx, input);
      std::tie(ctx, out) = OnEndWithStreamOutput(ctx, std::move(out));
      ravo::testing::alloc_counting = false;
      total += ravo::testing::alloc_count;
      benchmark::DoNotOptimize(ctx);
    }
    for (auto item = out.Recv(); !item.err; item = out.Recv()) benchmark::DoNotOptimize(item);
    out.Close();
  }
  state.counters["allocs/iter"] =
      benchmark::Counter(static_cast<double>(total), benchmark::Counter::kAvgIterations);
  state.SetItemsProcessed(state.iterations() * kChunks);
}
BENCHMARK(BM_Stream)->ArgName("mode")->Arg(0)->Arg(1)->Arg(2);

}  // namespace
}  // namespace ravo::callbacks
BENCHMARK_MAIN();
