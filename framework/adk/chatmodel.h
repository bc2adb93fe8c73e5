// The chat-model agent: an LLM with an instruction and optional tools.
//
// Without tools the agent calls its model once per run and reports the
// answer as one assistant event. With tools (configured ones, the transfer
// tool when the agent has sub-agents or may transfer to its parent, and the
// exit tool) it runs a ReAct graph: model, tools, model, ... until the model
// answers without tool calls, a return-directly tool has run or the
// iteration budget is spent. Every model answer and every tool result is
// reported as an event as it happens.
//
//   auto agent = adk::NewChatModelAgent(ctx, {
//       .Name = "TicketBooker",
//       .Description = "books tickets",
//       .Instruction = "You book tickets for {user}.",
//       .Model = model,
//       .ToolsConfig = {{.Tools = {bookTicket}}},
//   });
//   auto runner = adk::NewRunner(ctx, {*agent, false, store});
//
// When a tool inside the graph interrupts, the agent sends one event whose
// action's `Interrupted->Data` is a `ChatModelAgentInterruptInfo` holding the
// graph's checkpoint bytes; the runner saves them and `Resume` continues the
// graph from them.
//
// Lifecycle: the agent accepts its place in an agent tree (the OnSubAgents
// notifications) until its first Run or Resume; then it builds its run
// function once, from the configuration at that moment, and is frozen.
//
// Thread-safe: runs may start concurrently; every run has its own graph run,
// listener and checkpoint slot.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ravo/framework/adk/interface.h"
#include "ravo/framework/components/model/interface.h"
#include "ravo/framework/components/model/option.h"
#include "ravo/framework/components/tool/interface.h"
#include "ravo/framework/components/tool/option.h"
#include "ravo/framework/compose/interrupt.h"
#include "ravo/framework/compose/option.h"
#include "ravo/framework/compose/tool_node.h"
#include "ravo/platform/any.h"
#include "ravo/platform/context.h"
#include "ravo/platform/error.h"

namespace ravo::compose {
struct InterruptInfo;
}  // namespace ravo::compose

namespace ravo::adk {

// The tools of the agent and which of them end the run once they have run.
struct ToolsConfig : compose::ToolsNodeConfig {
  std::map<std::string, bool> ReturnDirectly = {};
};

// Builds the model's input from the instruction and the agent's input.
using GenModelInput = std::function<Result<std::vector<MessagePtr>>(const Context& ctx, const std::string& instruction,
                                                                    const std::shared_ptr<AgentInput>& input)>;

struct ChatModelAgentConfig {
  std::string Name = {};         // required
  std::string Description = {};  // required
  std::string Instruction = {};  // the system prompt; may hold {placeholders} filled from session values
  std::shared_ptr<model::ToolCallingChatModel> Model = {};  // required
  adk::ToolsConfig ToolsConfig = {};
  adk::GenModelInput GenModelInput = {};  // optional; defaults to defaultGenModelInput
  std::shared_ptr<tool::BaseTool> Exit = {};  // optional: a tool that ends the run
  std::string OutputKey = {};  // optional: session key that receives the final answer's text
  int MaxIterations = 0;  // model-call budget of a run with tools; 0 or less means 20
};

// The `Data` of the agent's interrupt action.
struct ChatModelAgentInterruptInfo {
  std::shared_ptr<compose::InterruptInfo> Info;  // the graph's interrupt information
  std::string Data;                              // the graph's checkpoint bytes
};
void RavoDescribe(RecordBuilder<ChatModelAgentInterruptInfo>& b);

// Rewrites the conversation kept in the graph before it continues.
using HistoryModifier =
    std::function<std::vector<MessagePtr>(const Context& ctx, const std::vector<MessagePtr>& messages)>;

// Resume data a resumer may address to the agent itself.
struct ChatModelAgentResumeData {
  adk::HistoryModifier HistoryModifier;
};

// ---- per-run options of the agent ----

// Options passed to the model on every call of the run (runs with tools).
AgentRunOption WithChatModelOptions(std::vector<model::Option> opts);
// Options passed to every tool call of the run.
AgentRunOption WithToolOptions(std::vector<tool::Option> opts);
// Agent options for agents that run as tools, by tool name.
AgentRunOption WithAgentToolRunOptions(std::map<std::string, std::vector<AgentRunOption>> opts);
// Rewrites the conversation kept in the graph state before the graph runs on.
AgentRunOption WithHistoryModifier(adk::HistoryModifier f);

// The tool option that carries agent options for the agent-as-tool `toolName`;
// read with `getAgentToolOptions`.
tool::Option withAgentToolOptions(std::string toolName, std::vector<AgentRunOption> opts);
// The agent options carried for `toolName` by `opts`.
std::vector<AgentRunOption> getAgentToolOptions(const std::string& toolName, const std::vector<tool::Option>& opts);

// ---- the agent ----

class mockStore;

class ChatModelAgent final : public ResumableAgent, public OnSubAgents {
 public:
  explicit ChatModelAgent(const ChatModelAgentConfig& config);

  std::string Description(const Context& ctx) override;
  std::string Name(const Context& ctx) override;
  AgentEventIterator Run(const Context& ctx, const std::shared_ptr<AgentInput>& input,
                         const std::vector<AgentRunOption>& options) override;
  AgentEventIterator Resume(const Context& ctx, const std::shared_ptr<ResumeInfo>& info,
                            const std::vector<AgentRunOption>& options) override;

  Error OnSetSubAgents(const Context& ctx, const std::vector<AgentPtr>& subAgents) override;
  Error OnSetAsSubAgent(const Context& ctx, const AgentPtr& parent) override;
  Error OnDisallowTransferToParent(const Context& ctx) override;

  // What one run does: produce the run's events on `gen` (the caller closes
  // it) with the graph options `opts` and the run's checkpoint slot `store`.
  using runFunc = std::function<void(const Context& ctx, const std::shared_ptr<AgentInput>& input,
                                     const AgentEventGenerator& gen, const std::shared_ptr<mockStore>& store,
                                     const std::vector<compose::Option>& opts)>;

 private:
  // What every run does, built once on the first run (which freezes the
  // configuration) and shared with the runs in flight.
  std::shared_ptr<const runFunc> buildRunFunc(const Context& ctx);
  runFunc makeRunFunc(const Context& ctx);
  AgentEventIterator startRun(const Context& ctx, std::shared_ptr<AgentInput> input, std::shared_ptr<mockStore> store,
                              std::vector<compose::Option> opts);

  std::string name_;
  std::string description_;
  std::string instruction_;
  std::shared_ptr<model::ToolCallingChatModel> model_;
  adk::ToolsConfig toolsConfig_;
  adk::GenModelInput genModelInput_;
  std::string outputKey_;
  int maxIterations_ = 0;

  std::mutex configMu_;  // guards the three fields set by the notifications
  std::vector<AgentPtr> subAgents_;
  // The parent owns this agent (through its sub-agents), so the way back is
  // weak: a strong one would keep the whole tree alive forever.
  std::weak_ptr<Agent> parentAgent_;
  bool hasParent_ = false;
  bool disallowTransferToParent_ = false;

  std::shared_ptr<tool::BaseTool> exit_;

  std::once_flag once_;
  std::shared_ptr<const runFunc> run_;
  std::atomic<uint32_t> frozen_{0};
};

// Checks the required fields ("agent 'Name' is required", then Description,
// then Model) and copies the configuration; nothing is built yet.
Result<std::shared_ptr<ChatModelAgent>> NewChatModelAgent(const Context& ctx, const ChatModelAgentConfig& config);

// The instruction as a system message (filled with the session's values
// when there are any) followed by the input's messages; only the input's
// messages when the instruction is empty.
Result<std::vector<MessagePtr>> defaultGenModelInput(const Context& ctx, const std::string& instruction,
                                                     const std::shared_ptr<AgentInput>& input);

// Registers ChatModelAgentInterruptInfo for checkpoints. Runs once; also
// before main in any program that links the kit.
void RegisterChatModelAgentTypes();

// Registered for checkpoints in every program that includes this header.
RAVO_REGISTER_ON_INCLUDE(RegisterChatModelAgentTypes)

}  // namespace ravo::adk
