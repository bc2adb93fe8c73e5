/*
 * Runs real ReAct graphs against a scripted model and small tools. The compile helper takes the
 * graph from newReact through to a runnable, and each test then looks at the final message, the
 * error or the inputs the model recorded. The number of recorded inputs shows which way the graph
 * went: one more input means the tools' results went back to the model. Once its script is used
 * up, the model answers "done", which ends the loop.
 */
#include "ravo/framework/adk/react.h"

#include <gtest/gtest.h>

#include "ravo/framework/adk/chatmodel_testing.h"
#include "ravo/framework/adk/test_agents.h"
#include "ravo/framework/compose/graph_state.h"

namespace ravo::adk {
namespace {

using testing::AssistantMessage;
using testing::Call;
using testing::EchoTool;
using testing::FuncTool;
using testing::ScriptedModel;
using Messages = std::vector<MessagePtr>;

// Errors from newReact are passed on as they are, so a test can check a failed build by its
// message. The default maxIterations of 0 selects the budget of 20.
Result<compose::RunnablePtr<Messages, MessagePtr>> compile(const std::shared_ptr<ScriptedModel>& model,
                                                           std::vector<std::shared_ptr<tool::BaseTool>> tools,
                                                           std::map<std::string, bool> returnDirectly = {},
                                                           int maxIterations = 0) {
  reactConfig conf;
  conf.model = model;
  conf.toolsConfig = std::make_shared<compose::ToolsNodeConfig>();
  conf.toolsConfig->Tools = std::move(tools);
  conf.toolsReturnDirectly = std::move(returnDirectly);
  conf.agentName = "agent";
  conf.maxIterations = maxIterations;
  auto g = newReact(Context::Background(), conf);
  if (!g.ok()) return g.error();
  // The default step limit of the engine is below what twenty model calls need.
  return (*g)->Compile(Context::Background(), {compose::WithMaxRunSteps(1000)});
}

// The model asks for `tool` on every call.
std::vector<ScriptedModel::Answer> alwaysCall(const std::string& tool, int n) {
  // Call IDs count up from c0, so a script with n = 1 holds the single call c0, which later tests
  // look for by name.
  std::vector<ScriptedModel::Answer> script;
  for (int i = 0; i < n; ++i) script.push_back({AssistantMessage("", {Call("c" + std::to_string(i), tool)})});
  return script;
}

TEST(ReactTest, IterationBudget) {
  struct Case {
    int maxIterations;
    size_t allowedCalls;
  };
  // Zero and negative values both fall back to 20, while positive ones are taken as they are.
  for (const Case& c : {Case{0, 20}, Case{-3, 20}, Case{1, 1}, Case{3, 3}}) {
    SCOPED_TRACE(c.maxIterations);
    // Thirty scripted calls outlast the largest budget of 20, so only the budget can end these
    // runs.
    auto model = std::make_shared<ScriptedModel>(alwaysCall("echo", 30));
    auto r = compile(model, {EchoTool("echo")}, {}, c.maxIterations);
    ASSERT_TRUE(r.ok()) << r.error().message();
    auto out = (*r)->Invoke(Context::Background(), {schema::UserMessage("hi")});
    ASSERT_FALSE(out.ok());
    EXPECT_TRUE(Is(out.error(), ErrExceedMaxIterations)) << out.error().message();
    // The refused call fails in the pre-handler, before the model is reached, so it leaves no
    // input behind: a budget of 3 records three inputs, not four.
    EXPECT_EQ(model->inputs().size(), c.allowedCalls);
  }
}

TEST(ReactTest, ConversationGrowsInState) {
  // One scripted call gives exactly one round through the tools; the second model call then finds
  // the script empty.
  auto model = std::make_shared<ScriptedModel>(alwaysCall("echo", 1));
  auto r = compile(model, {EchoTool("echo")});
  ASSERT_TRUE(r.ok()) << r.error().message();
  auto out = (*r)->Invoke(Context::Background(), {schema::SystemMessage("sys"), schema::UserMessage("hi")});
  ASSERT_TRUE(out.ok()) << out.error().message();
  EXPECT_EQ((*out)->Content, "done");
  auto inputs = model->inputs();
  ASSERT_EQ(inputs.size(), 2u);
  // The second call sees the input, the assistant's call and the tool result.
  ASSERT_EQ(inputs[1].size(), 4u);
  // Positions 0 and 1 hold the system and user messages, 2 the model's answer and 3 the tool
  // result, which is tied to its call by the ID c0.
  EXPECT_EQ(inputs[1][2]->ToolCalls.size(), 1u);
  EXPECT_EQ(inputs[1][3]->Role, schema::Tool);
  EXPECT_EQ(inputs[1][3]->Content, "echo:{}");
  EXPECT_EQ(inputs[1][3]->ToolCallID, "c0");
  // The tool list reaches the model through WithTools while the graph is being built.
  ASSERT_EQ(model->tools().size(), 1u);
  EXPECT_EQ(model->tools()[0].Name, "echo");
}

TEST(ReactTest, BranchDecidesOnFirstChunkWithToolCalls) {
  // Text first, nothing second, the call third: the tools still run.
  auto model = std::make_shared<ScriptedModel>(std::vector<ScriptedModel::Answer>{
      {AssistantMessage("let me "), AssistantMessage("check"), AssistantMessage("", {Call("c1", "echo")})}});
  auto r = compile(model, {EchoTool("echo")});
  ASSERT_TRUE(r.ok()) << r.error().message();
  auto sr = (*r)->Stream(Context::Background(), {schema::UserMessage("hi")});
  ASSERT_TRUE(sr.ok()) << sr.error().message();
  // Joins the streamed chunks into one message, so the result can be compared like that of Invoke.
  auto out = schema::ConcatMessageStream(std::move(sr).value());
  ASSERT_TRUE(out.ok()) << out.error().message();
  EXPECT_EQ((*out)->Content, "done");
  // A second input proves that the tools node ran: had the branch settled on the first chunk, the
  // graph would have ended after one call.
  ASSERT_EQ(model->inputs().size(), 2u);
  EXPECT_EQ(model->inputs()[1].back()->Content, "echo:{}");
}

// One answer calls both tools, and the flags alone decide the ending. Ending directly takes one
// model call; going back to the model takes a second, which answers "done".
TEST(ReactTest, ReturnDirectlyEndsWithThatToolsResult) {
  struct Case {
    const char* name;
    std::map<std::string, bool> returnDirectly;
    std::string wantContent;
    size_t wantModelCalls;
  };
  // In the first case the pre-handler sets the ID to ca and then to cb, so the converter picks the
  // result "b:{}". With b set to false only ca is ever stored, which gives "a:{}".
  const std::vector<Case> cases = {
      {"last flagged call wins", {{"a", true}, {"b", true}}, "b:{}", 1},
      {"only the first flagged", {{"a", true}}, "a:{}", 1},
      {"none flagged goes back to the model", {}, "done", 2},
      {"an entry set to false is not flagged", {{"a", true}, {"b", false}}, "a:{}", 1},
      {"only false entries go back to the model", {{"a", false}, {"b", false}}, "done", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case runs through both Stream and Invoke, which must agree on the content and on the
    // number of model calls.
    for (bool streaming : {false, true}) {
      SCOPED_TRACE(streaming);
      auto model = std::make_shared<ScriptedModel>(
          std::vector<ScriptedModel::Answer>{{AssistantMessage("", {Call("ca", "a"), Call("cb", "b")})}});
      auto r = compile(model, {EchoTool("a"), EchoTool("b")}, c.returnDirectly);
      ASSERT_TRUE(r.ok()) << r.error().message();
      // A Result needs a starting value; an error makes the check below fail unless one of the
      // branches replaces it.
      Result<MessagePtr> out = Error::New("not run");
      if (streaming) {
        auto sr = (*r)->Stream(Context::Background(), {schema::UserMessage("hi")});
        ASSERT_TRUE(sr.ok()) << sr.error().message();
        out = schema::ConcatMessageStream(std::move(sr).value());
      } else {
        out = (*r)->Invoke(Context::Background(), {schema::UserMessage("hi")});
      }
      ASSERT_TRUE(out.ok()) << out.error().message();
      EXPECT_EQ((*out)->Content, c.wantContent);
      EXPECT_EQ(model->inputs().size(), c.wantModelCalls);
    }
  }
}

TEST(ReactTest, ToolGenActionsArePoppedOnce) {
  std::vector<std::shared_ptr<AgentAction>> popped;
  std::pair<std::string, bool> rd;
  // The calls are made from inside a tool because State is reachable only through the context of a
  // running graph. What they return is kept in outer variables and checked after the run.
  auto tool = std::make_shared<FuncTool>("t", [&](const Context& ctx, const std::string&) -> Result<std::string> {
    if (Error e = SendToolGenAction(ctx, "t", NewTransferToAgentAction("first"))) return e;
    // Same tool name, so this replaces "first"; the first pop therefore yields "second" and the
    // next one null.
    if (Error e = SendToolGenAction(ctx, "t", NewTransferToAgentAction("second"))) return e;
    popped.push_back(popToolGenAction(ctx, "t"));
    popped.push_back(popToolGenAction(ctx, "t"));
    // The tools node's pre-handler sets the mark before any tool runs, so the tool can already see
    // its own call ID, c0.
    rd = getReturnDirectlyToolCallID(ctx);
    return std::string("ok");
  });
  auto model = std::make_shared<ScriptedModel>(alwaysCall("t", 1));
  auto r = compile(model, {tool}, {{"t", true}});
  ASSERT_TRUE(r.ok()) << r.error().message();
  auto out = (*r)->Invoke(Context::Background(), {schema::UserMessage("hi")});
  ASSERT_TRUE(out.ok()) << out.error().message();
  // The size is asserted first because the lines below index into the vector.
  ASSERT_EQ(popped.size(), 2u);
  ASSERT_TRUE(popped[0] && popped[0]->TransferToAgent);
  EXPECT_EQ(popped[0]->TransferToAgent->DestAgentName, "second");
  EXPECT_EQ(popped[1], nullptr);
  EXPECT_EQ(rd, std::make_pair(std::string("c0"), true));

  // Outside a ReAct graph there is no state to record into.
  EXPECT_TRUE(SendToolGenAction(Context::Background(), "t", NewTransferToAgentAction("x")));
}

// The good tool comes first, so the failure arises partway through the list. The error passes from
// genToolInfos through newReact to the helper before anything is compiled.
TEST(ReactTest, ToolInfoFailureFailsTheBuild) {
  class BadTool : public tool::InvokableTool {
   public:
    Result<schema::ToolInfo> Info(const Context&) override { return Error::New("no info"); }
    Result<std::string> InvokableRun(const Context&, const std::string&, const std::vector<tool::Option>&) override {
      return std::string();
    }
  };
  auto model = std::make_shared<ScriptedModel>(std::vector<ScriptedModel::Answer>{});
  auto r = compile(model, {EchoTool("ok"), std::make_shared<BadTool>()});
  ASSERT_FALSE(r.ok());
  // The exact match shows that the tool's own error arrives without any added text.
  EXPECT_EQ(r.error().message(), "no info");
}

}  // namespace
}  // namespace ravo::adk
