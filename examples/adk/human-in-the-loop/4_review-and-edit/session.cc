#include "examples/adk/human-in-the-loop/4_review-and-edit/session.h"

#include <map>
#include <memory>
#include <string>
#include <tuple>

#include "examples/adk/common/prints/prints.h"
#include "examples/adk/common/store/store.h"
#include "examples/adk/common/tool/review_records.h"
#include "examples/internal/logs/logs.h"
#include "framework/adk/runner.h"

namespace ravo::examples::reviewedit {
namespace {

void Put(std::ostream& out, const char* text) {
  out << text;
  out.flush();
}

// One line without its line feed (and a carriage return before it); empty
// at the end of the input.
std::string ReadLine(std::istream& in) {
  std::string line;
  if (!std::getline(in, line)) return std::string();
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

std::string Lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

// Asks the reviewer about one proposed call.
std::shared_ptr<tool::ReviewEditResult> AskForReview(std::istream& in, std::ostream& out) {
  auto result = std::make_shared<tool::ReviewEditResult>();
  Put(out, "\nYour input: ");
  std::string line = ReadLine(in);
  Put(out, "\n");
  const std::string answer = Lower(line);
  if (answer == "n") {
    result->Disapproved = true;
    Put(out, "Reason for disapproval (optional): ");
    std::string reason = ReadLine(in);
    if (!reason.empty()) result->DisapproveReason = std::move(reason);
  } else if (answer == "no need to edit") {
    result->NoNeedToEdit = true;
  } else {
    result->EditedArgumentsInJSON = std::move(line);
  }
  return result;
}

// Prints every event of `iter` and returns the last one; ends the process on
// an error event.
adk::AgentEventPtr Drain(const adk::AgentEventIterator& iter, std::ostream& out) {
  adk::AgentEventPtr last;
  for (auto [event, ok] = iter.Next(); ok; std::tie(event, ok) = iter.Next()) {
    if (event == nullptr) continue;
    if (event->Err) logs::LogFatal(event->Err.message());
    prints::Event(*event, out);
    last = event;
  }
  return last;
}

}  // namespace

namespace {

// The session over `st`; `pending` (shown already) is the stored review to
// answer first, if there is one.
void Run(const adk::AgentPtr& agent, std::istream& in, std::ostream& out, const SessionStore& st,
         adk::AgentEventPtr pending) {
  const Context ctx;
  const std::string& checkPointID = st.CheckPointID;
  auto runner = adk::NewRunner(ctx, {agent, false, st.Store});
  adk::AgentEventPtr last = pending;
  if (last == nullptr) last = Drain(runner->Query(ctx, kUserQuery, {adk::WithCheckPointID(checkPointID)}), out);
  for (;;) {
    if (last == nullptr) logs::LogFatal("last event is nil");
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

    (*info)->ReviewResult = AskForReview(in, out);
    auto resumed = runner->TargetedResume(ctx, checkPointID, {{point.ID, Any(*info)}});
    if (!resumed.ok()) {
      if (Is(resumed.error(), ravo::store::ErrCheckPointClaimed)) {
        logs::LogFatalf("the review of session %q is already being answered by another process", checkPointID);
      }
      logs::LogFatal(resumed.error().message());
    }
    last = Drain(*resumed, out);
  }
  Put(out, "\n--- Conversation Finished ---\n");
}

}  // namespace

void RunReviewSession(const adk::AgentPtr& agent, std::istream& in, std::ostream& out) {
  Run(agent, in, out, SessionStore{store::NewInMemoryStore(), kCheckPointID, "memory"}, nullptr);
}

void RunReviewSession(const adk::AgentPtr& agent, std::istream& in, std::ostream& out, const SessionStore& durable,
                      std::ostream& err) {
  const Context ctx;
  auto pending = adk::NewRunner(ctx, {agent, false, durable.Store})->PendingInterrupt(ctx, durable.CheckPointID);
  if (!pending.ok()) {
    if (!Is(pending.error(), ravo::store::ErrCheckPointNotFound)) logs::LogFatal(pending.error().message());
    Run(agent, in, out, durable, nullptr);
    return;
  }
  err << "session \"" << durable.CheckPointID << "\" has a pending review in " << durable.Name
      << "; resuming it with your answer\n";
  err.flush();
  prints::Event(**pending, out);
  Run(agent, in, out, durable, *pending);
}

}  // namespace ravo::examples::reviewedit
