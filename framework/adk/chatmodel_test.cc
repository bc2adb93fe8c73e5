/*
 * Drives a chat-model agent with scripted models and small function tools, then checks the events
 * it emits, the inputs the model received and the session values left behind. The usual path is to
 * build a config, pass it through the agent helper, run it on a single user message and drain the
 * iterator before looking at anything else. Scripted models keep a shared cursor and record of
 * inputs, so the number of recorded inputs tells how many model calls a run made. Interrupt tests
 * go through a runner with an in-memory checkpoint store, where the checkpoint ID ties the first
 * run to its resume. The concurrency test uses a model without state, since a shared script cursor
 * would mix up the runs.
 */
#include "ravo/framework/adk/chatmodel.h"

// g++ 12 at -O2 reports the std::map inside a braced ChatModelAgentConfig
// temporary as maybe-uninitialized; the map is value-initialised.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "ravo/framework/adk/chatmodel_testing.h"
#include "ravo/framework/adk/flow.h"
#include "ravo/framework/adk/react.h"
#include "ravo/framework/adk/runctx.h"
#include "ravo/framework/adk/runner.h"
#include "ravo/framework/adk/test_agents.h"
#include "ravo/framework/compose/interrupt.h"

namespace ravo::adk {
namespace {

using testing::AssistantMessage;
using testing::Call;
using testing::Drain;
using testing::EchoTool;
using testing::FuncTool;
using testing::ScriptedAgent;
using testing::ScriptedModel;

std::shared_ptr<AgentInput> Input(std::string text, bool streaming = false) {
  auto in = std::make_shared<AgentInput>();
  in->Messages = {schema::UserMessage(std::move(text))};
  in->EnableStreaming = streaming;
  return in;
}

// Fills in a name and description when the test gives none, because the constructor rejects empty
// ones. A failure is recorded with EXPECT, as gtest's fatal assertions only work in functions
// returning void; the caller then gets a null pointer.
std::shared_ptr<ChatModelAgent> NewAgent(ChatModelAgentConfig conf) {
  if (conf.Name.empty()) conf.Name = "agent";
  if (conf.Description.empty()) conf.Description = "an agent";
  auto a = NewChatModelAgent(Context::Background(), conf);
  EXPECT_TRUE(a.ok()) << a.error().message();
  return a.ok() ? *a : nullptr;
}

// Gives null for a missing event, an event without message output, or a message that can't be
// read, so a caller must check before dereferencing where that can happen. For a streamed event
// the chunks come back joined: "Hel" and "lo" read as "Hello".
MessagePtr MessageOf(const AgentEventPtr& e) {
  if (!e || !e->Output || !e->Output->MessageOutput) return nullptr;
  auto m = e->Output->MessageOutput->GetMessage();
  return m.ok() ? *m : nullptr;
}

// Renders the events for failure messages, so a wrong count also shows what arrived. The error is
// tested first, so an event that has both an error and a message prints as an error.
std::string Describe(const std::vector<AgentEventPtr>& events) {
  std::string s;
  for (const auto& e : events) {
    if (e->Err) {
      s += "[err " + e->Err.message() + "]";
    } else if (e->Output && e->Output->MessageOutput) {
      s += "[" + std::string(e->Output->MessageOutput->Role) + " " + e->Output->MessageOutput->ToolName + "]";
    } else {
      s += "[other]";
    }
  }
  return s;
}

TEST(ChatModelAgentTest, RequiredFieldsInOrder) {
  // An empty script is enough here, since construction alone is tested and the model is not run.
  auto model = std::make_shared<ScriptedModel>(std::vector<ScriptedModel::Answer>{});
  struct Case {
    ChatModelAgentConfig conf;
    const char* want;
  };
  // Each case fills in one more field than the one before, which pins the order of the checks: the
  // empty config lacks all three fields, yet only the name is reported.
  const std::vector<Case> cases = {
      {{}, "agent 'Name' is required"},
      {{.Name = "a"}, "agent 'Description' is required"},
      {{.Name = "a", .Description = "d"}, "agent 'Model' is required"},
  };
  for (const Case& c : cases) {
    auto a = NewChatModelAgent(Context::Background(), c.conf);
    ASSERT_FALSE(a.ok());
    EXPECT_EQ(a.error().message(), c.want);
  }
  auto ok = NewChatModelAgent(Context::Background(), {.Name = "a", .Description = "d", .Model = model});
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ((*ok)->Name(Context::Background()), "a");
  EXPECT_EQ((*ok)->Description(Context::Background()), "d");
}

TEST(ChatModelAgentTest, WithoutToolsOneAssistantEventPerRun) {
  for (bool streaming : {false, true}) {
    SCOPED_TRACE(streaming);
    // Two answers for two runs. The first is split into two chunks, which must make "Hello" both
    // when the model is asked for a whole message and when it streams.
    auto model = std::make_shared<ScriptedModel>(std::vector<ScriptedModel::Answer>{
        {AssistantMessage("Hel"), AssistantMessage("lo")}, {AssistantMessage("again")}});
    auto agent = NewAgent({.Instruction = "be brief", .Model = model});
    auto events = Drain(agent->Run(Context::Background(), Input("hi", streaming), {}));
    ASSERT_EQ(events.size(), 1u) << Describe(events);
    EXPECT_EQ(events[0]->Output->MessageOutput->IsStreaming, streaming);
    EXPECT_EQ(events[0]->Output->MessageOutput->Role, schema::Assistant);
    auto msg = MessageOf(events[0]);
    ASSERT_TRUE(msg);
    EXPECT_EQ(msg->Content, "Hello");
    // One model call with two messages: the instruction as the system message, then the user's
    // text.
    auto inputs = model->inputs();
    ASSERT_EQ(inputs.size(), 1u);
    ASSERT_EQ(inputs[0].size(), 2u);
    EXPECT_EQ(inputs[0][0]->Role, schema::System);
    EXPECT_EQ(inputs[0][0]->Content, "be brief");

    // The second run on the same agent takes the next scripted answer, and its stream flag is the
    // same as in the first. It shows that an agent can be run again after its first run has ended.
    events = Drain(agent->Run(Context::Background(), Input("more", streaming), {}));
    ASSERT_EQ(events.size(), 1u) << Describe(events);
    EXPECT_EQ(MessageOf(events[0])->Content, "again");
  }
}

// Checks the stored answer with and without tools and with and without streaming. With streaming,
// the session must hold the joined text and not just one chunk.
TEST(ChatModelAgentTest, OutputKeyStoresAnswerInSession) {
  for (bool withTools : {false, true}) {
    for (bool streaming : {false, true}) {
      SCOPED_TRACE(std::to_string(withTools) + std::to_string(streaming));
      auto model = std::make_shared<ScriptedModel>(
          std::vector<ScriptedModel::Answer>{{AssistantMessage("Hel"), AssistantMessage("lo")}});
      ChatModelAgentConfig conf{.Model = model, .OutputKey = "answer"};
      if (withTools) conf.ToolsConfig.Tools = {EchoTool("echo")};
      auto agent = NewAgent(conf);
      // The test creates the run context itself and keeps hold of it, because the session values
      // are read back through this same context after the run.
      Context ctx = ctxWithNewRunCtx(Context::Background(), Input("hi", streaming));
      auto events = Drain(agent->Run(ctx, Input("hi", streaming), {}));
      ASSERT_EQ(events.size(), 1u) << Describe(events);
      EXPECT_EQ(MessageOf(events[0])->Content, "Hello");
      // Read only after the drain, when the whole answer has been produced.
      auto values = GetSessionValues(ctx);
      ASSERT_EQ(values.count("answer"), 1u);
      EXPECT_EQ(values["answer"].Get<std::string>(), "Hello");
    }
  }
}

TEST(ChatModelAgentTest, FrozenAfterRun) {
  auto model = std::make_shared<ScriptedModel>(std::vector<ScriptedModel::Answer>{});
  auto agent = NewAgent({.Model = model});
  auto other = std::make_shared<ScriptedAgent>("other", nullptr);
  Context ctx = Context::Background();
  // An empty error converts to false, so this first call succeeds. The same call repeated below
  // must fail, because an agent takes one parent only; the sub-agent list follows the same
  // pattern.
  EXPECT_FALSE(agent->OnSetAsSubAgent(ctx, other));
  EXPECT_EQ(agent->OnSetAsSubAgent(ctx, other).message(),
            "agent has already been set as a sub-agent of another agent");
  EXPECT_FALSE(agent->OnSetSubAgents(ctx, {other}));
  EXPECT_EQ(agent->OnSetSubAgents(ctx, {other}).message(), "agent's sub-agents has already been set");

  // The script is empty, so the model answers "done" and the run ends normally. From here on the
  // frozen error replaces the "already set" errors seen above, so the frozen check has to come
  // before them.
  Drain(agent->Run(ctx, Input("hi"), {}));
  for (const Error& e : {agent->OnSetSubAgents(ctx, {other}), agent->OnSetAsSubAgent(ctx, other),
                         agent->OnDisallowTransferToParent(ctx)}) {
    EXPECT_EQ(e.message(), "agent has been frozen after run");
  }
}

// A child points back at its parent for the transfer tool, and the tree is
// still released with the last reference to its root: the parent handed in
// directly, and as a wrapper that nobody keeps once the tree is built.
TEST(ChatModelAgentTest, ATreeOfAgentsGoesAwayWithItsRootAndTheChildStillNamesItsParent) {
  for (bool wrapped : {false, true}) {
    SCOPED_TRACE(wrapped);
    auto childModel = std::make_shared<ScriptedModel>(std::vector<ScriptedModel::Answer>{});
    // Weak pointers watch the two agents without keeping them alive, so they can tell after the
    // block whether the tree was released.
    std::weak_ptr<ChatModelAgent> parentWeak, childWeak;
    {
      auto parent = NewAgent({.Name = "router",
                              .Description = "routes requests",
                              .Model = std::make_shared<ScriptedModel>(std::vector<ScriptedModel::Answer>{})});
      auto child =
          NewAgent({.Name = "billing", .Description = "handles bills", .Instruction = "bill", .Model = childModel});
      parentWeak = parent;
      childWeak = child;
      AgentPtr asParent = parent;
      // The wrapper made here is copied again inside SetSubAgents, so it does not become the root.
      // Once asParent is reset, the child can't count on this wrapper still being there.
      if (wrapped) asParent = toFlowAgent(Context::Background(), parent);
      auto root = SetSubAgents(Context::Background(), asParent, {child});
      ASSERT_TRUE(root.ok()) << root.error().message();
      // Both local references to the parent go, which leaves the returned root to keep it alive.
      // The lock of parentWeak further down depends on that.
      asParent.reset();
      parent.reset();

      // The child runs directly. Its system message must be its own instruction, a blank line, and
      // the transfer text naming the parent, which proves that the child can still reach the
      // parent.
      Drain(child->Run(Context::Background(), Input("refund"), {}));
      auto inputs = childModel->inputs();
      ASSERT_EQ(inputs.size(), 1u);
      EXPECT_EQ(inputs[0][0]->Content,
                "bill\n\n" + genTransferToAgentInstruction(Context::Background(), {parentWeak.lock()}));
    }
    // The root and the child variable left scope with the block. If the child held a strong
    // reference to its parent, the two would keep each other alive and both checks would fail.
    EXPECT_TRUE(parentWeak.expired());
    EXPECT_TRUE(childWeak.expired());
  }
}

TEST(ChatModelAgentTest, TransferToSubAgent) {
  for (bool streaming : {false, true}) {
    SCOPED_TRACE(streaming);
    // A single answer that only asks for a transfer. A second model call would get "done" from the
    // exhausted script and would show up as another recorded input.
    auto model = std::make_shared<ScriptedModel>(std::vector<ScriptedModel::Answer>{
        {AssistantMessage("", {Call("t1", TransferToAgentToolName, R"({"agent_name":"billing"})")})}});
    auto agent = NewAgent({.Instruction = "route", .Model = model, .ToolsConfig = {{.Tools = {EchoTool("echo")}}}});
    auto billing = std::make_shared<ScriptedAgent>("billing", nullptr);
    // The sub-agent must be set before the run, since running freezes the agent.
    ASSERT_FALSE(agent->OnSetSubAgents(Context::Background(), {billing}));

    // The agent runs without a flow wrapper, so nobody follows the transfer and billing stays
    // idle. The two events are the assistant's call and the tool's confirmation.
    auto events = Drain(agent->Run(Context::Background(), Input("refund", streaming), {}));
    ASSERT_EQ(events.size(), 2u) << Describe(events);

    auto inputs = model->inputs();
    ASSERT_EQ(inputs.size(), 1u) << "the transfer tool returns directly";
    EXPECT_EQ(inputs[0][0]->Content,
              "route\n\n" + genTransferToAgentInstruction(Context::Background(), {billing}));
    // The configured echo tool comes first and the transfer tool is appended after it, hence the
    // check on the last entry.
    auto tools = model->tools();
    ASSERT_EQ(tools.size(), 2u);
    EXPECT_EQ(tools.back().Name, "transfer_to_agent");

    const auto& toolEvent = events[1];
    EXPECT_EQ(toolEvent->Output->MessageOutput->Role, schema::Tool);
    EXPECT_EQ(toolEvent->Output->MessageOutput->ToolName, "transfer_to_agent");
    // Only the whole-message run is expected to carry the transfer action on the tool event. In
    // the streamed run that event has a null action, while the confirmation text is the same in
    // both.
    if (streaming) {
      EXPECT_EQ(toolEvent->Action, nullptr);
    } else {
      ASSERT_TRUE(toolEvent->Action && toolEvent->Action->TransferToAgent);
      EXPECT_EQ(toolEvent->Action->TransferToAgent->DestAgentName, "billing");
    }
    EXPECT_EQ(MessageOf(toolEvent)->Content, "successfully transferred to agent [billing]");
  }
}

TEST(ChatModelAgentTest, ReturnDirectlyToolEndsTheRun) {
  auto model = std::make_shared<ScriptedModel>(std::vector<ScriptedModel::Answer>{
      {AssistantMessage("", {Call("c1", "slow"), Call("c2", "fast")})}});
  // The return-directly tool finishes first, yet its event comes last.
  auto slow = std::make_shared<FuncTool>("slow", [](const Context&, const std::string&) -> Result<std::string> {
    // The delay gives "fast" time to finish first, so the order of the events can't come from the
    // order in which the tools complete.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return std::string("slow result");
  });
  // The second part of the tools config maps tool names to whether their result ends the run. Here
  // only "fast" is marked.
  auto agent = NewAgent({.Model = model,
                         .ToolsConfig = {{.Tools = {slow, EchoTool("fast")}}, {{"fast", true}}}});
  auto events = Drain(agent->Run(Context::Background(), Input("go"), {}));
  ASSERT_EQ(events.size(), 3u) << Describe(events);
  EXPECT_EQ(events[0]->Output->MessageOutput->Role, schema::Assistant);
  EXPECT_EQ(events[1]->Output->MessageOutput->ToolName, "slow");
  EXPECT_EQ(MessageOf(events[1])->ToolCallID, "c1");
  EXPECT_EQ(events[2]->Output->MessageOutput->ToolName, "fast");
  // Call was given no arguments, so they default to "{}" and the echo tool answers "fast:{}".
  EXPECT_EQ(MessageOf(events[2])->Content, "fast:{}");
  // One model input means that the tool results were not sent back for another answer.
  EXPECT_EQ(model->inputs().size(), 1u);
}

TEST(ChatModelAgentTest, ExitToolReturnsDirectly) {
  auto model = std::make_shared<ScriptedModel>(
      std::vector<ScriptedModel::Answer>{{AssistantMessage("", {Call("c1", "exit", R"({"final_result":"42"})")})}});
  // The exit tool is given through its own field and is not listed under the tools or marked as
  // return-directly. Its result must still end the run after one model call.
  auto agent = NewAgent({.Model = model, .Exit = EchoTool("exit")});
  auto events = Drain(agent->Run(Context::Background(), Input("go"), {}));
  ASSERT_EQ(events.size(), 2u) << Describe(events);
  EXPECT_EQ(events[1]->Output->MessageOutput->ToolName, "exit");
  EXPECT_EQ(model->inputs().size(), 1u);
}

TEST(ChatModelAgentTest, ErrorsBecomeEvents) {
  auto model = std::make_shared<ScriptedModel>(
      std::vector<ScriptedModel::Answer>{{AssistantMessage("", {Call("c1", "broken")})}});
  auto broken = std::make_shared<FuncTool>("broken", [](const Context&, const std::string&) -> Result<std::string> {
    return Error::New("tool failed");
  });
  auto agent = NewAgent({.Model = model, .ToolsConfig = {{.Tools = {broken}}}});
  auto events = Drain(agent->Run(Context::Background(), Input("go"), {}));
  // The assistant's call is delivered before the tool fails, so the error is the second event and
  // not the only one.
  ASSERT_EQ(events.size(), 2u) << Describe(events);
  ASSERT_TRUE(events[1]->Err);
  // Looks for the text inside the message, so context added around the tool's error does not break
  // the test.
  EXPECT_NE(events[1]->Err.message().find("tool failed"), std::string::npos) << events[1]->Err.message();

  // A failing input builder ends the run with its error, graph or not.
  for (bool withTools : {false, true}) {
    // The model is the one used above, but it is not reached: the input builder fails before any
    // model call, so the error is the only event.
    ChatModelAgentConfig conf{.Model = model};
    conf.GenModelInput = [](const Context&, const std::string&, const std::shared_ptr<AgentInput>&)
        -> Result<std::vector<MessagePtr>> { return Error::New("no input"); };
    if (withTools) conf.ToolsConfig.Tools = {EchoTool("echo")};
    auto events = Drain(NewAgent(conf)->Run(Context::Background(), Input("go"), {}));
    ASSERT_EQ(events.size(), 1u) << Describe(events);
    // The builder's error must arrive unchanged here, unlike the tool error above, which is
    // matched by substring.
    EXPECT_EQ(events[0]->Err.message(), "no input");
  }
}

TEST(ChatModelAgentTest, DefaultGenModelInput) {
  struct Case {
    const char* name;
    std::string instruction;
    std::map<std::string, Any> values;
    std::vector<std::string> want;  // contents, system message first when present
  };
  // Placeholders are filled only when the session holds values: with user set to Ann, "You serve
  // {user}." becomes "You serve Ann.", while an empty session leaves the braces as text. An empty
  // instruction adds no system message, so only "hi" remains.
  const std::vector<Case> cases = {
      {"placeholder filled", "You serve {user}.", {{"user", Any(std::string("Ann"))}}, {"You serve Ann.", "hi"}},
      {"no session values keeps braces", "You serve {user}.", {}, {"You serve {user}.", "hi"}},
      {"empty instruction", "", {{"user", Any(std::string("Ann"))}}, {"hi"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new run context for each case keeps the session values of one case out of the next.
    Context ctx = ctxWithNewRunCtx(Context::Background(), Input("hi"));
    AddSessionValues(ctx, c.values);
    auto msgs = defaultGenModelInput(ctx, c.instruction, Input("hi"));
    ASSERT_TRUE(msgs.ok()) << msgs.error().message();
    ASSERT_EQ(msgs->size(), c.want.size());
    for (size_t i = 0; i < c.want.size(); ++i) EXPECT_EQ((*msgs)[i]->Content, c.want[i]);
    if (!c.instruction.empty()) {
      EXPECT_EQ((*msgs)[0]->Role, schema::System);
    }
  }
  // A placeholder without a value is a rendering error.
  Context ctx = ctxWithNewRunCtx(Context::Background(), Input("hi"));
  // An unrelated value makes the session non-empty, so the instruction is rendered and the missing
  // user value becomes an error. With no values at all, the same text would pass through as it is.
  AddSessionValue(ctx, "other", Any(std::string("x")));
  EXPECT_FALSE(defaultGenModelInput(ctx, "You serve {user}.", Input("hi")).ok());
}

TEST(ChatModelAgentTest, ResumeRejectsBadStateAndData) {
  auto model = std::make_shared<ScriptedModel>(std::vector<ScriptedModel::Answer>{});
  auto agent = NewAgent({.Name = "bob", .Model = model, .ToolsConfig = {{.Tools = {EchoTool("echo")}}}});
  struct Case {
    Any state;
    Any data;
    std::string want;
  };
  // The cases follow the order of the checks. No state fails first, then a state of type int, and
  // only a string state gets far enough for the resume data's type to be rejected.
  const std::vector<Case> cases = {
      {Any(), Any(), "ChatModelAgent.Resume: agent 'bob' was asked to resume but has no state"},
      {Any(7), Any(),
       "ChatModelAgent.Resume: agent 'bob' was asked to resume but has invalid interrupt state type: int"},
      {Any(std::string("bytes")), Any(std::string("x")),
       "ChatModelAgent.Resume: agent 'bob' was asked to resume but has invalid resume data type: string"},
  };
  for (const Case& c : cases) {
    auto info = std::make_shared<ResumeInfo>();
    info->InterruptState = c.state;
    info->ResumeData = c.data;
    auto events = Drain(agent->Resume(Context::Background(), info, {}));
    ASSERT_EQ(events.size(), 1u) << Describe(events);
    EXPECT_EQ(events[0]->Err.message(), c.want);
  }
  // None of the rejected resumes may have reached the model.
  EXPECT_EQ(model->inputs().size(), 0u);
}

// An in-memory checkpoint store for runner round trips.
class MemStore : public core::CheckPointStore {
 public:
  // An unknown ID is a success with an empty optional, not an error. The polling test below relies
  // on this to tell "not written yet" from a failure.
  Result<std::optional<std::string>> Get(const Context&, const std::string& id) override {
    std::lock_guard<std::mutex> lk(mu_);
    auto it = data_.find(id);
    if (it == data_.end()) return std::optional<std::string>();
    return std::optional<std::string>(it->second);
  }
  // Writing the same ID again replaces the earlier checkpoint.
  Error Set(const Context&, const std::string& id, std::string bytes) override {
    std::lock_guard<std::mutex> lk(mu_);
    data_[id] = std::move(bytes);
    return nullptr;
  }

 private:
  // Guards data_, because a test may poll Get while the run is still going on and calls Set.
  std::mutex mu_;
  std::map<std::string, std::string> data_;
};

// Needs the graph engine to write its checkpoint into the agent's store when
// a run is interrupted, and to resume from it; enable once it does.
TEST(ChatModelAgentTest, ToolInterruptAndResumeThroughRunner) {
  // What the tool saw on its resumed call. It is shared with the tool's closure, which therefore
  // can't outlive it, and the mutex covers the tool and the test reading from different threads.
  struct Seen {
    std::mutex mu;
    bool resumed = false;
    std::string state, data;
  };
  auto seen = std::make_shared<Seen>();
  // This tool runs twice. The first call finds no earlier interrupt, so it interrupts and saves
  // its arguments as state; the second call gets those arguments back as state, together with the
  // data given to the resume, and returns a result.
  auto review = std::make_shared<FuncTool>("review", [seen](const Context& ctx,
                                                           const std::string& args) -> Result<std::string> {
    auto [wasInterrupted, hasState, state] = core::GetInterruptState<std::string>(ctx);
    if (!wasInterrupted) return compose::StatefulInterrupt(ctx, Any(std::string("please review")), Any(args));
    auto [isTarget, hasData, data] = core::GetResumeContext<std::string>(ctx);
    std::lock_guard<std::mutex> lk(seen->mu);
    seen->resumed = true;
    seen->state = state;
    seen->data = data;
    return std::string("approved");
  });
  // The first answer is used before the interrupt and the second after the resume, as the cursor
  // lives in the model and not in the checkpoint.
  auto model = std::make_shared<ScriptedModel>(std::vector<ScriptedModel::Answer>{
      {AssistantMessage("", {Call("c1", "review", R"({"x":1})")})}, {AssistantMessage("booked")}});
  auto agent = NewAgent({.Name = "booker", .Model = model, .ToolsConfig = {{.Tools = {review}}}});
  auto store = std::make_shared<MemStore>();
  auto runner = NewRunner(Context::Background(), {agent, false, store});

  auto events = Drain(runner->Query(Context::Background(), "book", {WithCheckPointID("1")}));
  // The assistant's call comes first and the interrupt second.
  ASSERT_EQ(events.size(), 2u) << Describe(events);
  const auto& ie = events[1];
  ASSERT_TRUE(ie->Action && ie->Action->Interrupted) << Describe(events);
  const auto* info = ie->Action->Interrupted->Data.As<std::shared_ptr<ChatModelAgentInterruptInfo>>();
  ASSERT_TRUE(info && *info);
  EXPECT_FALSE((*info)->Data.empty());
  ASSERT_EQ(ie->Action->Interrupted->InterruptContexts.size(), 1u);
  // The ID names the exact point that was interrupted. The resume uses it as the key under which
  // that point finds its data.
  std::string id = ie->Action->Interrupted->InterruptContexts[0]->ID;

  auto resumed = runner->TargetedResume(Context::Background(), "1", {{id, Any(std::string("yes"))}});
  ASSERT_TRUE(resumed.ok()) << resumed.error().message();
  events = Drain(*resumed);
  // The resumed run yields just the tool result and the final answer. The assistant message that
  // asked for the tool was already delivered and is not repeated.
  ASSERT_EQ(events.size(), 2u) << Describe(events);
  EXPECT_EQ(MessageOf(events[0])->Content, "approved");
  EXPECT_EQ(MessageOf(events[1])->Content, "booked");
  std::lock_guard<std::mutex> lk(seen->mu);
  EXPECT_TRUE(seen->resumed);
  // The state is the arguments of the original call, carried through the checkpoint, while "yes"
  // came in with the resume.
  EXPECT_EQ(seen->state, R"({"x":1})");
  EXPECT_EQ(seen->data, "yes");
}

// A reader that stops after the first event and drops its iterator leaves
// the rest of the run to go on without it: the interrupt still reaches the
// runner, which still writes the checkpoint.
TEST(ChatModelAgentTest, AReaderThatStopsEarlyStillGetsTheCheckpointWritten) {
  for (bool streaming : {false, true}) {
    SCOPED_TRACE(streaming ? "streamed answers" : "whole answers");
    // Interrupts on each call, as this test never resumes.
    auto review = std::make_shared<FuncTool>("review", [](const Context& ctx, const std::string& args) -> Result<std::string> {
      return compose::StatefulInterrupt(ctx, Any(std::string("please review")), Any(args));
    });
    auto model = std::make_shared<ScriptedModel>(
        std::vector<ScriptedModel::Answer>{{AssistantMessage("", {Call("c1", "review", R"({"x":1})")})}});
    auto agent = NewAgent({.Name = "booker", .Model = model, .ToolsConfig = {{.Tools = {review}}}});
    auto store = std::make_shared<MemStore>();
    auto runner = NewRunner(Context::Background(), {agent, streaming, store});
    {
      // The block ends the iterator's life after one event, which is what abandons the run.
      auto iter = runner->Query(Context::Background(), "book", {WithCheckPointID("1")});
      auto [first, ok] = iter.Next();
      ASSERT_TRUE(ok);
      ASSERT_TRUE(first && !first->Err) << (first ? first->Err.message() : "no event");
    }
    bool written = false;
    // Polls up to 1000 times with 10 ms between tries, about ten seconds in all, because nothing
    // is left to signal when the abandoned run ends. It stops at the first checkpoint found.
    for (int i = 0; i < 1000 && !written; ++i) {
      auto got = store->Get(Context::Background(), "1");
      written = got.ok() && got->has_value();
      if (!written) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(written) << "the checkpoint of the abandoned run was not written";
  }
}

}  // namespace
}  // namespace ravo::adk

namespace ravo::adk {
namespace {

// Calls the tool "echo" while the input holds no tool result, then answers.
class CallThenAnswerModel : public model::ToolCallingChatModel {
 public:
  // Decides from the input alone and keeps no members, so any number of runs can share one
  // instance without a lock.
  Result<MessagePtr> Generate(const Context&, const std::vector<MessagePtr>& input,
                              const std::vector<model::Option>& = {}) override {
    for (const auto& m : input) {
      if (m && m->Role == schema::Tool) return AssistantMessage("answered " + m->Content, {});
    }
    return AssistantMessage("", {Call("c1", "echo", R"({"n":1})")});
  }
  // Wraps the whole answer as a stream of one chunk, so both modes give the same content.
  Result<schema::StreamReader<MessagePtr>> Stream(const Context& ctx, const std::vector<MessagePtr>& input,
                                                  const std::vector<model::Option>& opts = {}) override {
    auto m = Generate(ctx, input, opts);
    if (!m.ok()) return m.error();
    return schema::StreamReaderFromArray<MessagePtr>({*m});
  }
  // The tools are ignored and a new instance is returned; with no state to carry over, it behaves
  // just like this one.
  Result<std::shared_ptr<model::ToolCallingChatModel>> WithTools(std::vector<schema::ToolInfo>) const override {
    return std::shared_ptr<model::ToolCallingChatModel>(std::make_shared<CallThenAnswerModel>());
  }
};

// One agent, its tool round included, run from eight threads at once: every
// run sees its own tool call, result and answer (and the sanitizer build
// sees no race in the shared graph).
TEST(ChatModelAgentTest, OneAgentRunsFromManyThreadsAtOnce) {
  auto agent = NewAgent({.Model = std::make_shared<CallThenAnswerModel>(),
                         .ToolsConfig = {{.Tools = {EchoTool("echo")}}}});
  // Stops here if construction failed, before the threads would dereference a null agent.
  ASSERT_NE(agent, nullptr);
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 5; ++i) {
        // Alternates streamed and whole runs, offset by the thread number, so both modes are in
        // flight together.
        auto events = Drain(agent->Run(Context::Background(), Input("go", (t + i) % 2 == 0), {}));
        // A complete run has three events: the tool call, its result and the answer. A run that
        // falls short is left out of the count, and the total below then exposes it.
        if (events.size() != 3) continue;
        auto tool = MessageOf(events[1]);
        auto answer = MessageOf(events[2]);
        if (tool && tool->Content == R"(echo:{"n":1})" && answer && answer->Content == R"(answered echo:{"n":1})")
          ++good;
      }
    });
  }
  // The threads capture locals by reference, so they must all be joined before the count is read
  // and the function returns.
  for (auto& th : threads) th.join();
  // Eight threads with five runs each.
  EXPECT_EQ(good.load(), 40);
}

}  // namespace
}  // namespace ravo::adk
