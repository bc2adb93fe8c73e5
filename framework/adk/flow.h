// The flow agent: what makes a plain agent part of a multi-agent run.
//
// Every agent the runner drives is wrapped in a `flowAgent`. The wrapper
// extends the run path and the call context's address for the agent, builds
// the agent's input from the run's whole history (other agents' messages are
// rewritten into "For context:" notes), stamps every event with the agent's
// name and run path, records events in the session (interrupt events are
// never recorded), and, when the agent ends with a transfer action, runs the
// destination (a sub-agent or the parent) in the same run. On resume it
// walks down the agent tree to the agent that was interrupted.
//
// Agent trees are built with `SetSubAgents`:
//
//   auto root = SetSubAgents(ctx, router, {billing, support});
//   auto runner = NewRunner(ctx, {*root, false, store});
//
// Workflow agents derive from `workflowAgentBase`: they stamp and record
// their own events, so the wrapper returns their iterators unwrapped.
//
// Thread-safety: a wrapper is made fresh (or deep-copied) for every runner
// call; its event loop runs in the reader's `Next()`, one event per step (a
// task takes over if the reader drops the iterator early), and is the only
// writer of its generator.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ravo/framework/adk/interface.h"
#include "ravo/framework/adk/runctx.h"
#include "ravo/framework/internal/core/checkpoint_store.h"

namespace ravo::adk {

// The name of the tool a model calls to hand the conversation to another
// agent, and its argument's JSON name.
inline constexpr const char* TransferToAgentToolName = "transfer_to_agent";

struct HistoryEntry {
  bool IsUserInput = false;  // part of the run's root input
  std::string AgentName;     // the agent whose event carried the message; empty for user input
  MessagePtr Message;
};
using HistoryEntryPtr = std::shared_ptr<HistoryEntry>;

// Turns the run's history into the messages an agent receives as input.
using HistoryRewriter =
    std::function<Result<std::vector<MessagePtr>>(const Context& ctx, const std::vector<HistoryEntryPtr>& entries)>;

// Agents that stamp and record their own events (the workflow agents).
class workflowAgentBase : public virtual ResumableAgent {};

class flowAgent;
using flowAgentPtr = std::shared_ptr<flowAgent>;

// Changes a flow agent; applied in order when an agent is wrapped.
using AgentOption = std::function<void(flowAgent*)>;

class flowAgent final : public ResumableAgent, public std::enable_shared_from_this<flowAgent> {
 public:
  explicit flowAgent(AgentPtr agent) : agent_(std::move(agent)) {}

  std::string Description(const Context& ctx) override { return agent_->Description(ctx); }
  std::string Name(const Context& ctx) override { return agent_->Name(ctx); }
  AgentEventIterator Run(const Context& ctx, const std::shared_ptr<AgentInput>& input,
                         const std::vector<AgentRunOption>& options) override;
  AgentEventIterator Resume(const Context& ctx, const std::shared_ptr<ResumeInfo>& info,
                            const std::vector<AgentRunOption>& options) override;

  // The first sub-agent named `name`, else the parent when it has that name.
  flowAgentPtr getAgent(const Context& ctx, const std::string& name) const;

  // A new wrapper with the same agent, parent, flag, rewriter and store, and
  // deep copies of the sub-agents (which keep pointing at the parent their
  // source pointed at).
  flowAgentPtr deepCopy() const;

  const AgentPtr& agent() const { return agent_; }
  const std::vector<flowAgentPtr>& subAgents() const { return subAgents_; }
  flowAgentPtr parentAgent() const { return parentAgent_.lock(); }
  bool disallowTransferToParent() const { return disallowTransferToParent_; }

  // The fields the agent options fill.
  std::vector<flowAgentPtr> subAgents_;
  std::weak_ptr<flowAgent> parentAgent_;
  bool disallowTransferToParent_ = false;
  HistoryRewriter historyRewriter_;
  std::shared_ptr<core::CheckPointStore> checkPointStore_;

 private:
  Result<std::shared_ptr<AgentInput>> genAgentInput(const Context& ctx, const runContextPtr& rc,
                                                    bool skipTransferMessages) const;
  // The event loop: forwards, stamps and records the agent's events, then
  // follows a transfer.
  AgentEventIterator startLoop(const Context& ctx, runContextPtr rc, AgentEventIterator iter,
                               std::vector<AgentRunOption> options);

  AgentPtr agent_;
};

// The wrapper of `agent`: a deep copy when it already is one, else a new
// wrapper without sub-agents or parent; then the options in order, and the
// default history rewriter when none is set.
flowAgentPtr toFlowAgent(const Context& ctx, const AgentPtr& agent, const std::vector<AgentOption>& options = {});

// Makes `subAgents` the sub-agents of `agent` (telling agents that implement
// OnSubAgents, which may refuse) and returns the wrapper to run.
Result<AgentPtr> SetSubAgents(const Context& ctx, const AgentPtr& agent, const std::vector<AgentPtr>& subAgents);

// Agent options.
AgentOption WithHistoryRewriter(HistoryRewriter h);
AgentOption WithDisallowTransferToParent();

// The options meant for `agentName` (those without names, or naming it).
std::vector<AgentRunOption> filterOptions(const std::string& agentName, const std::vector<AgentRunOption>& options);

// Whether every step of `eventRunPath` equals the step at the same place of
// `runPath` (an empty event path belongs to every run path).
bool belongToRunPath(const std::vector<RunStep>& eventRunPath, const std::vector<RunStep>& runPath);

// The rewriter that keeps user input and the agent's own messages and turns
// other agents' messages into "For context:" user messages.
HistoryRewriter buildDefaultHistoryRewriter(const std::string& agentName);

// The instruction that tells a model which agents it may transfer to.
std::string genTransferToAgentInstruction(const Context& ctx, const std::vector<AgentPtr>& agents);

}  // namespace ravo::adk
