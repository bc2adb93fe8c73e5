/*
 * Runs a list of sub-agents in sequence, in rounds or all at once, and merges their events into
 * one stream. `Run` and `Resume` pack their arguments into a `procedure`, and `startProcedure`
 * executes it in a producer task that feeds the returned iterator. A fresh run picks the mode's
 * function by `mode()`, a resume by the type of the saved state. Sequential and loop modes share
 * `runTurn`, which decides after each sub-agent whether to go on; parallel mode gathers the
 * interrupts of its branches under a lock and reports them together once all have ended.
 */
#include "ravo/framework/adk/workflow.h"

#include <mutex>
#include <set>
#include <utility>

#include "ravo/framework/adk/interrupt.h"
#include "ravo/framework/adk/producer.h"
#include "ravo/framework/adk/runctx.h"
#include "ravo/framework/schema/register.h"
#include "ravo/platform/format.h"
#include "ravo/platform/task.h"

namespace ravo::adk {

namespace {

// How a sub-agent's turn ended for the workflow.
enum class turnEnd { next, stop };

// What one run needs, held by value because the producer task can outlive the call that started
// it. `self` keeps the agent, and so its sub-agent list, alive until the task is done.
struct procedure {
  std::shared_ptr<const workflowAgent> self;
  Context ctx;
  // Empty when `Run` and `Resume` build the record; `startProcedure` sets it before the body runs.
  AgentEventGenerator gen;
  std::vector<AgentRunOption> options;
  std::shared_ptr<ResumeInfo> info;  // set when resuming
};

// Null when the context carries no run context.
std::shared_ptr<AgentInput> rootInput(const Context& ctx) {
  auto rc = getRunCtx(ctx);
  return rc ? rc->RootInput : nullptr;
}

// The WorkflowInterruptInfo that a resume carries, or null.
std::shared_ptr<WorkflowInterruptInfo> savedInterruptInfo(const std::shared_ptr<ResumeInfo>& info) {
  if (!info || !info->InterruptInfo) return nullptr;
  const Any& data = info->InterruptInfo->Data;
  // The workflow stores its record by pointer, but a record held by value is accepted too and
  // copied into a new shared one, so callers deal with one form.
  if (auto* p = data.As<std::shared_ptr<WorkflowInterruptInfo>>()) return *p;
  if (auto* v = data.As<WorkflowInterruptInfo>()) return std::make_shared<WorkflowInterruptInfo>(*v);
  return nullptr;
}

// Builds a new record instead of passing on the workflow's own, whose `InterruptState` is the
// workflow's position and not the sub-agent's. `interrupted` may be null, as in a parallel resume
// that finds no entry for the branch.
std::shared_ptr<ResumeInfo> subAgentResumeInfo(const std::shared_ptr<ResumeInfo>& info,
                                               std::shared_ptr<adk::InterruptInfo> interrupted) {
  auto ri = std::make_shared<ResumeInfo>();
  ri->EnableStreaming = info && info->EnableStreaming;
  ri->InterruptInfo = std::move(interrupted);
  return ri;
}

// A saved state of type T held by value or by reference.
template <typename T>
const T* stateAs(const Any& state) {
  // The result points into `state` and is valid only as long as `state` is. A stored null pointer
  // gives null, the same as a type that does not match.
  if (const T* v = state.As<T>()) return v;
  if (auto* p = state.As<std::shared_ptr<T>>()) return p->get();
  return nullptr;
}

// For the sequential and loop modes, which cannot resume without the saved record; the parallel
// mode carries on without it.
Error missingInterruptInfo(const std::string& name) {
  return Errorf("failed to resume workflow agent '%s': the resume information holds no workflow interrupt info",
                name);
}

// Forwards a sub-agent's events. An event with an action is held back until
// the next one arrives, so that the last event's action can be examined
// before it is forwarded; that last event is returned (null when the last
// event had no action). With `stopOnError` the first error event is
// forwarded (a held event is dropped then) and `errored` is set.
struct forwarded {
  AgentEventPtr last;
  bool errored = false;
};

// For example, with events m1, x (action), m2, y (action): m1 is sent, x is held, m2's arrival
// sends x and then m2, and y is returned unsent. Had m2 been the last, the result would be null
// and x's action would have no effect on the workflow.
forwarded forwardHoldingAction(const AgentEventIterator& iter, const AgentEventGenerator& gen, bool stopOnError) {
  AgentEventPtr held;
  for (;;) {
    auto [e, ok] = iter.Next();
    if (!ok) break;
    if (!e) continue;
    // Returning here leaves the rest of the sub-agent's events unread. Without `stopOnError` an
    // error event is treated like any other.
    if (stopOnError && e->Err) {
      gen.Send(std::move(e));
      return {nullptr, true};
    }
    // The held event goes out before the current one to keep the order. Clearing it makes a null
    // result mean that the last event had no action.
    if (held) gen.Send(std::move(held));
    held = nullptr;
    if (e->Action) {
      held = std::move(e);
    } else {
      gen.Send(std::move(e));
    }
  }
  return {std::move(held), false};
}

// The workflow's own interrupt event for a sub-agent's interrupt in
// sequential or loop mode.
AgentEventPtr sequenceInterrupt(const procedure& p, const AgentEventPtr& last, const char* info, Any state,
                                int index, int iterations) {
  // The sub-agent's signal becomes the child of the workflow's interrupt, while `state` records
  // where the workflow has to continue.
  AgentEventPtr e = CompositeInterrupt(p.ctx, Any(std::string(info)), std::move(state),
                                       {last->Action->internalInterrupted});
  if (!e->Action) return e;
  auto data = std::make_shared<WorkflowInterruptInfo>();
  data->OrigInput = rootInput(p.ctx);
  data->SequentialInterruptIndex = index;
  // Kept so that a resume can hand the sub-agent its own interrupt info back.
  data->SequentialInterruptInfo = last->Action->Interrupted;
  data->LoopIterations = iterations;
  // This is the record that `savedInterruptInfo` looks for on resume.
  e->Action->Interrupted->Data = Any(std::move(data));
  // The event carries the name and path of the sub-agent, not of the workflow. With nested
  // workflows the innermost name is passed up through each level.
  e->AgentName = last->AgentName;
  e->RunPath = last->RunPath;
  return e;
}

// One turn of sub-agent `index` in sequential or loop mode: run it (or
// resume it with `resumeWith`), forward its events, and act on its last
// action. `iteration` is negative in sequential mode.
turnEnd runTurn(const procedure& p, const Context& cur, size_t index, int iteration,
                const std::shared_ptr<adk::InterruptInfo>* resumeWith) {
  const flowAgentPtr& sub = p.self->subAgents()[index];
  bool loop = iteration >= 0;
  // The test is on the outer pointer: null means a fresh run, while a pointer to an empty
  // `shared_ptr` still means a resume.
  AgentEventIterator iter = resumeWith ? sub->Resume(cur, subAgentResumeInfo(p.info, *resumeWith), p.options)
                                       : sub->Run(cur, nullptr, p.options);
  // Sequential mode stops at the first error; loop mode forwards errors and goes on with the next
  // sub-agent.
  forwarded f = forwardHoldingAction(iter, p.gen, !loop);
  if (f.errored) return turnEnd::stop;
  if (!f.last) return turnEnd::next;
  const std::shared_ptr<AgentAction>& action = f.last->Action;
  int i = static_cast<int>(index);
  // Checked before the other actions. The sub-agent's own interrupt event is not sent; the
  // workflow's composite one takes its place.
  if (action->internalInterrupted) {
    if (loop) {
      p.gen.Send(sequenceInterrupt(p, f.last, "Loop workflow interrupted", Any(loopWorkflowState{iteration, i}), i,
                                   iteration));
    } else {
      p.gen.Send(
          sequenceInterrupt(p, f.last, "Sequential workflow interrupted", Any(sequentialWorkflowState{i}), i, 0));
    }
    return turnEnd::stop;
  }
  if (action->Exit) {
    p.gen.Send(f.last);
    return turnEnd::stop;
  }
  // Only loop mode acts on a break. One already marked `Done`, say by an inner loop, is forwarded
  // below like a plain action and does not end this loop too.
  if (loop && action->BreakLoop && !action->BreakLoop->Done) {
    action->BreakLoop->Done = true;
    // Counted from 0, so a break in the second round records 1. Both fields are set before the
    // event is sent, so the reader sees them filled in.
    action->BreakLoop->CurrentIterations = iteration;
    p.gen.Send(f.last);
    return turnEnd::stop;
  }
  p.gen.Send(f.last);
  return turnEnd::next;
}

Context extendRunPath(const Context& ctx, const flowAgentPtr& sub) { return updateRunPathOnly(ctx, sub->Name(ctx)); }

// `state` is null on a fresh run. The returned error covers only a resume that cannot start;
// errors of sub-agents travel as events and end the run with a null result.
Error runSequential(const procedure& p, const sequentialWorkflowState* state) {
  const auto& subs = p.self->subAgents();
  size_t start = 0;
  Context cur = p.ctx;
  std::shared_ptr<WorkflowInterruptInfo> saved;
  if (state) {
    saved = savedInterruptInfo(p.info);
    if (!saved) return missingInterruptInfo(p.self->name());
    // The sub-agent list may differ from the one the state was saved with. The sign is tested
    // first, since a negative index would turn into a huge `size_t`.
    if (state->InterruptIndex < 0 || static_cast<size_t>(state->InterruptIndex) >= subs.size()) {
      return Errorf("failed to resume workflow agent '%s': sub-agent index %d out of range",
                    p.self->name(), state->InterruptIndex);
    }
    start = static_cast<size_t>(state->InterruptIndex);
    // Rebuilds the path that the first run had at this point: for index 2 it adds the names of
    // sub-agents 0 and 1 without running them.
    for (size_t i = 0; i < start; ++i) cur = extendRunPath(cur, subs[i]);
  }
  for (size_t i = start; i < subs.size(); ++i) {
    // Only the first turn resumes; the sub-agents after it have not run yet and start fresh.
    bool resuming = state && i == start;
    if (runTurn(p, cur, i, -1, resuming ? &saved->SequentialInterruptInfo : nullptr) == turnEnd::stop) {
      return nullptr;
    }
    // Extended after the turn, so each sub-agent starts from a path that names those before it.
    cur = extendRunPath(cur, subs[i]);
  }
  return nullptr;
}

Error runLoop(const procedure& p, const loopWorkflowState* state) {
  const auto& subs = p.self->subAgents();
  // With no sub-agents and no round limit, the loop below would spin forever.
  if (subs.empty()) return nullptr;
  int iteration = 0;
  size_t start = 0;
  Context cur = p.ctx;
  std::shared_ptr<WorkflowInterruptInfo> saved;
  if (state) {
    saved = savedInterruptInfo(p.info);
    if (!saved) return missingInterruptInfo(p.self->name());
    if (state->SubAgentIndex < 0 || static_cast<size_t>(state->SubAgentIndex) >= subs.size()) {
      return Errorf("failed to resume workflow agent '%s': sub-agent index %d out of range",
                    p.self->name(), state->SubAgentIndex);
    }
    iteration = state->LoopIterations;
    start = static_cast<size_t>(state->SubAgentIndex);
    // Replays the path of the full rounds, then of the part of the current one. With sub-agents A
    // and B, iteration 1 and start 1, this adds A, B, A before B is resumed.
    for (int k = 0; k < iteration; ++k) {
      for (const auto& sub : subs) cur = extendRunPath(cur, sub);
    }
    for (size_t i = 0; i < start; ++i) cur = extendRunPath(cur, subs[i]);
  }
  bool resuming = state != nullptr;
  const int max = p.self->maxIterations();
  // A resumed round starts in the middle of the list; resetting `start` lets the following rounds
  // begin at the first sub-agent.
  for (; max == 0 || iteration < max; ++iteration, start = 0) {
    for (size_t i = start; i < subs.size(); ++i) {
      const std::shared_ptr<adk::InterruptInfo>* resumeWith = resuming ? &saved->SequentialInterruptInfo : nullptr;
      // Cleared at once so that only the first turn of the whole loop resumes.
      resuming = false;
      if (runTurn(p, cur, i, iteration, resumeWith) == turnEnd::stop) return nullptr;
      cur = extendRunPath(cur, subs[i]);
    }
  }
  return nullptr;
}

// What the parallel branches share.
struct parallelShared {
  std::mutex mu;
  // In the order in which the branches were interrupted; `infos` is what ties an interrupt to its
  // sub-agent index.
  std::vector<core::InterruptSignalPtr> signals;                // guarded by mu
  std::map<int, std::shared_ptr<adk::InterruptInfo>> infos;     // guarded by mu
  WaitGroup running;
};

Error runParallel(const procedure& p, const parallelWorkflowState* state) {
  const auto& subs = p.self->subAgents();
  if (subs.empty()) return nullptr;
  std::set<std::string> targets;
  std::shared_ptr<WorkflowInterruptInfo> saved;
  if (state) {
    // The branches to resume are chosen by name from the resume data, since the saved parallel
    // state holds no position.
    auto next = getNextResumeAgents(p.ctx, p.info);
    if (!next.ok()) return next.error();
    targets = std::move(*next);
    saved = savedInterruptInfo(p.info);
  }
  // Each task holds a share too, so the wait group still exists while the last branch is returning
  // from `Done`.
  auto shared = std::make_shared<parallelShared>();
  for (size_t i = 0; i < subs.size(); ++i) {
    flowAgentPtr sub = subs[i];
    std::shared_ptr<ResumeInfo> ri;
    if (state) {
      // Branches that are not targets stay out of this run altogether.
      if (targets.count(sub->Name(p.ctx)) == 0) continue;
      std::shared_ptr<adk::InterruptInfo> interrupted;
      if (saved) {
        auto it = saved->ParallelInterruptInfo.find(static_cast<int>(i));
        if (it != saved->ParallelInterruptInfo.end()) interrupted = it->second;
      }
      ri = subAgentResumeInfo(p.info, std::move(interrupted));
    }
    // Counted before the task starts; otherwise `Wait` could see zero while a branch is still on
    // its way.
    shared->running.Add();
    // Every branch gets the same unextended context, which is why siblings do not appear in each
    // other's path.
    Error started = Go([shared, sub, ri, index = static_cast<int>(i), ctx = p.ctx, gen = p.gen, options = p.options] {
      // Declared outside the `try`, so it signals on every way out, and only after a panic event
      // has been sent.
      struct done {
        WaitGroup& wg;
        ~done() { wg.Done(); }
      } signalDone{shared->running};
      try {
        AgentEventIterator iter = ri ? sub->Resume(ctx, ri, options) : sub->Run(ctx, nullptr, options);
        for (;;) {
          auto [e, ok] = iter.Next();
          if (!ok) break;
          if (!e) continue;
          // The interrupt is recorded instead of forwarded, and the branch reads no further, so it
          // adds at most one signal.
          if (e->Action && e->Action->internalInterrupted) {
            std::lock_guard<std::mutex> lock(shared->mu);
            shared->signals.push_back(e->Action->internalInterrupted);
            shared->infos[index] = e->Action->Interrupted;
            break;
          }
          gen.Send(std::move(e));
        }
      } catch (...) {
        sendPanicEvent(gen);
      }
    });
    if (started) {
      // This branch has no thread: it ends with the error, the others go on.
      auto e = std::make_shared<AgentEvent>();
      e->Err = std::move(started);
      p.gen.Send(std::move(e));
      // The guard in the task never ran, so the count is taken back here; `Wait` would otherwise
      // never return.
      shared->running.Done();
    }
  }
  // After this no branch sends any more, so the composite interrupt is the last event and covers
  // every interrupted branch.
  shared->running.Wait();

  std::lock_guard<std::mutex> lock(shared->mu);
  if (shared->signals.empty()) return nullptr;
  AgentEventPtr e = CompositeInterrupt(p.ctx, Any(std::string("Parallel workflow interrupted")),
                                       Any(parallelWorkflowState{}), shared->signals);
  if (e->Action) {
    auto data = std::make_shared<WorkflowInterruptInfo>();
    data->OrigInput = rootInput(p.ctx);
    data->ParallelInterruptInfo = shared->infos;
    e->Action->Interrupted->Data = Any(std::move(data));
    // Several sub-agents may be behind this event, so it bears the workflow's own name and path.
    e->AgentName = p.self->name();
    if (auto rc = getRunCtx(p.ctx)) e->RunPath = rc->RunPath;
  }
  p.gen.Send(std::move(e));
  return nullptr;
}

// Runs `body` in a task that reports its error or panic as an event and
// always closes the generator.
AgentEventIterator startProcedure(procedure p, std::function<Error(const procedure&)> body) {
  auto [iter, gen] = NewAsyncIteratorPair<AgentEventPtr>();
  // Set before `p` is moved into the task, which works on its own copy of the generator handle.
  p.gen = gen;
  startProducer(gen, [p = std::move(p), body = std::move(body)] {
    // Comes before the `try`, so the stream is closed after the error or panic event has gone out.
    closeOnExit closer{p.gen};
    try {
      if (Error err = body(p)) {
        auto e = std::make_shared<AgentEvent>();
        e->Err = std::move(err);
        p.gen.Send(std::move(e));
      }
    } catch (...) {
      sendPanicEvent(p.gen);
    }
  });
  return iter;
}

}  // namespace

AgentEventIterator workflowAgent::Run(const Context& ctx, const std::shared_ptr<AgentInput>&,
                                      const std::vector<AgentRunOption>& options) {
  // `shared_from_this` requires the agent to be owned by a `shared_ptr`.
  procedure p{shared_from_this(), ctx, {}, options, nullptr};
  return startProcedure(std::move(p), [](const procedure& p) -> Error {
    switch (p.self->mode()) {
      case workflowAgentModeSequential: return runSequential(p, nullptr);
      case workflowAgentModeLoop: return runLoop(p, nullptr);
      case workflowAgentModeParallel: return runParallel(p, nullptr);
      default: return Errorf("unsupported workflow agent mode: %d", static_cast<int>(p.self->mode()));
    }
  });
}

AgentEventIterator workflowAgent::Resume(const Context& ctx, const std::shared_ptr<ResumeInfo>& info,
                                         const std::vector<AgentRunOption>& options) {
  procedure p{shared_from_this(), ctx, {}, options, info};
  // The task keeps its own copy, as `stateAs` returns pointers into it. Null `info` gives an empty
  // state, which ends in the error below.
  Any state = info ? info->InterruptState : Any();
  return startProcedure(std::move(p), [state = std::move(state)](const procedure& p) -> Error {
    if (const auto* s = stateAs<sequentialWorkflowState>(state)) return runSequential(p, s);
    if (const auto* s = stateAs<loopWorkflowState>(state)) return runLoop(p, s);
    if (const auto* s = stateAs<parallelWorkflowState>(state)) return runParallel(p, s);
    return Errorf("failed to resume workflow agent '%s': unexpected interrupt state type %s", p.self->name(),
                  state.type() ? state.type()->String() : std::string("<nil>"));
  });
}

Result<AgentPtr> newWorkflowAgent(const Context& ctx, std::string name, std::string description,
                                  std::vector<AgentPtr> subAgents, workflowAgentMode mode, int maxIterations) {
  RegisterWorkflowTypes();
  auto wa = std::make_shared<workflowAgent>(std::move(name), std::move(description), mode, maxIterations);
  Result<AgentPtr> wrapped = SetSubAgents(ctx, wa, subAgents);
  if (!wrapped.ok()) return wrapped.error();
  auto fa = std::dynamic_pointer_cast<flowAgent>(*wrapped);
  // The workflow runs the wrapped sub-agents, not those passed in, so it takes the list over from
  // its wrapper.
  if (fa) wa->subAgents_ = fa->subAgents();
  return wrapped;
}

// The final 0 is the round limit, which `runSequential` does not read.
Result<AgentPtr> NewSequentialAgent(const Context& ctx, SequentialAgentConfig config) {
  return newWorkflowAgent(ctx, std::move(config.Name), std::move(config.Description), std::move(config.SubAgents),
                          workflowAgentModeSequential, 0);
}

Result<AgentPtr> NewLoopAgent(const Context& ctx, LoopAgentConfig config) {
  return newWorkflowAgent(ctx, std::move(config.Name), std::move(config.Description), std::move(config.SubAgents),
                          workflowAgentModeLoop, config.MaxIterations);
}

Result<AgentPtr> NewParallelAgent(const Context& ctx, ParallelAgentConfig config) {
  return newWorkflowAgent(ctx, std::move(config.Name), std::move(config.Description), std::move(config.SubAgents),
                          workflowAgentModeParallel, 0);
}

void RegisterWorkflowTypes() {
  static std::once_flag once;
  // Called from static initialisation as well as from each construction, so the registration is
  // guarded to happen once.
  std::call_once(once, [] {
    RegisterTypes();
    // The names identify the types in the checkpoint registry, so they must stay the same for as
    // long as stored checkpoints are to be read.
    schema::RegisterName<WorkflowInterruptInfo>("_ravo_adk_workflow_interrupt_info");
    schema::RegisterName<sequentialWorkflowState>("ravo_adk_sequential_workflow_state");
    schema::RegisterName<loopWorkflowState>("ravo_adk_loop_workflow_state");
    schema::RegisterName<parallelWorkflowState>("ravo_adk_parallel_workflow_state");
    PreDescribe<WorkflowInterruptInfo>();
  });
}

namespace {
// The comma expression makes the registration run as part of this constant's initialisation.
[[maybe_unused]] const bool kWorkflowTypesRegistered = (RegisterWorkflowTypes(), true);
}  // namespace

}  // namespace ravo::adk
