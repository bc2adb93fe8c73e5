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

void RunReviewSession(const adk::AgentPtr& agent, std::istream& in, std::ostream& out, bool streaming) {
  const Context ctx;
  auto runner = adk::NewRunner(ctx, {agent, streaming, store::NewInMemoryStore()});
  adk::AgentEventIterator iter = runner->Query(ctx, kUserQuery, {adk::WithCheckPointID(kCheckPointID)});
  for (;;) {
    adk::AgentEventPtr last = Drain(iter, out);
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
    auto resumed = runner->TargetedResume(ctx, kCheckPointID, {{point.ID, Any(*info)}});
    if (!resumed.ok()) logs::LogFatal(resumed.error().message());
    iter = *resumed;
  }
  Put(out, "\n--- Conversation Finished ---\n");
}

}  // namespace ravo::examples::reviewedit
