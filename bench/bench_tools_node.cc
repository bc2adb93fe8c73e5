// The cost of one tools-node call: n calls of a trivial tool, run in
// parallel (the first on the calling thread, the rest on pool tasks) and,
// for comparison, one after the other. Reported as time per Invoke.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "ravo/framework/compose/interrupt.h"
#include "ravo/framework/compose/tool_node.h"

namespace {

using namespace ravo;

// Answers with its own arguments and does no other work, so the time measured is almost wholly
// what the node spends on running the calls.
class EchoTool : public tool::InvokableTool {
 public:
  Result<schema::ToolInfo> Info(const Context&) override {
    schema::ToolInfo info;
    info.Name = "echo";
    return info;
  }
  Result<std::string> InvokableRun(const Context&, const std::string& args,
                                   const std::vector<tool::Option>&) override {
    return args;
  }
};

// Builds one assistant message with n calls under distinct IDs; n = 2 gives call_0 with {"i":0}
// and call_1 with {"i":1}. The function name has to equal the one EchoTool::Info reports, since
// that is how a call finds its tool.
schema::MessagePtr Calls(int n) {
  auto m = std::make_shared<schema::Message>();
  m->Role = schema::Assistant;
  for (int i = 0; i < n; ++i) {
    schema::ToolCall c;
    c.ID = "call_" + std::to_string(i);
    c.Type = "function";
    c.Function.Name = "echo";
    c.Function.Arguments = R"({"i":)" + std::to_string(i) + "}";
    m->ToolCalls.push_back(std::move(c));
  }
  return m;
}

void RunToolsNode(benchmark::State& state, bool sequential) {
  const int n = static_cast<int>(state.range(0));
  compose::ToolsNodeConfig cfg;
  cfg.Tools = {std::make_shared<EchoTool>()};
  cfg.ExecuteSequentially = sequential;
  auto node = compose::NewToolNode(Context::Background(), cfg);
  if (!node.ok()) {
    state.SkipWithError(node.error().message().c_str());
    return;
  }
  const schema::MessagePtr in = Calls(n);
  // Made before the timed loop, like the message, so that each iteration pays for Invoke alone.
  const Context ctx = compose::AppendAddressSegment(Context::Background(), core::AddressSegmentNode, "ToolNode");
  for (auto _ : state) {
    auto out = (*node)->Invoke(ctx, in);
    if (!out.ok()) {
      state.SkipWithError(out.error().message().c_str());
      // SkipWithError does not leave the loop by itself, hence the return.
      return;
    }
    benchmark::DoNotOptimize(out);
  }
  // Items are tool calls, not Invokes: 1000 iterations with n = 8 count as 8000.
  state.SetItemsProcessed(state.iterations() * n);
}

void BM_ToolsNodeParallel(benchmark::State& state) { RunToolsNode(state, false); }
void BM_ToolsNodeSequential(benchmark::State& state) { RunToolsNode(state, true); }

}  // namespace

// Wall-clock time is used because CPU time of the calling thread would miss work done on pool
// threads.
BENCHMARK(BM_ToolsNodeParallel)->Arg(1)->Arg(8)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_ToolsNodeSequential)->Arg(1)->Arg(8)->Unit(benchmark::kMicrosecond)->UseRealTime();

BENCHMARK_MAIN();
