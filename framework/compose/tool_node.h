// The tools node: runs the tool calls of an assistant message.
//
// `Invoke` takes one assistant message whose `ToolCalls` name the calls the
// model asked for, runs the matching tools and returns one tool message per
// call, in call order. `Stream` does the same with streamed results: a stream
// of message lists of length n in which each chunk fills exactly one
// position; joining the chunks position by position (`ConcatMessageArray`)
// gives what `Invoke` returns.
//
//   auto node = compose::NewToolNode(ctx, {.Tools = {weather, booking}});
//   auto msgs = (*node)->Invoke(ctx, assistantMsg, {compose::WithToolOption(opt)});
//
// Calls run concurrently by default: the first on the calling thread, every
// other on its own pool task; `ExecuteSequentially` runs them one after the
// other on the calling thread. Each call runs in a context of its own with
//   - the callback run information {tool name, implementation type, "Tool"};
//     a tool that does not run its own callbacks gets the generic start, end
//     and error callbacks around each call (the unknown-tool handler never);
//   - its call ID (`GetToolCallID`);
//   - its address: the caller's address plus ("tool", tool name, call ID).
// A panic inside a call is caught where the call runs and becomes that
// call's error (the panic error record).
//
// Interrupts: calls that return an interrupt (a signal, or the older
// InterruptAndRerun) do not fail the node. The node collects them into one
// composite interrupt at its own address, with the extra record
// `ToolsInterruptAndRerunExtra` as info and `ToolsInterruptAndRerunState`
// (the input message and the results of the calls that finished) as state.
// When resumed (the run enters the node at the same address), the node takes
// its input back from that state, returns the stored results without running
// those calls again, and runs only the others, each of which finds its own
// state and resume data at its own address. Any other call failure ends the
// node with an error, discarding the other results.
//
// Thread-safety: a ToolsNode is immutable after construction and may serve
// concurrent runs; tools must tolerate concurrent calls.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ravo/framework/components/component.h"
#include "ravo/framework/components/tool/interface.h"
#include "ravo/framework/components/tool/option.h"
#include "ravo/framework/compose/tools_node_option.h"
#include "ravo/framework/schema/message.h"
#include "ravo/framework/schema/stream.h"
#include "ravo/platform/any.h"
#include "ravo/platform/context.h"
#include "ravo/platform/error.h"
#include "ravo/platform/types.h"

namespace ravo::compose {

// Answers a call whose tool name is not among the node's tools: (ctx, name,
// arguments) -> result text.
using UnknownToolsHandlerFunc =
    std::function<Result<std::string>(const Context& ctx, const std::string& name, const std::string& input)>;
// Rewrites a call's arguments before the call: (ctx, name, arguments) -> new
// arguments.
using ToolArgumentsHandlerFunc =
    std::function<Result<std::string>(const Context& ctx, const std::string& name, const std::string& arguments)>;

struct ToolsNodeConfig {
  std::vector<std::shared_ptr<tool::BaseTool>> Tools = {};
  // Optional; without it a call to an unknown tool fails the node.
  UnknownToolsHandlerFunc UnknownToolsHandler = nullptr;
  // Run the calls one after the other, in call order, on the calling thread.
  bool ExecuteSequentially = false;
  // Optional.
  ToolArgumentsHandlerFunc ToolArgumentsHandler = nullptr;
};

// The per-call record the node's options change.
struct ToolsNodeOptions {
  // Passed to every tool call.
  std::vector<tool::Option> ToolOptions;
  // When present, replaces the node's tools for this call.
  std::optional<std::vector<std::shared_ptr<tool::BaseTool>>> ToolList;
};

// Appends tool options passed to every tool of the call.
ToolsNodeOption WithToolOption(std::vector<tool::Option> opts);
template <typename... Opts>
  requires(std::is_convertible_v<Opts, tool::Option> && ...)
ToolsNodeOption WithToolOption(Opts&&... opts) {
  return WithToolOption(std::vector<tool::Option>{tool::Option(std::forward<Opts>(opts))...});
}

// Replaces the node's tools for one call.
ToolsNodeOption WithToolList(std::vector<std::shared_ptr<tool::BaseTool>> tools);

// What users see of an interrupted tools node (the composite signal's info).
struct ToolsInterruptAndRerunExtra {
  std::vector<schema::ToolCall> ToolCalls;              // the input message's calls
  std::map<std::string, std::string> ExecutedTools;     // call ID -> result
  std::vector<std::string> RerunTools;                  // IDs of the calls that interrupted
  std::map<std::string, Any> RerunExtraMap;             // call ID -> that call's interrupt info
};
RAVO_DESCRIBE(ToolsInterruptAndRerunExtra, RAVO_FIELD(ToolCalls), RAVO_FIELD(ExecutedTools),
              RAVO_FIELD(RerunTools), RAVO_FIELD(RerunExtraMap))

// The node's own interrupt state (the composite signal's state, held as a
// std::shared_ptr). `RerunTools` is kept for inspection; resume does not
// read it.
struct ToolsInterruptAndRerunState {
  schema::MessagePtr Input;
  std::map<std::string, std::string> ExecutedTools;  // call ID -> result
  std::vector<std::string> RerunTools;
};
RAVO_DESCRIBE(ToolsInterruptAndRerunState, RAVO_FIELD(Input), RAVO_FIELD(ExecutedTools), RAVO_FIELD(RerunTools))

// Registers the two records above for checkpoints
// ("_ravo_compose_tools_interrupt_and_rerun_state" and
// "_ravo_compose_tools_interrupt_and_rerun_extra"). Runs once; also runs
// before main in any program that links the tools node.
void RegisterToolsNodeTypes();

namespace tool_node_internal {
struct ToolsTuple;
}  // namespace tool_node_internal

class ToolsNode : public components::Typer {
 public:
  Result<std::vector<schema::MessagePtr>> Invoke(const Context& ctx, const schema::MessagePtr& input,
                                                 const std::vector<ToolsNodeOption>& opts = {}) const;
  Result<schema::StreamReader<std::vector<schema::MessagePtr>>> Stream(
      const Context& ctx, const schema::MessagePtr& input, const std::vector<ToolsNodeOption>& opts = {}) const;

  // The node has no implementation name of its own.
  std::string GetType() const override { return ""; }

 private:
  friend Result<std::shared_ptr<ToolsNode>> NewToolNode(const Context& ctx, const ToolsNodeConfig& config);
  ToolsNode() = default;

  std::shared_ptr<const tool_node_internal::ToolsTuple> tuple_;
  UnknownToolsHandlerFunc unknownToolHandler_;
  bool executeSequentially_ = false;
  ToolArgumentsHandlerFunc toolArgumentsHandler_;
};

// Builds the tool table: fails with "(NewToolNode) failed to get tool info at
// idx= %d: %w" or "tool %s is not invokable or streamable". A later tool with
// the name of an earlier one replaces it.
Result<std::shared_ptr<ToolsNode>> NewToolNode(const Context& ctx, const ToolsNodeConfig& config);

// The ID of the tool call `ctx` belongs to; "" outside a tool call.
std::string GetToolCallID(const Context& ctx);

// Registered for checkpoints in every program that includes this header.
RAVO_REGISTER_ON_INCLUDE(RegisterToolsNodeTypes)

}  // namespace ravo::compose
