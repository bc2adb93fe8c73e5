// The graph engine's per-call costs.
//
// Runnables: one trivial lambda (int -> int) called through its typed
// runnable in each paradigm, natively and derived, with no callback handlers
// and with one. "allocs/iter" counts the heap allocations of one call (the
// whole call: derived streams, packing, the result), measured with a counting
// global operator new.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "ravo/examples/adk/common/store/store.h"
#include "ravo/framework/callbacks/interface.h"
#include "ravo/framework/compose/checkpoint.h"
#include "ravo/framework/compose/graph.h"
#include "ravo/framework/compose/runnable.h"
#include "ravo/framework/schema/stream.h"
#include "ravo/testing/alloc_counter.h"

namespace {

// Counts the allocations of the benchmark loop and reports them per
// iteration.
class AllocCounter {
 public:
  explicit AllocCounter(benchmark::State& state) : state_(state) {
    ravo::testing::alloc_count = 0;
    ravo::testing::alloc_counting = true;
  }
  ~AllocCounter() {
    ravo::testing::alloc_counting = false;
    state_.counters["allocs/iter"] =
        benchmark::Counter(static_cast<double>(ravo::testing::alloc_count), benchmark::Counter::kAvgIterations);
  }

 private:
  benchmark::State& state_;
};
}  // namespace


namespace ravo::compose {
namespace {

using schema::StreamReader;

// ---- runnables ----

RunnablePtr<int, int> InvokableDoubler() {
  static const RunnablePtr<int, int> r = toGenericRunnable<int, int>(
      InvokableLambda<int, int>([](const Context&, const int& v) -> Result<int> { return 2 * v; }).executor);
  return r;
}

RunnablePtr<int, int> TransformableDoubler() {
  static const RunnablePtr<int, int> r = toGenericRunnable<int, int>(
      TransformableLambda<int, int>([](const Context&, StreamReader<int> in) -> Result<StreamReader<int>> {
        return schema::StreamReaderWithConvert(std::move(in), [](int v) { return 2 * v; });
      }).executor);
  return r;
}

// Reads a stream of one element.
int First(StreamReader<int> sr) {
  int v = sr.Recv().chunk;
  sr.Close();
  return v;
}

// A context with one handler that counts starts and ends (stream payloads
// are closed at once), or a plain one.
Context BenchContext(bool withHandler) {
  if (!withHandler) return Context::Background();
  auto h = callbacks::NewHandlerBuilder()
               .OnStartFn([](const Context& ctx, const callbacks::RunInfoPtr&,
                             const callbacks::CallbackInput&) { return ctx; })
               .OnEndFn([](const Context& ctx, const callbacks::RunInfoPtr&,
                           const callbacks::CallbackOutput&) { return ctx; })
               .Build();
  return callbacks::InitCallbacks(
      Context::Background(),
      std::make_shared<callbacks::RunInfo>(callbacks::RunInfo{"double", "", components::Component{"Lambda"}}),
      {h});
}

void BM_LambdaInvoke(benchmark::State& state) {
  auto r = InvokableDoubler();
  const Context ctx = BenchContext(state.range(0) != 0);
  AllocCounter count(state);
  for (auto _ : state) {
    Result<int> out = r->Invoke(ctx, 21);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_LambdaInvoke)->ArgName("handler")->Arg(0)->Arg(1);

// The erased call the run loop makes for a node in invoke mode.
void BM_LambdaErasedInvoke(benchmark::State& state) {
  Lambda l = InvokableLambda<int, int>([](const Context&, const int& v) -> Result<int> { return 2 * v; });
  const Context ctx = Context::Background();
  const Any in(21);
  const std::vector<Any> noOptions;
  AllocCounter count(state);
  for (auto _ : state) {
    Result<Any> out = l.executor->i(ctx, in, noOptions);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_LambdaErasedInvoke);

// Stream of an invoke-only lambda: the output becomes a one-element stream.
void BM_LambdaStream(benchmark::State& state) {
  auto r = InvokableDoubler();
  const Context ctx = BenchContext(state.range(0) != 0);
  AllocCounter count(state);
  for (auto _ : state) {
    auto out = r->Stream(ctx, 21);
    benchmark::DoNotOptimize(First(std::move(out).value()));
  }
}
BENCHMARK(BM_LambdaStream)->ArgName("handler")->Arg(0)->Arg(1);

// Transform of an invoke-only lambda: the input is joined, the output
// becomes a one-element stream.
void BM_LambdaTransformDerived(benchmark::State& state) {
  auto r = InvokableDoubler();
  const Context ctx = Context::Background();
  AllocCounter count(state);
  for (auto _ : state) {
    auto out = r->Transform(ctx, schema::StreamReaderFromArray(std::vector<int>{21}));
    benchmark::DoNotOptimize(First(std::move(out).value()));
  }
}
BENCHMARK(BM_LambdaTransformDerived);

// Transform of a transform-only lambda: streams are passed through.
void BM_LambdaTransformNative(benchmark::State& state) {
  auto r = TransformableDoubler();
  const Context ctx = Context::Background();
  AllocCounter count(state);
  for (auto _ : state) {
    auto out = r->Transform(ctx, schema::StreamReaderFromArray(std::vector<int>{21}));
    benchmark::DoNotOptimize(First(std::move(out).value()));
  }
}
BENCHMARK(BM_LambdaTransformNative);

// ---- graphs ----

// B1: a linear chain START -> n1 -> ... -> nN -> END of trivial lambdas
// (int -> int), invoked repeatedly. "ns/node" is the time of one invoke
// divided by N: the cost of one node step of the run loop.
RunnablePtr<int, int> Chain(int n, std::vector<GraphCompileOption> opts = {}) {
  auto g = NewGraph<int, int>();
  Lambda inc = InvokableLambda<int, int>([](const Context&, const int& v) -> Result<int> { return v + 1; });
  std::string prev = START;
  for (int i = 0; i < n; ++i) {
    std::string key = "n" + std::to_string(i);
    (void)g->AddLambdaNode(key, inc);
    (void)g->AddEdge(prev, key);
    prev = key;
  }
  (void)g->AddEdge(prev, END);
  auto r = g->Compile(Context::Background(), std::move(opts));
  if (!r.ok()) std::abort();
  return r.value();
}


void BM_GraphChainInvoke(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  auto r = Chain(n);
  const Context ctx = Context::Background();
  AllocCounter count(state);
  for (auto _ : state) {
    Result<int> out = r->Invoke(ctx, 0);
    if (!out.ok() || out.value() != n) state.SkipWithError("wrong result");
    benchmark::DoNotOptimize(out);
  }
  state.counters["nodes"] = n;
  state.counters["node_steps/s"] =
      benchmark::Counter(static_cast<double>(n), benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_GraphChainInvoke)->ArgName("n")->Arg(10)->Arg(50);

// B1 with a checkpoint store set and a checkpoint ID that is not stored: every
// invoke looks the ID up and then runs fresh, never interrupting.
void BM_GraphChainInvokeWithStore(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  auto r = Chain(n, {WithCheckPointStore(examples::store::NewInMemoryStore())});
  const Context ctx = Context::Background();
  const std::vector<Option> opts = {WithCheckPointID("absent")};
  AllocCounter count(state);
  for (auto _ : state) {
    Result<int> out = r->Invoke(ctx, 0, opts);
    if (!out.ok() || out.value() != n) state.SkipWithError("wrong result");
    benchmark::DoNotOptimize(out);
  }
  state.counters["node_steps/s"] =
      benchmark::Counter(static_cast<double>(n), benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_GraphChainInvokeWithStore)->ArgName("n")->Arg(10)->Arg(50);

// START -> a -> b -> c -> END stopping before b: one iteration is the run
// that interrupts (and writes its record) plus the run that resumes from it.
void BM_GraphInterruptResume(benchmark::State& state) {
  auto r = Chain(3, {WithCheckPointStore(examples::store::NewInMemoryStore()), WithInterruptBeforeNodes({"n1"})});
  const Context ctx = Context::Background();
  // The record stays in the store after a resumed run ends, so the first
  // run of each iteration is forced to start fresh.
  const std::vector<Option> fresh = {WithCheckPointID("run"), WithForceNewRun()};
  const std::vector<Option> opts = {WithCheckPointID("run")};
  AllocCounter count(state);
  for (auto _ : state) {
    Result<int> stopped = r->Invoke(ctx, 0, fresh);
    if (stopped.ok()) state.SkipWithError("did not interrupt");
    Result<int> out = r->Invoke(ctx, 0, opts);
    if (!out.ok() || out.value() != 3) state.SkipWithError("wrong result");
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_GraphInterruptResume)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace ravo::compose

BENCHMARK_MAIN();
