// The review session over a scripted ticket agent, for the end-to-end tests.
//
//   scripted_review_session [book|twice|answer|silent|error|error-on-resume]
//
// The agent behaves as the ticket agent does with a model that always calls
// the tool, without any model: it proposes one `BookTicket` call, runs it
// through a tools node holding the review wrapper (which interrupts for
// review) and, once resumed, reports the tool's result and a final answer
// built from it. The modes:
//
//   book             one call, then the final answer (the default)
//   twice            after the first call's result, a second call, reviewed
//                    in a second cycle
//   answer           a final answer without any tool call
//   silent           no event at all
//   error            an error event right after the proposed call
//   error-on-resume  an error event instead of the resumed call
//
// A request other than the session's fixed one is answered with an error
// event, so the tests see it.
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>
#include <utility>

#include "ravo/examples/adk/common/tool/review_edit_tool.h"
#include "ravo/examples/adk/human-in-the-loop/4_review-and-edit/session.h"
#include "ravo/framework/compose/interrupt.h"
#include "ravo/framework/compose/tool_node.h"
#include "ravo/framework/internal/core/interrupt.h"
#include "ravo/framework/schema/jsonschema.h"
#include "ravo/framework/schema/tool.h"
#include "ravo/platform/format.h"
#include "ravo/platform/panic.h"
#include "ravo/platform/task.h"

namespace ravo::examples::reviewedit {
namespace {

using schema::MessagePtr;

constexpr const char* kParameters =
    R"({"type":"object","properties":{"location":{"type":"string"},"passenger_name":{"type":"string"},)"
    R"("passenger_phone_number":{"type":"string"}},"additionalProperties":false,)"
    R"("required":["location","passenger_name","passenger_phone_number"]})";

constexpr const char* kProposed =
    R"({"location":"Beijing","passenger_name":"Tovik","passenger_phone_number":"1234567"})";

// Stands in for the book-ticket tool, with the same parameters; says which
// arguments it booked with.
class ScriptedBookTicket : public ravo::tool::InvokableTool {
 public:
  Result<schema::ToolInfo> Info(const Context&) override {
    schema::ToolInfo info;
    info.Name = "BookTicket";
    info.Desc = "this tool can book ticket of the specific location";
    auto params = std::make_shared<jsonschema::Schema>();
    if (Error err = jsonschema::Unmarshal(kParameters, params.get())) return err;
    info.ParamsOneOf = schema::NewParamsOneOfByJSONSchema(params);
    return info;
  }
  Result<std::string> InvokableRun(const Context&, const std::string& args,
                                   const std::vector<ravo::tool::Option>&) override {
    return "success, booked with " + args;
  }
};

MessagePtr Msg(schema::RoleType role, std::string content) {
  auto m = std::make_shared<schema::Message>();
  m->Role = std::move(role);
  m->Content = std::move(content);
  return m;
}

MessagePtr ProposeCall(const std::string& id) {
  auto m = Msg(schema::Assistant, "");
  schema::ToolCall call;
  call.ID = id;
  call.Type = "function";
  call.Function.Name = "BookTicket";
  call.Function.Arguments = kProposed;
  m->ToolCalls.push_back(std::move(call));
  return m;
}

adk::AgentEventPtr ErrorEvent(Error err) {
  auto e = std::make_shared<adk::AgentEvent>();
  e->Err = std::move(err);
  return e;
}

class ScriptedTicketAgent : public adk::ResumableAgent,
                            public std::enable_shared_from_this<ScriptedTicketAgent> {
 public:
  ScriptedTicketAgent(std::string mode, std::shared_ptr<ScriptedBookTicket> bookTicket)
      : mode_(std::move(mode)) {
    auto node = compose::NewToolNode(
        Context(), {.Tools = {std::make_shared<tool::InvokableReviewEditTool>(std::move(bookTicket))}});
    if (!node.ok()) {
      std::cerr << node.error().message() << "\n";
      std::exit(2);
    }
    node_ = *node;
  }

  std::string Description(const Context&) override { return "An agent that can book tickets"; }
  std::string Name(const Context&) override { return "TicketBooker"; }

  adk::AgentEventIterator Run(const Context& ctx, const std::shared_ptr<adk::AgentInput>& input,
                              const std::vector<adk::AgentRunOption>&) override {
    return Produce([self = shared_from_this(), ctx, input](const adk::AgentEventGenerator& gen) {
      if (input == nullptr || input->Messages.size() != 1 || input->Messages[0] == nullptr ||
          input->Messages[0]->Role != schema::User || input->Messages[0]->Content != kUserQuery) {
        gen.Send(ErrorEvent(Error::New("unexpected request")));
        return;
      }
      if (self->mode_ == "silent") return;
      if (self->mode_ == "answer") {
        gen.Send(adk::EventFromMessage(Msg(schema::Assistant, "Which passenger should I book for?"), {},
                                       schema::Assistant, ""));
        return;
      }
      MessagePtr call = ProposeCall("call_1");
      gen.Send(adk::EventFromMessage(call, {}, schema::Assistant, ""));
      if (self->mode_ == "error") {
        gen.Send(ErrorEvent(Error::New("failed to call model: service unavailable")));
        return;
      }
      self->RunTools(ctx, call, gen);
    });
  }

  adk::AgentEventIterator Resume(const Context& ctx, const std::shared_ptr<adk::ResumeInfo>& info,
                                 const std::vector<adk::AgentRunOption>&) override {
    return Produce([self = shared_from_this(), ctx, info](const adk::AgentEventGenerator& gen) {
      if (info == nullptr || !info->WasInterrupted) {
        gen.Send(ErrorEvent(Error::New("resumed without being interrupted")));
        return;
      }
      if (self->mode_ == "error-on-resume") {
        gen.Send(ErrorEvent(Error::New("failed to resume: model went away")));
        return;
      }
      // The tools node takes its input back from its saved state.
      self->RunTools(ctx, std::make_shared<schema::Message>(), gen);
    });
  }

 private:
  // Runs `body` in a task of its own that always closes the generator.
  template <typename F>
  static adk::AgentEventIterator Produce(F body) {
    auto [iter, gen] = adk::NewAsyncIteratorPair<adk::AgentEventPtr>();
    if (Error err = Go([body = std::move(body), gen = gen]() mutable {
          try {
            body(gen);
          } catch (...) {
            gen.Send(ErrorEvent(PanicErrorFromCurrentException()));
          }
          gen.Close();
        })) {
      gen.Send(ErrorEvent(err));
      gen.Close();
    }
    return iter;
  }

  void RunTools(const Context& ctx, const MessagePtr& input, const adk::AgentEventGenerator& gen) {
    Context nodeCtx = compose::AppendAddressSegment(ctx, core::AddressSegmentNode, "ToolNode");
    auto results = node_->Invoke(nodeCtx, input);
    if (!results.ok()) {
      auto sig = core::FindSignal(results.error());
      if (sig == nullptr) {
        gen.Send(ErrorEvent(results.error()));
        return;
      }
      // The agent stops at its own address, holding the node's interrupt.
      // The node's signal is immutable; it is only shared as a child here.
      auto event = std::make_shared<adk::AgentEvent>();
      event->Action = std::make_shared<adk::AgentAction>();
      event->Action->Interrupted = std::make_shared<adk::InterruptInfo>();
      event->Action->internalInterrupted =
          core::Interrupt(ctx, Any(), Any(), {std::const_pointer_cast<core::InterruptSignal>(sig)});
      gen.Send(event);
      return;
    }
    for (const auto& msg : *results) gen.Send(adk::EventFromMessage(msg, {}, schema::Tool, msg->ToolName));
    const MessagePtr& last = results->back();
    if (mode_ == "twice" && last->ToolCallID == "call_1") {
      MessagePtr call = ProposeCall("call_2");
      gen.Send(adk::EventFromMessage(call, {}, schema::Assistant, ""));
      RunTools(ctx, call, gen);
      return;
    }
    gen.Send(adk::EventFromMessage(Msg(schema::Assistant, "The booking ended with: " + last->Content), {},
                                   schema::Assistant, ""));
  }

  std::string mode_;
  std::shared_ptr<compose::ToolsNode> node_;
};

}  // namespace
}  // namespace ravo::examples::reviewedit

int main(int argc, char** argv) {
  using namespace ravo::examples::reviewedit;
  const std::string mode = argc > 1 ? argv[1] : "book";
  auto bookTicket = std::make_shared<ScriptedBookTicket>();
  RunReviewSession(std::make_shared<ScriptedTicketAgent>(mode, bookTicket), {bookTicket}, std::cin,
                   std::cout);
  return 0;
}
