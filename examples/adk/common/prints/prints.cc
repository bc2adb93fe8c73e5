#include "ravo/examples/adk/common/prints/prints.h"

#include <iostream>
#include <map>
#include <mutex>
#include <string_view>
#include <vector>

#include "ravo/examples/adk/common/prints/console.h"
#include "ravo/examples/adk/common/prints/text_form.h"
#include "ravo/examples/adk/common/tool/review_records.h"
#include "ravo/examples/internal/logs/logs.h"
#include "ravo/framework/schema/concat.h"
#include "ravo/platform/format.h"

namespace ravo::examples::prints {
namespace {

// A content chunk that brings the row to this many bytes is put on a new row.
constexpr size_t kRowLimit = 120;

void RegisterApplicationTextForms() {
  static std::once_flag once;
  std::call_once(once, [] {
    RegisterTextForm<tool::ReviewEditInfo>();
    RegisterTextForm<tool::ApprovalInfo>();
    RegisterTextForm<tool::FollowUpInfo>();
  });
}

// Writes every piece through the console's `Put`: control characters that
// a model or tool put into its text show as escapes, and each piece is
// flushed at once.
class Printer {
 public:
  explicit Printer(std::ostream& out) : out_(out) {}
  void Put(std::string_view s) { prints::Put(out_, s); }

 private:
  std::ostream& out_;
};

// "[{A} {B}]": each step as its agent name in braces.
std::string PathText(const std::vector<adk::RunStep>& path) {
  std::string out = "[";
  for (size_t i = 0; i < path.size(); ++i) {
    if (i > 0) out += ' ';
    out += '{';
    out += path[i].String();
    out += '}';
  }
  out += ']';
  return out;
}

void PutToolCall(Printer& p, const schema::ToolCall& call) {
  p.Put(Sprintf("\ntool name: %s", call.Function.Name));
  p.Put(Sprintf("\narguments: %s", call.Function.Arguments));
}

void PutWholeMessage(Printer& p, const schema::Message& msg) {
  if (!msg.Content.empty()) {
    p.Put(Sprintf(msg.Role == schema::Tool ? "\ntool response: %s" : "\nanswer: %s", msg.Content));
  }
  for (const auto& call : msg.ToolCalls) PutToolCall(p, call);
}

// Writes a streamed message; false when the stream failed (the failure has
// been written and the block ends there).
bool PutStreamedMessage(Printer& p, adk::MessageStreamReader stream) {
  bool started = false;
  size_t row = 0;
  // The fragments of each call index, in arrival order. Ordered by index so
  // that the output does not depend on hashing.
  std::map<int, std::vector<schema::MessagePtr>> fragments;
  for (;;) {
    auto [chunk, err] = stream.Recv();
    if (err == ErrEOF) break;
    if (err) {
      stream.Close();
      p.Put(Sprintf("error: %v", err));
      return false;
    }
    if (chunk == nullptr) continue;
    if (!chunk->Content.empty()) {
      if (!started) p.Put(chunk->Role == schema::Tool ? "\ntool response: " : "\nanswer: ");
      row += chunk->Content.size();
      if (chunk->Content.find('\n') != std::string::npos) {
        row = 0;
      } else if (row >= kRowLimit) {
        p.Put("\n");
        row = 0;
      }
      p.Put(chunk->Content);
      started = true;
    }
    for (const auto& call : chunk->ToolCalls) {
      if (!call.Index) logs::Fatalf("index is nil");
      auto fragment = std::make_shared<schema::Message>();
      fragment->Role = chunk->Role;
      schema::ToolCall part;
      part.Index = call.Index;
      part.ID = call.ID;
      part.Type = call.Type;
      part.Function.Name = call.Function.Name;
      part.Function.Arguments = call.Function.Arguments;
      fragment->ToolCalls.push_back(std::move(part));
      fragments[*call.Index].push_back(std::move(fragment));
    }
  }
  stream.Close();
  for (const auto& [index, group] : fragments) {
    auto joined = schema::ConcatMessages(group);
    if (!joined.ok()) logs::LogFatal(Visible(Sprintf("ConcatMessage failed: %v", joined.error())));
    const auto& calls = (*joined)->ToolCalls;
    if (!calls.empty()) PutToolCall(p, calls.front());
  }
  return true;
}

void PutAction(Printer& p, const adk::AgentAction& action) {
  if (action.TransferToAgent)
    p.Put(Sprintf("\naction: transfer to %v", action.TransferToAgent->DestAgentName));
  if (action.Interrupted) {
    for (const auto& ctx : action.Interrupted->InterruptContexts) {
      const Any info = ctx ? ctx->Info : Any();
      if (auto text = TextForm(info)) {
        p.Put(Sprintf("\n%s", *text));
      } else {
        p.Put(Sprintf("\n%v", info));
      }
    }
  }
  if (action.Exit) p.Put("\naction: exit");
}

}  // namespace

void Event(const adk::AgentEvent& event) { Event(event, std::cout); }

void Event(const adk::AgentEvent& event, std::ostream& out) {
  RegisterApplicationTextForms();
  Printer p(out);
  p.Put(Sprintf("name: %s\npath: %s", event.AgentName, PathText(event.RunPath)));
  if (event.Output && event.Output->MessageOutput) {
    const adk::MessageVariant& mv = *event.Output->MessageOutput;
    if (mv.Message) {
      PutWholeMessage(p, *mv.Message);
    } else if (mv.MessageStream) {
      if (!PutStreamedMessage(p, mv.MessageStream)) return;
    }
  }
  if (event.Action) PutAction(p, *event.Action);
  if (event.Err) p.Put(Sprintf("\nerror: %v", event.Err));
  p.Put("\n\n");
}

}  // namespace ravo::examples::prints
