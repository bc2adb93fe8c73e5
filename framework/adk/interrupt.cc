/*
 * Turns an agent's stop into an event and, on resume, finds the way back down the agent tree.
 * CompositeInterrupt wraps a core signal and the current run path in an event; buildResumeInfo
 * steps the context into one agent and reads what core holds for that address. The functions keep
 * no state of their own: position lives in the context, so the context buildResumeInfo returns is
 * the one to use for going a level deeper.
 */
#include "ravo/framework/adk/interrupt.h"

#include "ravo/framework/adk/runctx.h"
#include "ravo/framework/internal/core/resume.h"
#include "ravo/platform/format.h"

namespace ravo::adk {

AgentEventPtr CompositeInterrupt(const Context& ctx, Any info, Any state,
                                 std::vector<core::InterruptSignalPtr> subInterruptSignals) {
  std::vector<RunStep> path;
  // Without a run context the path stays empty, but the signal still gets a vector of RunStep as
  // its payload.
  if (auto rc = getRunCtx(ctx)) path = rc->RunPath;
  auto sig = core::Interrupt(ctx, std::move(info), std::move(state), std::move(subInterruptSignals));
  auto e = std::make_shared<AgentEvent>();
  // On failure only Err is set and no Action is attached, so check Err first.
  if (!sig) {
    e->Err = Error::New("failed to raise interrupt");
    return e;
  }
  // The run path is the signal's layer payload; set on the fresh signal
  // directly rather than through an option list.
  sig->LayerSpecificPayload = Any(std::move(path));
  e->Action = std::make_shared<AgentAction>();
  e->Action->Interrupted = std::make_shared<InterruptInfo>();
  e->Action->internalInterrupted = std::move(sig);
  return e;
}

core::Address encapsulateAddress(const core::Address& address) {
  core::Address out;
  out.reserve(address.size());
  for (const auto& seg : address) {
    if (seg.Type == core::AddressSegmentAgent || seg.Type == core::AddressSegmentTool) out.push_back(seg);
  }
  return out;
}

std::pair<Context, std::shared_ptr<ResumeInfo>> buildResumeInfo(const Context& ctx, const std::string& nextAgentID,
                                                                const std::shared_ptr<ResumeInfo>& info) {
  // This must come before the lookups below: they go by the context's address, and ctx still
  // points at the parent.
  Context next = core::AppendAddressSegment(ctx, core::AddressSegmentAgent, nextAgentID);
  auto ri = std::make_shared<ResumeInfo>();
  if (info) {
    ri->EnableStreaming = info->EnableStreaming;
    ri->InterruptInfo = info->InterruptInfo;
  }
  auto [wasInterrupted, hasState, state] = core::GetInterruptState<Any>(next);
  ri->WasInterrupted = wasInterrupted;
  if (hasState) ri->InterruptState = state;
  // An agent that was merely passed through keeps the defaults for IsResumeTarget and ResumeData.
  if (wasInterrupted) {
    auto [isTarget, hasData, data] = core::GetResumeContext<Any>(next);
    ri->IsResumeTarget = isTarget;
    if (hasData) ri->ResumeData = data;
  }
  return {updateRunPathOnly(next, nextAgentID), ri};
}

Result<std::string> getNextResumeAgent(const Context& ctx, const std::shared_ptr<ResumeInfo>&) {
  auto ids = core::GetNextResumptionPoints(ctx);
  if (!ids.ok()) return Errorf("failed to get next agent leading to interruption: %w", ids.error());
  if (ids->empty()) return Error::New("no child agents leading to interrupted agent were found");
  // Two or more children are an error here; getNextResumeAgents returns the whole set instead.
  if (ids->size() > 1) {
    return Error::New("agent has multiple child agents leading to interruption, but concurrent transfer is not supported");
  }
  return *ids->begin();
}

Result<std::set<std::string>> getNextResumeAgents(const Context& ctx, const std::shared_ptr<ResumeInfo>&) {
  auto ids = core::GetNextResumptionPoints(ctx);
  if (!ids.ok()) return Errorf("failed to get next agents leading to interruption: %w", ids.error());
  if (ids->empty()) return Error::New("no child agents leading to interrupted agent were found");
  return *ids;
}

}  // namespace ravo::adk
