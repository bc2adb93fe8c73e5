// The console review session: runs an agent on the ticket request and puts
// the reviewer's answer into every interrupted tool call.
//
//   RunReviewSession(agent, {bookTicket}, std::cin, std::cout);
//
// The session makes a runner over `agent` with an in-memory checkpoint store
// and streaming off (on with `streaming`: the model's text is then printed
// as it arrives, and the dialogue is the same), starts it on `kUserQuery`
// with checkpoint ID `kCheckPointID`, and prints every event (examples/adk/common/prints). When
// a run ends interrupted, the first interrupt context's info (a
// `ReviewEditInfo`) is shown, the reviewer is asked
//
//   "\nYour input: "                                    one line, then "\n"
//   "Reason for disapproval (optional): "               one more line, after "n"
//
// and the run is resumed from the checkpoint with the answer filled into that
// record: "n" (any letter case) disapproves, "no need to edit" (any letter
// case) approves unchanged, and a line of JSON is taken, exactly as typed, as
// edited arguments. A line is read without its line feed and a carriage
// return just before it; lines of any length are taken whole.
//
// A line that cannot be taken is refused before anything runs, with one line
// saying why, and the question is asked again ("\nYour input: "): "y" and
// "yes" (which are no answer here), a line that is not JSON (the empty line
// included), and edited arguments that do not fit the parameter schema that
// the reviewed tool reports in its `Info` (jsonschema_validate.h). `tools`
// are the tools whose calls can stop for review, found by name; a call to a
// tool not among them, or without a schema, is checked for JSON only. At the
// end of the input the question is not asked again: the missing line is
// taken as empty edited arguments.
//
// When a run ends without an interrupt the session writes
// "\n--- Conversation Finished ---\n" and returns. Everything is written
// through prints::Put (examples/adk/common/prints/console.h), so that control
// characters in what a model or tool wrote show as escapes.
//
// Failures end the process with exit status 1 through the process logger
// (standard error): an event with an error (before anything else is asked),
// a run without events ("last event is nil"), an interrupt that carries no
// review record, and a failed resume.
//
// The session reads `in` and writes `out` from the calling thread only; it
// waits for each run's iterator to end before it asks, so the checkpoint is
// always written by then.
//
// With a durable store (`SessionStore`) the checkpoint outlives the process:
// when the store already holds a pending review under the session's ID, the
// session says so on `err`, shows that review again (the interrupt's block
// and the prompt, as the first run showed them) and resumes the stored run
// with the answer instead of starting a new one. The store claims the
// checkpoint for the resume, so of two processes answering one review only
// one resumes; the other ends through the process logger with "the review
// of session "<id>" is already being answered by another process".
#pragma once

#include <istream>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "ravo/framework/adk/interface.h"
#include "ravo/framework/components/tool/interface.h"
#include "ravo/framework/store/checkpoint_store.h"

namespace ravo::examples::reviewedit {

// The request the session sends to the agent.
inline constexpr const char* kUserQuery =
    "book a ticket for Tovik, to Beijing, on 2025-12-01, the phone number is 1234567. directly call tool.";
// The one checkpoint of the session, rewritten by every interrupt.
inline constexpr const char* kCheckPointID = "1";

void RunReviewSession(const adk::AgentPtr& agent,
                      const std::vector<std::shared_ptr<ravo::tool::BaseTool>>& tools, std::istream& in,
                      std::ostream& out, bool streaming = false);

// A store that keeps the session's checkpoint beyond the process.
struct SessionStore {
  std::shared_ptr<ravo::store::CheckPointStore> Store;
  std::string CheckPointID = kCheckPointID;
  std::string Name;  // how messages name the store; never with a password
};

void RunReviewSession(const adk::AgentPtr& agent,
                      const std::vector<std::shared_ptr<ravo::tool::BaseTool>>& tools, std::istream& in,
                      std::ostream& out, const SessionStore& durable, std::ostream& err, bool streaming = false);

}  // namespace ravo::examples::reviewedit
