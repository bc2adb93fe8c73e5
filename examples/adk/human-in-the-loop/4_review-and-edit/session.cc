/*
 * Drives a console dialogue around an agent run that can stop for a human decision on a tool call.
 * Both public entry points end in `Run`, which loops: `Drain` prints a run's events and hands back
 * the last one, and if that is an interrupt, `AskForReview` reads an answer, which is stored in
 * the interrupt's own record and sent back through a targeted resume. The checkpoint ID and the
 * store tie these steps together, since the resume finds the stopped run through them. The durable
 * entry point first looks for a stored interrupt and, if there is one, enters the loop at the
 * question.
 */
#include "ravo/examples/adk/human-in-the-loop/4_review-and-edit/session.h"

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <tuple>

#include "ravo/examples/adk/common/prints/console.h"
#include "ravo/examples/adk/common/prints/prints.h"
#include "ravo/examples/adk/common/store/store.h"
#include "ravo/examples/adk/common/tool/review_records.h"
#include "ravo/examples/internal/logs/logs.h"
#include "ravo/framework/adk/runner.h"
#include "ravo/framework/schema/jsonschema_validate.h"
#include "ravo/platform/format.h"
#include "ravo/platform/json.h"

namespace ravo::examples::reviewedit {
namespace {

using Tools = std::vector<std::shared_ptr<ravo::tool::BaseTool>>;

using prints::Put;

// One line without its line feed (and a carriage return before it); nothing
// at the end of the input.
std::optional<std::string> ReadLine(std::istream& in) {
  std::string line;
  // A last line without a line feed still counts, because `getline` succeeds once it has extracted
  // a character: the input `n` gives "n" first and nothing on the next call.
  if (!std::getline(in, line)) return std::nullopt;
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

std::string Lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

// The parameter schema that `toolName` reports, or nullptr when the tool is
// not known or describes no parameters.
jsonschema::SchemaPtr ParameterSchema(const Tools& tools, const std::string& toolName) {
  const Context ctx;
  for (const auto& t : tools) {
    if (t == nullptr) continue;
    auto info = t->Info(ctx);
    // A tool whose `Info` fails is passed over like one with another name; if no other tool
    // matches, the edit gets the JSON check alone.
    if (!info.ok() || info->Name != toolName) continue;
    auto schema = info->ToJSONSchema();
    return schema.ok() ? *schema : nullptr;
  }
  return nullptr;
}

// Why `line` (neither "n" nor "no need to edit") cannot be taken as edited
// arguments of a call to `toolName`; nothing when it can.
std::optional<std::string> RefusedEdit(const std::string& line, const std::string& answer, const Tools& tools,
                                       const std::string& toolName) {
  // These two would fail as JSON anyway; catching them first gives a reply that says how to
  // approve. `answer` is lowered but the message quotes `line`, so YES is shown as typed.
  if (answer == "y" || answer == "yes") {
    return Sprintf("%q is not an answer here: reply 'no need to edit' to approve the call as it is, %s", line,
                   "'N' to disapprove it, or edited arguments in JSON format");
  }
  auto value = ParseJSON(line);
  if (!value.ok()) {
    return Sprintf("that is neither an answer nor arguments in JSON format (%v): reply %s", value.error(),
                   "'no need to edit', 'N', or edited arguments in JSON format");
  }
  // Works on the parsed value, so a quoted "Shanghai" gets past the parser and is refused here
  // when the schema wants an object.
  if (jsonschema::SchemaPtr schema = ParameterSchema(tools, toolName)) {
    if (Error err = jsonschema::Validate(*schema, *value)) {
      return Sprintf("the edited arguments do not fit the parameters of tool '%s': %v", toolName, err);
    }
  }
  return std::nullopt;
}

// Asks the reviewer about one proposed call, until the answer can be taken.
std::shared_ptr<tool::ReviewEditResult> AskForReview(std::istream& in, std::ostream& out, const Tools& tools,
                                                     const std::string& toolName) {
  auto result = std::make_shared<tool::ReviewEditResult>();
  for (;;) {
    Put(out, "\nYour input: ");
    std::optional<std::string> line = ReadLine(in);
    Put(out, "\n");
    if (!line) {
      // Nobody is left to ask: the missing line is an empty edit.
      result->EditedArgumentsInJSON = std::string();
      return result;
    }
    const std::string answer = Lower(*line);
    if (answer == "n") {
      result->Disapproved = true;
      Put(out, "Reason for disapproval (optional): ");
      std::optional<std::string> reason = ReadLine(in);
      // Kept as typed, trailing blanks included. An empty or missing line leaves the reason unset,
      // and the call is disapproved all the same.
      if (reason && !reason->empty()) result->DisapproveReason = std::move(*reason);
      return result;
    }
    if (answer == "no need to edit") {
      result->NoNeedToEdit = true;
      return result;
    }
    // Comes after the fixed answers, since "n" and "no need to edit" are not JSON and would be
    // refused. Nothing has been written to `result` yet, so the next round starts from an empty
    // one.
    if (auto why = RefusedEdit(*line, answer, tools, toolName)) {
      Put(out, *why + "\n");
      continue;
    }
    result->EditedArgumentsInJSON = std::move(*line);
    return result;
  }
}

// Prints every event of `iter` and returns the last one; ends the process on
// an error event.
adk::AgentEventPtr Drain(const adk::AgentEventIterator& iter, std::ostream& out) {
  adk::AgentEventPtr last;
  for (auto [event, ok] = iter.Next(); ok; std::tie(event, ok) = iter.Next()) {
    // Null events must not replace `last`, because the caller decides from the last event whether
    // the run was interrupted.
    if (event == nullptr) continue;
    if (event->Err) logs::LogFatal(prints::Visible(event->Err.message()));
    prints::Event(*event, out);
    last = event;
  }
  return last;
}

// The session over `st`; `pending` (shown already) is the stored review to
// answer first, if there is one.
void Run(const adk::AgentPtr& agent, const Tools& tools, std::istream& in, std::ostream& out, const SessionStore& st,
         adk::AgentEventPtr pending, bool streaming) {
  const Context ctx;
  const std::string& checkPointID = st.CheckPointID;
  auto runner = adk::NewRunner(ctx, {agent, streaming, st.Store});
  adk::AgentEventPtr last = pending;
  if (last == nullptr) last = Drain(runner->Query(ctx, kUserQuery, {adk::WithCheckPointID(checkPointID)}), out);
  for (;;) {
    if (last == nullptr) logs::LogFatal("last event is nil");
    // `action`, `contexts`, `point` and `info` all reach into the event that `last` holds, so
    // `last` must not change before the resume has been made.
    const auto& action = last->Action;
    if (action == nullptr || action->Exit || action->Interrupted == nullptr) break;

    const auto& contexts = action->Interrupted->InterruptContexts;
    if (contexts.empty() || contexts.front() == nullptr)
      logs::LogFatal("interrupted without interrupt contexts");
    const core::InterruptCtx& point = *contexts.front();
    const auto* info = point.Info.As<tool::ReviewEditInfoPtr>();
    if (info == nullptr || *info == nullptr) {
      logs::LogFatalf("interrupt info is not a review record: %T", point.Info);
    }

    (*info)->ReviewResult = AskForReview(in, out, tools, (*info)->ToolName);
    auto resumed = runner->TargetedResume(ctx, checkPointID, {{point.ID, Any(*info)}});
    if (!resumed.ok()) {
      if (Is(resumed.error(), ravo::store::ErrCheckPointClaimed)) {
        logs::LogFatalf("the review of session %q is already being answered by another process", checkPointID);
      }
      logs::LogFatal(prints::Visible(resumed.error().message()));
    }
    last = Drain(*resumed, out);
  }
  Put(out, "\n--- Conversation Finished ---\n");
}

}  // namespace

void RunReviewSession(const adk::AgentPtr& agent, const Tools& tools, std::istream& in, std::ostream& out,
                      bool streaming) {
  // The temporary store record lives until `Run` returns, so the references `Run` keeps into it
  // stay valid.
  Run(agent, tools, in, out, SessionStore{store::NewInMemoryStore(), kCheckPointID, "memory"}, nullptr, streaming);
}

void RunReviewSession(const adk::AgentPtr& agent, const Tools& tools, std::istream& in, std::ostream& out,
                      const SessionStore& durable, std::ostream& err, bool streaming) {
  const Context ctx;
  auto pending = adk::NewRunner(ctx, {agent, streaming, durable.Store})->PendingInterrupt(ctx, durable.CheckPointID);
  if (!pending.ok()) {
    // No checkpoint is the normal first start. Any other error ends the process, because a new
    // run's interrupt would write under the same ID as the review that could not be read.
    if (!Is(pending.error(), ravo::store::ErrCheckPointNotFound)) {
      logs::LogFatalf("cannot read the pending review of session %q in %s: %s", durable.CheckPointID, durable.Name,
                      prints::Visible(pending.error().message()));
    }
    Run(agent, tools, in, out, durable, nullptr, streaming);
    return;
  }
  err << "session \"" << durable.CheckPointID << "\" has a pending review in " << durable.Name
      << "; resuming it with your answer\n";
  err.flush();
  prints::Event(**pending, out);
  Run(agent, tools, in, out, durable, *pending, streaming);
}

}  // namespace ravo::examples::reviewedit
