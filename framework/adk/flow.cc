/*
 * Wraps an agent so that it can take part in a tree of agents and hand the conversation over to
 * another one. A run sets up the run context, rebuilds the agent's input from the root input and
 * the session's events, starts the inner agent and returns an iterator that names, records and
 * forwards its events. If the last event asks for a transfer, the same iterator goes on with the
 * destination's events. Recording has to come before the transfer, because the destination builds
 * its own input from the session. Workflow agents skip this loop, and their iterator is returned
 * as it is.
 */
#include "ravo/framework/adk/flow.h"

#include <algorithm>
#include <typeinfo>

#include "ravo/framework/adk/interrupt.h"
#include "ravo/framework/adk/producer.h"
#include "ravo/framework/adk/runner.h"
#include "ravo/framework/internal/core/resume.h"
#include "ravo/platform/format.h"
#include "ravo/platform/panic.h"

namespace ravo::adk {

namespace {

// Whether the agent is a workflow agent. The answer depends only on the
// agent's dynamic type, and the cast through the virtual base is costly and
// asked on every run, so each thread keeps the last type it asked about.
bool isWorkflow(const AgentPtr& a) {
  if (!a) return false;
  struct lastAnswer {
    const std::type_info* type = nullptr;
    bool workflow = false;
  };
  // One entry per thread needs no lock. It starts with a null type, so the first question on a
  // thread does the cast.
  thread_local lastAnswer last;
  const Agent& agent = *a;
  const std::type_info* type = &typeid(agent);
  // Comparing addresses is enough: if one type had two type_info objects, the only cost would be
  // another cast, not a wrong answer.
  if (last.type != type) {
    last.workflow = dynamic_cast<const workflowAgentBase*>(a.get()) != nullptr;
    last.type = type;
  }
  return last.workflow;
}

// Retells another agent's message as plain text. For an assistant message "ok" from billing the
// result is "For context: [billing] said: ok."; tool calls are added after the text in their
// order. A message with no text and no calls gives just the prefix.
std::string rewriteMessage(const std::string& agentName, const MessagePtr& m) {
  std::string content = "For context:";
  if (m->Role == schema::Assistant) {
    if (!m->Content.empty()) content += Sprintf(" [%s] said: %s.", agentName, m->Content);
    for (const auto& call : m->ToolCalls) {
      content += Sprintf(" [%s] called tool: `%s` with arguments: %s.", agentName, call.Function.Name,
                         call.Function.Arguments);
    }
  } else if (m->Role == schema::Tool && !m->Content.empty()) {
    content += Sprintf(" [%s] `%s` tool returned result: %s.", agentName, m->ToolName, m->Content);
  }
  return content;
}

}  // namespace

// Looks only at direct neighbours, sub-agents before the parent, so a sub-agent wins if both have
// the same name. The parent is held weakly and counts as absent once it is gone.
flowAgentPtr flowAgent::getAgent(const Context& ctx, const std::string& name) const {
  for (const auto& sub : subAgents_) {
    if (sub->Name(ctx) == name) return sub;
  }
  if (auto parent = parentAgent_.lock(); parent && parent->Name(ctx) == name) return parent;
  return nullptr;
}

// Copies the wrappers all the way down but shares the inner agents. Copied children keep the
// parent pointer of the wrapper they came from; SetSubAgents resets it for the children of each
// sub-agent it adopts.
flowAgentPtr flowAgent::deepCopy() const {
  auto c = std::make_shared<flowAgent>(agent_);
  c->parentAgent_ = parentAgent_;
  c->disallowTransferToParent_ = disallowTransferToParent_;
  c->historyRewriter_ = historyRewriter_;
  c->checkPointStore_ = checkPointStore_;
  c->subAgents_.reserve(subAgents_.size());
  for (const auto& sub : subAgents_) c->subAgents_.push_back(sub->deepCopy());
  return c;
}

// Puts the root input's messages first, then those of the recorded events in session order, and
// lets the history rewriter turn the entries into the final messages. The first event whose
// message can't be read fails the whole build.
Result<std::shared_ptr<AgentInput>> flowAgent::genAgentInput(const Context& ctx, const runContextPtr& rc,
                                                             bool skipTransferMessages) const {
  auto input = std::make_shared<AgentInput>();
  std::vector<HistoryEntryPtr> history;
  if (rc->RootInput) {
    input->EnableStreaming = rc->RootInput->EnableStreaming;
    for (const auto& m : rc->RootInput->Messages) {
      history.push_back(std::make_shared<HistoryEntry>(HistoryEntry{true, "", m}));
    }
  }
  std::vector<agentEventWrapperPtr> events;
  if (rc->Session) events = rc->Session->getEvents();
  for (const auto& w : events) {
    const AgentEvent& e = *w->event;
    // Leaves out events from other branches of the run, which this agent must not see.
    if (!belongToRunPath(e.RunPath, rc->RunPath)) continue;
    if (skipTransferMessages && e.Action && e.Action->TransferToAgent) {
      // The tool message that confirms a transfer: leave it out together
      // with the assistant message that asked for it.
      if (e.Output && e.Output->MessageOutput && e.Output->MessageOutput->Role == schema::Tool && !history.empty()) {
        // Removes whatever entry was added last, so it depends on the asking message coming right
        // before its confirmation. With "refund" and the assistant's call in the history, only
        // "refund" is left.
        history.pop_back();
      }
      continue;
    }
    auto m = getMessageFromWrappedEvent(w);
    if (!m.ok()) return m.error();
    if (*m) history.push_back(std::make_shared<HistoryEntry>(HistoryEntry{false, e.AgentName, *m}));
  }
  auto msgs = historyRewriter_(ctx, history);
  if (!msgs.ok()) return msgs.error();
  input->Messages = std::move(*msgs);
  return input;
}

// The inner agent does not get the caller's input directly but the one genAgentInput rebuilds from
// the run context. Errors and panics during setup come back as an iterator carrying the error, so
// callers have a single place to look.
AgentEventIterator flowAgent::Run(const Context& ctx, const std::shared_ptr<AgentInput>& input,
                                  const std::vector<AgentRunOption>& options) {
  AgentEventIterator iter;
  runContextPtr rc;
  Context runCtx;
  bool workflow = isWorkflow(agent_);
  Error failed;
  Error panicked = CallCatchingPanic([&] {
    const std::string name = Name(ctx);
    auto [c, r] = initRunCtx(ctx, name, input);
    rc = r;
    runCtx = core::AppendAddressSegment(c, core::AddressSegmentAgent, name);
    auto in = genAgentInput(runCtx, rc, getCommonOptions(options).skipTransferMessages);
    if (!in.ok()) {
      // The return below leaves only the lambda, so the error is carried out through this
      // variable.
      failed = in.error();
      return;
    }
    // A workflow agent gets all the options, including those that name other agents. Any other
    // agent gets only the ones meant for it.
    iter = agent_->Run(runCtx, *in, workflow ? options : filterOptions(name, options));
  });
  if (panicked) return genErrorIter(panicked);
  if (failed) return genErrorIter(failed);
  if (workflow) return iter;
  // Passes on the unfiltered options: one that names only the transfer destination was withheld
  // from this agent but must still reach that destination.
  return startLoop(runCtx, std::move(rc), std::move(iter), options);
}

// Either this agent was itself interrupted and its inner agent resumes, or it lies on the way to
// the interrupted one and passes the call to the next agent by name.
AgentEventIterator flowAgent::Resume(const Context& ctx, const std::shared_ptr<ResumeInfo>& info,
                                     const std::vector<AgentRunOption>& options) {
  AgentEventIterator iter;
  Context next;
  Error failed;
  bool loop = false;
  Error panicked = CallCatchingPanic([&] {
    const std::string name = Name(ctx);
    auto [c, ri] = buildResumeInfo(ctx, name, info);
    next = c;
    if (ri->WasInterrupted) {
      auto ra = std::dynamic_pointer_cast<ResumableAgent>(agent_);
      if (!ra) {
        failed = Errorf("failed to resume agent: agent '%s' is an interrupt point but is not a ResumableAgent", name);
        return;
      }
      iter = ra->Resume(next, ri, options);
      // A resumed agent needs the same recording and transfer handling as a fresh run, unless it
      // is a workflow agent.
      loop = !isWorkflow(agent_);
      return;
    }
    auto nextAgent = getNextResumeAgent(next, ri);
    if (!nextAgent.ok()) {
      failed = nextAgent.error();
      return;
    }
    auto sub = getAgent(next, *nextAgent);
    if (!sub) {
      failed = Errorf("failed to resume agent: agent '%s' not found", *nextAgent);
      return;
    }
    // The neighbour's own Resume sets up its loop, so its iterator is returned without a second
    // one around it, which would rename and record the events again.
    iter = sub->Resume(next, ri, options);
  });
  if (panicked) return genErrorIter(panicked);
  if (failed) return genErrorIter(failed);
  if (!loop) return iter;
  auto rc = getRunCtx(next);
  return startLoop(next, std::move(rc), std::move(iter), options);
}

namespace {

// The flow wrapper's loop, one event per step, run by whoever reads the
// wrapper's iterator: names and records the agent's events and forwards
// them; when they end with a transfer, runs the destination agent and
// forwards its events.
struct flowLoop {
  // Keeps the wrapper alive for as long as the iterator is being read, even if the caller drops
  // the agent.
  flowAgentPtr self;
  Context ctx;
  runContextPtr rc;
  AgentEventIterator iter;
  std::vector<AgentRunOption> options;
  std::string name;
  // The action of the latest event, null if that event had none. A transfer is therefore followed
  // only when it comes with the final event.
  std::shared_ptr<AgentAction> last;
  AgentEventIterator destIter;
  // Marks the second phase. It is not reset, since a further transfer is handled by the
  // destination's own loop.
  bool transferred = false;

  // Returning without closing means that another step may follow. The end of the loop and a panic
  // both close the iterator, so the reader isn't left waiting.
  void operator()(const AgentEventGenerator& gen) {
    try {
      if (step(gen)) return;
    } catch (...) {
      sendPanicEvent(gen);
    }
    gen.Close();
  }

  // One step; false once the loop is over.
  bool step(const AgentEventGenerator& gen) {
    // The destination's events pass through without being renamed or recorded here, as this
    // agent's name and run path would be wrong for them.
    if (transferred) {
      auto [e, ok] = destIter.Next();
      if (!ok) return false;
      setAutomaticClose(e);
      gen.Send(std::move(e));
      return true;
    }
    auto [e, ok] = iter.Next();
    if (ok) {
      // A null event is dropped, and the loop goes on.
      if (!e) return true;
      e->AgentName = name;
      // The run path is what later decides, in belongToRunPath, which agents see this event in
      // their history.
      e->RunPath = rc->RunPath;
      // Interrupt events are forwarded but not kept in the session, so they don't enter any
      // agent's history.
      if (!e->Action || !e->Action->Interrupted) {
        // The session keeps the copy, and the reader gets the original.
        auto kept = copyAgentEvent(e);
        setAutomaticClose(kept);
        setAutomaticClose(e);
        if (rc->Session) rc->Session->addEvent(std::move(kept));
      }
      // Has to be read before the event is moved into Send.
      last = e->Action;
      gen.Send(std::move(e));
      return true;
    }
    iter = AgentEventIterator();
    // An interrupt or exit takes precedence over a transfer in the same action.
    if (!last || last->Interrupted || last->Exit) return false;
    if (!last->TransferToAgent || last->TransferToAgent->DestAgentName.empty()) return false;
    const std::string& dest = last->TransferToAgent->DestAgentName;
    auto destAgent = self->getAgent(ctx, dest);
    if (!destAgent) {
      auto err = std::make_shared<AgentEvent>();
      err->Err = Errorf("transfer failed: agent '%s' not found when transferring from '%s'", dest, name);
      gen.Send(std::move(err));
      return false;
    }
    // No input is passed: the destination takes the conversation from the run context, including
    // the events recorded above.
    destIter = destAgent->Run(ctx, nullptr, options);
    transferred = true;
    // Nothing was sent in this step; the next one reads the destination's first event.
    return true;
  }
};

}  // namespace

// Needs the wrapper to be owned by a shared pointer, as shared_from_this throws otherwise. The
// name is fetched once here, where a panic can still be turned into an error iterator.
AgentEventIterator flowAgent::startLoop(const Context& ctx, runContextPtr rc, AgentEventIterator iter,
                                        std::vector<AgentRunOption> options) {
  flowLoop loop;
  loop.self = shared_from_this();
  loop.ctx = ctx;
  loop.rc = std::move(rc);
  loop.iter = std::move(iter);
  loop.options = std::move(options);
  Error panicked = CallCatchingPanic([&] { loop.name = Name(ctx); });
  if (panicked) return genErrorIter(panicked);
  return NewPulledIterator<AgentEventPtr>(std::move(loop));
}

flowAgentPtr toFlowAgent(const Context& ctx, const AgentPtr& agent, const std::vector<AgentOption>& options) {
  flowAgentPtr fa;
  // flowAgent is final: an agent of another dynamic type is no wrapper, and
  // the cast through the virtual base is left out.
  std::shared_ptr<flowAgent> f;
  // The null test comes first because typeid on a dereferenced null pointer throws
  // std::bad_typeid.
  if (const Agent* raw = agent.get(); raw != nullptr && typeid(*raw) == typeid(flowAgent)) {
    f = std::dynamic_pointer_cast<flowAgent>(agent);
  }
  if (f) {
    // Copying keeps the options and sub-agents added later away from the caller's wrapper.
    fa = f->deepCopy();
  } else {
    fa = std::make_shared<flowAgent>(agent);
  }
  for (const auto& opt : options) {
    if (opt) opt(fa.get());
  }
  // Comes after the options, so a rewriter set by an option, or carried over by the copy, is kept.
  if (!fa->historyRewriter_) fa->historyRewriter_ = buildDefaultHistoryRewriter(fa->Name(ctx));
  return fa;
}

// Returns a new root and leaves the given wrappers as they were, so callers must go on with the
// returned agent. Inner agents are shared, however, and they are told about the relation; if one
// refuses, its error is returned and no tree results.
Result<AgentPtr> SetSubAgents(const Context& ctx, const AgentPtr& agent, const std::vector<AgentPtr>& subAgents) {
  auto fa = toFlowAgent(ctx, agent);
  if (auto on = std::dynamic_pointer_cast<OnSubAgents>(fa->agent())) {
    if (Error e = on->OnSetSubAgents(ctx, subAgents)) return e;
  }
  for (const auto& sub : subAgents) {
    auto sfa = toFlowAgent(ctx, sub);
    if (auto on = std::dynamic_pointer_cast<OnSubAgents>(sfa->agent())) {
      // The sub-agent is told about the agent as the caller passed it, not about the new wrapper.
      if (Error e = on->OnSetAsSubAgent(ctx, agent)) return e;
      if (sfa->disallowTransferToParent_) {
        if (Error e = on->OnDisallowTransferToParent(ctx)) return e;
      }
    }
    // A weak link upwards against the strong one below, so parent and child don't keep each other
    // alive.
    sfa->parentAgent_ = fa;
    // The copy's own sub-agents are copies too: let them point at it.
    for (const auto& child : sfa->subAgents_) child->parentAgent_ = sfa;
    fa->subAgents_.push_back(std::move(sfa));
  }
  return AgentPtr(fa);
}

AgentOption WithHistoryRewriter(HistoryRewriter h) {
  return [h = std::move(h)](flowAgent* fa) { fa->historyRewriter_ = h; };
}

// The flag takes effect when SetSubAgents passes it to the inner agent, so the option has to be
// applied before that; copies carry it along.
AgentOption WithDisallowTransferToParent() {
  return [](flowAgent* fa) { fa->disallowTransferToParent_ = true; };
}

// Keeps the options that name this agent or no agent at all, in their order. For billing, of three
// options naming nobody, billing and router, the first two remain.
std::vector<AgentRunOption> filterOptions(const std::string& agentName, const std::vector<AgentRunOption>& options) {
  std::vector<AgentRunOption> out;
  for (const auto& o : options) {
    if (o.agentNames.empty() ||
        std::find(o.agentNames.begin(), o.agentNames.end(), agentName) != o.agentNames.end()) {
      out.push_back(o);
    }
  }
  return out;
}

// True when the event's path is a prefix of the run path. For a run at router, billing, it accepts
// events of router and of router, billing, but not of router, sales or of anything deeper. An
// empty event path always matches.
bool belongToRunPath(const std::vector<RunStep>& eventRunPath, const std::vector<RunStep>& runPath) {
  if (eventRunPath.size() > runPath.size()) return false;
  for (size_t i = 0; i < eventRunPath.size(); ++i) {
    if (!eventRunPath[i].Equals(runPath[i])) return false;
  }
  return true;
}

// User input and the agent's own messages pass unchanged, keeping their roles and tool calls.
// Messages of other agents become user messages, so the model doesn't take them for its own. The
// name is captured by value because the rewriter outlives this call.
HistoryRewriter buildDefaultHistoryRewriter(const std::string& agentName) {
  return [agentName](const Context&, const std::vector<HistoryEntryPtr>& entries) -> Result<std::vector<MessagePtr>> {
    std::vector<MessagePtr> out;
    for (const auto& entry : entries) {
      if (!entry || !entry->Message) continue;
      if (entry->IsUserInput || entry->AgentName == agentName) {
        out.push_back(entry->Message);
        continue;
      }
      out.push_back(schema::UserMessage(rewriteMessage(entry->AgentName, entry->Message)));
    }
    return out;
  };
}

// Lists the agents in the given order, with names exactly as getAgent compares them, since the
// model has to repeat one in its transfer call.
std::string genTransferToAgentInstruction(const Context& ctx, const std::vector<AgentPtr>& agents) {
  std::string list;
  for (const auto& a : agents) {
    list += Sprintf("\n- Agent name: %s\n  Agent description: %s", a->Name(ctx), a->Description(ctx));
  }
  return Sprintf(
      "Available other agents: %s\n\nDecision rule:\n- If you're best suited for the question according to your "
      "description: ANSWER\n- If another agent is better according its description: CALL '%s' function with their "
      "agent name\n\nWhen transferring: OUTPUT ONLY THE FUNCTION CALL",
      list, TransferToAgentToolName);
}

}  // namespace ravo::adk
