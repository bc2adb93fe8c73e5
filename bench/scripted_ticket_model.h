// A scripted in-process chat model for benchmarks of the ticket agent: it
// calls BookTicket (with `arguments`) on a fresh request and answers once it
// sees the tool's result; it waits `delay` before every answer. And the
// drain of a run's events that tells whether the booking ran.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "ravo/framework/adk/interface.h"
#include "ravo/framework/components/model/interface.h"
#include "ravo/framework/schema/stream.h"
#include "ravo/testing/whole_answer_model.h"

namespace ravo::bench {

inline constexpr const char* kBookingArguments =
    R"({"location":"Beijing","passenger_name":"Tovik","passenger_phone_number":"1234567"})";

class ScriptedModel : public testing::WholeAnswerModel {
 public:
  explicit ScriptedModel(std::chrono::milliseconds delay, std::string arguments = kBookingArguments)
      : delay_(delay), arguments_(std::move(arguments)) {}

  Result<schema::MessagePtr> Generate(const Context&, const std::vector<schema::MessagePtr>& in,
                                      const std::vector<model::Option>&) override {
    if (delay_.count() > 0) std::this_thread::sleep_for(delay_);
    auto m = std::make_shared<schema::Message>();
    m->Role = schema::Assistant;
    for (const auto& msg : in) {
      if (msg != nullptr && msg->Role == schema::Tool) {
        m->Content = "Your ticket is booked.";
        return m;
      }
    }
    schema::ToolCall call;
    call.ID = "call_1";
    call.Type = "function";
    call.Function.Name = "BookTicket";
    call.Function.Arguments = arguments_;
    m->ToolCalls.push_back(std::move(call));
    return m;
  }

  Result<std::shared_ptr<model::ToolCallingChatModel>> WithTools(std::vector<schema::ToolInfo>) const override {
    return std::shared_ptr<model::ToolCallingChatModel>(std::make_shared<ScriptedModel>(delay_, arguments_));
  }

 private:
  std::chrono::milliseconds delay_;
  std::string arguments_;
};

// Drains `iter`, keeping the last event in `*last` and setting `*booked`
// when the tool answered "success"; false on an error event, which is then
// the last event.
inline bool Drain(const adk::AgentEventIterator& iter, adk::AgentEventPtr* last, bool* booked) {
  for (auto [event, more] = iter.Next(); more; std::tie(event, more) = iter.Next()) {
    if (event == nullptr) continue;
    if (event->Err) {
      *last = event;
      return false;
    }
    auto msg = event->Output && event->Output->MessageOutput ? event->Output->MessageOutput->Message : nullptr;
    if (msg != nullptr && msg->Role == schema::Tool && msg->Content == "success") *booked = true;
    *last = event;
  }
  return true;
}

}  // namespace ravo::bench
