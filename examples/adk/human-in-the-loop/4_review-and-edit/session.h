// The console review session: runs an agent on the ticket request and puts
// the reviewer's answer into every interrupted tool call.
//
//   RunReviewSession(agent, std::cin, std::cout);
//
// The session makes a runner over `agent` with an in-memory checkpoint store
// and streaming off (on with `streaming`: the model's text is then printed
// as it arrives, and the dialogue is the same), starts it on `kUserQuery` with checkpoint ID
// `kCheckPointID`, and prints every event (examples/adk/common/prints). When
// a run ends interrupted, the first interrupt context's info (a
// `ReviewEditInfo`) is shown, the reviewer is asked
//
//   "\nYour input: "                                    one line, then "\n"
//   "Reason for disapproval (optional): "               one more line, after "n"
//
// and the run is resumed from the checkpoint with the answer filled into that
// record: "n" (any letter case) disapproves, "no need to edit" (any letter
// case) approves unchanged, and any other line (the empty line at end of
// input included) is taken, exactly as typed, as edited arguments. A line is
// read without its line feed and a carriage return just before it; lines of
// any length are taken whole. When a run ends without an interrupt the
// session writes "\n--- Conversation Finished ---\n" and returns.
//
// Failures end the process with exit status 1 through the process logger
// (standard error): an event with an error (before anything else is asked),
// a run without events ("last event is nil"), an interrupt that carries no
// review record, and a failed resume.
//
// The session reads `in` and writes `out` from the calling thread only; it
// waits for each run's iterator to end before it asks, so the checkpoint is
// always written by then.
#pragma once

#include <istream>
#include <ostream>

#include "framework/adk/interface.h"

namespace ravo::examples::reviewedit {

// The request the session sends to the agent.
inline constexpr const char* kUserQuery =
    "book a ticket for Tovik, to Beijing, on 2025-12-01, the phone number is 1234567. directly call tool.";
// The one checkpoint of the session, rewritten by every interrupt.
inline constexpr const char* kCheckPointID = "1";

void RunReviewSession(const adk::AgentPtr& agent, std::istream& in, std::ostream& out, bool streaming = false);

}  // namespace ravo::examples::reviewedit
