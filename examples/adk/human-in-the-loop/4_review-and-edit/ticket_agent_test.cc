/*
 * Checks the booking tool by itself, then the agent built around it. For the agent, a model stands
 * in that records the tools and messages it is handed and answers with plain text, so no tool call
 * is made and the run ends after one event. The test keeps its own pointer to the record and reads
 * it once the run's events are drained.
 */
#include "ravo/examples/adk/human-in-the-loop/4_review-and-edit/ticket_agent.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include "ravo/framework/adk/runner.h"
#include "ravo/testing/whole_answer_model.h"

namespace ravo::examples::reviewedit {
namespace {

TEST(BookTicketTool, DescribesItsThreeStringParametersByTheirJSONNames) {
  auto tool = NewBookTicketTool();
  ASSERT_TRUE(tool.ok()) << tool.error().message();
  auto info = (*tool)->Info(Context());
  ASSERT_TRUE(info.ok());
  EXPECT_EQ(info->Name, "BookTicket");
  EXPECT_EQ(info->Desc, "this tool can book ticket of the specific location");
  auto schema = info->ToJSONSchema();
  ASSERT_TRUE(schema.ok());
  ASSERT_NE(*schema, nullptr);
  ASSERT_TRUE((*schema)->Properties.has_value());
  std::vector<std::string> names;
  for (const auto& [name, prop] : *(*schema)->Properties) {
    names.push_back(name);
    ASSERT_NE(prop, nullptr);
    EXPECT_EQ(prop->Type, "string") << name;
  }
  // The comparison is ordered: the properties must come out in this sequence, which is both the
  // order in which bookInput describes its fields and the alphabetical one.
  EXPECT_EQ(names, (std::vector<std::string>{"location", "passenger_name", "passenger_phone_number"}));
}

TEST(BookTicketTool, AnswersSuccessWhateverTheArguments) {
  auto tool = NewBookTicketTool();
  ASSERT_TRUE(tool.ok());
  // The three inputs cover no fields, all fields, and an empty location with two fields missing
  // and an unknown key, "seat"; decoding has to accept each of them for the tool to answer.
  for (const char* args : {"{}", R"({"location":"Beijing","passenger_name":"Tovik","passenger_phone_number":"1"})",
                           R"({"location":"","seat":"12A"})"}) {
    auto out = (*tool)->InvokableRun(Context(), args);
    ASSERT_TRUE(out.ok()) << args << ": " << out.error().message();
    EXPECT_EQ(*out, "success") << args;
  }
}

// Answers at once and keeps what the agent handed it.
class RecordingModel : public ravo::testing::WholeAnswerModel {
 public:
  // Held through a shared_ptr because WithTools returns a new model: the original and the
  // tool-bound copy write to one record, which also outlives them for the test to read. `mu`
  // guards both vectors.
  struct Seen {
    std::mutex mu;
    std::vector<schema::ToolInfo> tools;
    std::vector<schema::MessagePtr> input;
  };
  explicit RecordingModel(std::shared_ptr<Seen> seen) : seen_(std::move(seen)) {}

  Result<schema::MessagePtr> Generate(const Context&, const std::vector<schema::MessagePtr>& in,
                                      const std::vector<ravo::model::Option>&) override {
    std::lock_guard lock(seen_->mu);
    // Each call replaces the previous input, so the record shows the latest call only.
    seen_->input = in;
    auto answer = std::make_shared<schema::Message>();
    answer->Role = schema::Assistant;
    answer->Content = "Which date would you like?";
    return answer;
  }
  // Can record although it is const, since constness covers the pointer `seen_` and not the record
  // it points to. The returned model must share `seen_`, or the input of its Generate calls would
  // be lost to the test.
  Result<std::shared_ptr<ravo::model::ToolCallingChatModel>> WithTools(
      std::vector<schema::ToolInfo> tools) const override {
    std::lock_guard lock(seen_->mu);
    seen_->tools = tools;
    return std::shared_ptr<ravo::model::ToolCallingChatModel>(std::make_shared<RecordingModel>(seen_));
  }

 private:
  std::shared_ptr<Seen> seen_;
};

TEST(TicketAgent, GivesTheModelTheInstructionAndOnlyTheBookingTool) {
  auto seen = std::make_shared<RecordingModel::Seen>();
  adk::AgentPtr agent = NewTicketAgent(std::make_shared<RecordingModel>(seen));
  ASSERT_NE(agent, nullptr);
  EXPECT_EQ(agent->Name(Context()), "TicketBooker");
  EXPECT_EQ(agent->Description(Context()), "An agent that can book tickets");

  auto runner = adk::NewRunner(Context(), {agent, false, nullptr});
  auto iter = runner->Query(Context(), "hello");
  std::vector<adk::AgentEventPtr> events;
  // Next yields an event and a flag; the loop runs until the flag is false, so the whole run is
  // over before the record is examined.
  for (auto [e, ok] = iter.Next(); ok; std::tie(e, ok) = iter.Next()) events.push_back(e);
  ASSERT_EQ(events.size(), 1u);
  ASSERT_EQ(events[0]->Err, nullptr) << events[0]->Err.message();

  std::lock_guard lock(seen->mu);
  ASSERT_EQ(seen->tools.size(), 1u);
  // A bare tool serves as the reference: the review wrapper must show the model the same name and
  // description as the tool inside it.
  auto own = NewBookTicketTool();
  ASSERT_TRUE(own.ok());
  auto want = (*own)->Info(Context());
  ASSERT_TRUE(want.ok());
  EXPECT_EQ(seen->tools[0].Name, want->Name);
  EXPECT_EQ(seen->tools[0].Desc, want->Desc);
  // Two messages are expected: the agent's instruction as the system message, then the query
  // "hello" as the user message.
  ASSERT_EQ(seen->input.size(), 2u);
  EXPECT_EQ(seen->input[0]->Role, schema::System);
  EXPECT_EQ(seen->input[0]->Content, kTicketAgentInstruction);
  EXPECT_EQ(seen->input[1]->Role, schema::User);
  EXPECT_EQ(seen->input[1]->Content, "hello");
}

}  // namespace
}  // namespace ravo::examples::reviewedit
