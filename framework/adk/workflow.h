// Workflow agents: agents made of other agents, with no model of their own.
//
//   sequential  runs its sub-agents one after the other; each later one sees
//               the earlier ones' events as history;
//   loop        runs them in turn, over and over, until `MaxIterations`
//               rounds are done (0: no limit), a sub-agent exits, or one
//               asks to break the loop (`BreakLoopAction`);
//   parallel    runs them all at once; siblings do not see each other.
//
//   auto steps = NewSequentialAgent(ctx, {"plan_then_do", "plans, then acts", {planner, doer}});
//   auto runner = NewRunner(ctx, {*steps, false, store});
//
// Every sub-agent runs inside its own flow wrapper, which stamps and records
// its events; the workflow forwards them as they come and decides when to
// stop. An interrupt of a sub-agent becomes the workflow's own composite
// interrupt, carrying a `WorkflowInterruptInfo` as its data and the position
// to continue from as its saved state; `Resume` continues from there (a
// sequential or loop workflow does not run the sub-agents before the
// interrupted one again, a parallel one resumes only the interrupted ones).
//
// Thread-safety: a workflow agent is immutable once built and may run many
// times at once; each run works in its own tasks (one per sub-agent in
// parallel mode, forwarding to one generator).
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ravo/framework/adk/flow.h"
#include "ravo/framework/adk/interface.h"

namespace ravo::adk {

// The data of a workflow's interrupt.
struct WorkflowInterruptInfo {
  std::shared_ptr<AgentInput> OrigInput;  // the run's root input
  int SequentialInterruptIndex = 0;       // the interrupted sub-agent (sequential and loop)
  std::shared_ptr<adk::InterruptInfo> SequentialInterruptInfo;
  int LoopIterations = 0;  // the loop iteration at the interrupt (loop)
  // Sub-agent index to its interrupt (parallel).
  std::map<int, std::shared_ptr<adk::InterruptInfo>> ParallelInterruptInfo;
};
RAVO_DESCRIBE(WorkflowInterruptInfo, RAVO_FIELD(OrigInput), RAVO_FIELD(SequentialInterruptIndex),
              RAVO_FIELD(SequentialInterruptInfo), RAVO_FIELD(LoopIterations), RAVO_FIELD(ParallelInterruptInfo))

// The positions saved with a workflow's interrupt.
struct sequentialWorkflowState {
  int InterruptIndex = 0;
};
RAVO_DESCRIBE(sequentialWorkflowState, RAVO_FIELD(InterruptIndex))

struct loopWorkflowState {
  int LoopIterations = 0;
  int SubAgentIndex = 0;
};
RAVO_DESCRIBE(loopWorkflowState, RAVO_FIELD(LoopIterations), RAVO_FIELD(SubAgentIndex))

struct parallelWorkflowState {};
inline void RavoDescribe(RecordBuilder<parallelWorkflowState>&) {}

enum workflowAgentMode : int {
  workflowAgentModeUnknown = 0,
  workflowAgentModeSequential = 1,
  workflowAgentModeLoop = 2,
  workflowAgentModeParallel = 3,
};

class workflowAgent final : public workflowAgentBase, public std::enable_shared_from_this<workflowAgent> {
 public:
  workflowAgent(std::string name, std::string description, workflowAgentMode mode, int maxIterations = 0)
      : name_(std::move(name)), description_(std::move(description)), mode_(mode), maxIterations_(maxIterations) {}

  std::string Description(const Context&) override { return description_; }
  std::string Name(const Context&) override { return name_; }
  // Runs the mode's procedure from the start; `input` is not used (each
  // sub-agent builds its own input from the run's history).
  AgentEventIterator Run(const Context& ctx, const std::shared_ptr<AgentInput>& input,
                         const std::vector<AgentRunOption>& options) override;
  // Continues from the position in `info->InterruptState` (one of the three
  // saved states), with `info->InterruptInfo->Data` holding the
  // WorkflowInterruptInfo of the interrupt.
  AgentEventIterator Resume(const Context& ctx, const std::shared_ptr<ResumeInfo>& info,
                            const std::vector<AgentRunOption>& options) override;

  const std::string& name() const { return name_; }
  workflowAgentMode mode() const { return mode_; }
  int maxIterations() const { return maxIterations_; }
  const std::vector<flowAgentPtr>& subAgents() const { return subAgents_; }

  // Filled once by the constructors, before the agent is shared.
  std::vector<flowAgentPtr> subAgents_;

 private:
  std::string name_, description_;
  workflowAgentMode mode_;
  int maxIterations_;
};

struct SequentialAgentConfig {
  std::string Name;
  std::string Description;
  std::vector<AgentPtr> SubAgents;
};

struct LoopAgentConfig {
  std::string Name;
  std::string Description;
  std::vector<AgentPtr> SubAgents;
  int MaxIterations = 0;  // 0: no limit
};

struct ParallelAgentConfig {
  std::string Name;
  std::string Description;
  std::vector<AgentPtr> SubAgents;
};

// The workflow agents, ready to run (each is the flow wrapper of its
// workflow, with the sub-agents attached). Fails when a sub-agent refuses to
// become one.
Result<AgentPtr> NewSequentialAgent(const Context& ctx, SequentialAgentConfig config);
Result<AgentPtr> NewLoopAgent(const Context& ctx, LoopAgentConfig config);
Result<AgentPtr> NewParallelAgent(const Context& ctx, ParallelAgentConfig config);

// A workflow agent of any mode (an unknown mode fails each run with
// "unsupported workflow agent mode: %d").
Result<AgentPtr> newWorkflowAgent(const Context& ctx, std::string name, std::string description,
                                  std::vector<AgentPtr> subAgents, workflowAgentMode mode, int maxIterations);

// Registers the workflow records with the checkpoint registry; runs once.
void RegisterWorkflowTypes();

// Registered for checkpoints in every program that includes this header.
RAVO_REGISTER_ON_INCLUDE(RegisterWorkflowTypes)

}  // namespace ravo::adk
