// Interrupting agents and guiding a resume down the agent tree.
//
// An agent that must stop for outside input returns the event made by
// `CompositeInterrupt`: it raises an interrupt signal at the current address
// (carrying the agent's info, the state it wants back and the signals of
// interrupted children) and the runner turns it into public interrupt
// contexts and a checkpoint.
//
// On resume each level of the tree calls `buildResumeInfo` for the agent it
// enters, which tells whether that agent was an interrupt point (and hands
// it its saved state and the resumer's data), and `getNextResumeAgent(s)` to
// find the child on the way to the interrupt points.
#pragma once

#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "ravo/framework/adk/interface.h"
#include "ravo/framework/internal/core/address.h"

namespace ravo::adk {

// An event whose action has an empty `Interrupted` record (the caller fills
// its `Data`, and the event's `AgentName` and so on) and the new signal as
// `internalInterrupted`. The signal's layer payload is the current run path.
AgentEventPtr CompositeInterrupt(const Context& ctx, Any info, Any state,
                                 std::vector<core::InterruptSignalPtr> subInterruptSignals = {});

// Only the "agent" and "tool" segments of `address`, in order.
core::Address encapsulateAddress(const core::Address& address);

// Enters the agent `nextAgentID` for a resume: the returned context has its
// address segment and run-path step, and the new information tells whether
// it was an interrupt point, its saved state and the resumer's data for it.
std::pair<Context, std::shared_ptr<ResumeInfo>> buildResumeInfo(const Context& ctx, const std::string& nextAgentID,
                                                                const std::shared_ptr<ResumeInfo>& info);

// The one child below the current address that leads to interrupt points.
Result<std::string> getNextResumeAgent(const Context& ctx, const std::shared_ptr<ResumeInfo>& info);
// All children below the current address that lead to interrupt points.
Result<std::set<std::string>> getNextResumeAgents(const Context& ctx, const std::shared_ptr<ResumeInfo>& info);

}  // namespace ravo::adk
