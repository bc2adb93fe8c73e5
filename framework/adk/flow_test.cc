/*
 * Runs small trees of scripted agents and checks which events come out, under which run path, and
 * what each agent was handed. The tree tests join agents with `SetSubAgents`, start them through
 * `RunTree` and collect the events with `Drain`. The scripted agents keep the inputs, options and
 * resume infos they receive, and because the event loop runs as the iterator is read, the tests
 * look at those records after draining. The history rewriter and the transfer instruction are
 * called directly, and the resume test calls the wrapper itself with a context it has prepared by
 * hand.
 */
#include "ravo/framework/adk/flow.h"

#include <future>

#include <gtest/gtest.h>

#include "ravo/framework/adk/runner.h"
#include "ravo/framework/adk/test_agents.h"
#include "ravo/framework/internal/core/resume.h"

namespace ravo::adk {
namespace {

using schema::Message;
using testing::Drain;
using testing::MessageEvent;
using testing::ScriptedAgent;

MessagePtr AssistantMsg(std::string content, std::vector<schema::ToolCall> calls = {}) {
  return testing::AssistantMessage(std::move(content), std::move(calls));
}

schema::ToolCall Call(std::string name, std::string args) {
  schema::ToolCall c;
  // The ID must be built before `name` is moved from on the next line. A call to `lookup` gets the
  // ID `call_lookup`, the same one `ToolMsg` derives from the tool name, so a call and its result
  // pair up without passing IDs around.
  c.ID = "call_" + name;
  c.Function.Name = std::move(name);
  c.Function.Arguments = std::move(args);
  return c;
}

MessagePtr ToolMsg(std::string content, std::string toolName) {
  return schema::ToolMessage(std::move(content), "call_" + toolName, schema::WithToolName(toolName));
}

// Renders each message as "role: content" so a whole history can be compared at once. Tool calls
// and tool names are left out, so an assistant message that only calls a tool shows as "assistant:
// ". The messages must not be null.
std::vector<std::string> Contents(const std::vector<MessagePtr>& msgs) {
  std::vector<std::string> out;
  for (const auto& m : msgs) out.push_back(std::string(m->Role.get()) + ": " + m->Content);
  return out;
}

// The transfer as a model-driven agent performs it: the model's call of the
// transfer tool, then the tool's result carrying the action.
void SendTransfer(const AgentEventGenerator& gen, const std::string& dest) {
  // The call event carries no action; the action rides on the tool result below. A transfer
  // therefore adds two events to the run, which the event counts in the tests build on.
  gen.Send(MessageEvent(AssistantMsg("", {Call(TransferToAgentToolName, R"({"agent_name":")" + dest + R"("})")})));
  gen.Send(MessageEvent(ToolMsg("successfully transferred to agent [" + dest + "]", TransferToAgentToolName),
                        NewTransferToAgentAction(dest)));
}

AgentEventIterator RunTree(const AgentPtr& root, const std::vector<AgentRunOption>& opts = {}) {
  // The runner is a local and is gone by the time the caller reads the iterator, so the iterator
  // has to keep alive whatever it needs. The null store means these runs have no checkpoints.
  Runner runner({root, false, nullptr});
  return runner.Query(Context(), "hi", opts);
}

TEST(HistoryRewriterTest, OtherAgentsMessagesBecomeContextNotes) {
  // The rewriter is built for B, so entries from A are foreign and entries from B are its own.
  auto rewrite = buildDefaultHistoryRewriter("B");
  auto emptyTool = ToolMsg("", "lookup");
  auto system = std::make_shared<Message>();
  system->Role = schema::System;
  system->Content = "ignored";
  // Eight entries give seven messages: the entry with a null message is dropped. The empty tool
  // result, the empty assistant message and the system message each still yield a bare "For
  // context:" note, and the system text does not appear in its note.
  std::vector<HistoryEntryPtr> entries = {
      std::make_shared<HistoryEntry>(HistoryEntry{true, "", schema::UserMessage("hi")}),
      std::make_shared<HistoryEntry>(HistoryEntry{false, "A", AssistantMsg("let me look", {Call("lookup", R"({"q":1})"),
                                                                                           Call("book", "{}")})}),
      std::make_shared<HistoryEntry>(HistoryEntry{false, "A", ToolMsg("found it", "lookup")}),
      std::make_shared<HistoryEntry>(HistoryEntry{false, "A", emptyTool}),
      std::make_shared<HistoryEntry>(HistoryEntry{false, "A", AssistantMsg("")}),
      std::make_shared<HistoryEntry>(HistoryEntry{false, "A", system}),
      std::make_shared<HistoryEntry>(HistoryEntry{false, "B", ToolMsg("mine", "own")}),
      std::make_shared<HistoryEntry>(HistoryEntry{false, "A", nullptr}),
  };
  auto got = rewrite(Context(), entries);
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(Contents(*got),
            (std::vector<std::string>{
                "user: hi",
                "user: For context: [A] said: let me look. [A] called tool: `lookup` with arguments: {\"q\":1}. [A] "
                "called tool: `book` with arguments: {}.",
                "user: For context: [A] `lookup` tool returned result: found it.",
                "user: For context:",
                "user: For context:",
                "user: For context:",
                "tool: mine",  // the agent's own message keeps its role
            }));
  // `Contents` does not show tool names, so this separately checks that B's own tool message, last
  // of the seven, kept its name.
  EXPECT_EQ((*got)[6]->ToolName, "own");
}

// The skip option changes what B receives, not what the caller sees: both cases expect the same
// three events, while B's input shrinks from three messages to the user's one.
TEST(TransferTest, DestinationBuildsItsInputFromHistory) {
  struct Case {
    const char* name;
    bool skipTransferMessages;
    std::vector<std::string> wantInput;
  };
  std::vector<Case> cases = {
      {"transfer messages rewritten",
       false,
       {"user: hi",
        "user: For context: [A] called tool: `transfer_to_agent` with arguments: {\"agent_name\":\"B\"}.",
        "user: For context: [A] `transfer_to_agent` tool returned result: successfully transferred to agent [B]."}},
      {"transfer messages skipped", true, {"user: hi"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = std::make_shared<ScriptedAgent>("A", [](auto&, auto&, auto&, const AgentEventGenerator& gen) {
      SendTransfer(gen, "B");
    });
    auto b = std::make_shared<ScriptedAgent>("B", [](auto&, auto&, auto&, const AgentEventGenerator& gen) {
      gen.Send(MessageEvent(AssistantMsg("B here")));
    });
    auto root = SetSubAgents(Context(), a, {b});
    ASSERT_TRUE(root.ok()) << root.error().message();
    std::vector<AgentRunOption> opts;
    if (c.skipTransferMessages) opts.push_back(WithSkipTransferMessages());
    auto events = Drain(RunTree(*root, opts));

    // Two events from A's transfer plus B's single message.
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0]->AgentName, "A");
    EXPECT_EQ(events[1]->RunPath, (std::vector<RunStep>{RunStep("A")}));
    EXPECT_EQ(events[2]->AgentName, "B");
    EXPECT_EQ(events[2]->RunPath, (std::vector<RunStep>{RunStep("A"), RunStep("B")}));
    EXPECT_FALSE(events[2]->Err);

    // A runs first, so its input is the bare query in both cases.
    ASSERT_EQ(a->inputs().size(), 1u);
    EXPECT_EQ(Contents(a->inputs()[0]->Messages), (std::vector<std::string>{"user: hi"}));
    ASSERT_EQ(b->inputs().size(), 1u);
    EXPECT_EQ(Contents(b->inputs()[0]->Messages), c.wantInput);
  }
}

// A transfer takes effect when it is on the agent's last event. Any later event cancels it,
// whether it carries another action, such as exit, or none at all.
TEST(TransferTest, LastActionDecides) {
  struct Case {
    const char* name;
    std::function<void(const AgentEventGenerator&)> script;
    bool wantBRuns;
    std::string wantLastErr;
  };
  auto exitAction = std::make_shared<AgentAction>();
  exitAction->Exit = true;
  std::vector<Case> cases = {
      {"transfer to a sub-agent", [](auto& gen) { SendTransfer(gen, "B"); }, true, ""},
      {"exit after an earlier transfer",
       [exitAction](auto& gen) {
         SendTransfer(gen, "B");
         gen.Send(MessageEvent(AssistantMsg("bye"), exitAction));
       },
       false, ""},
      {"transfer followed by a plain message",
       [](auto& gen) {
         SendTransfer(gen, "B");
         gen.Send(MessageEvent(AssistantMsg("more")));
       },
       false, ""},
      {"transfer to an unknown agent", [](auto& gen) { SendTransfer(gen, "Nobody"); }, false,
       "transfer failed: agent 'Nobody' not found when transferring from 'A'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Copies the script so that the agent's lambda owns it, rather than depending on the loop's
    // reference to the table entry.
    auto script = c.script;
    auto a = std::make_shared<ScriptedAgent>(
        "A", [script](auto&, auto&, auto&, const AgentEventGenerator& gen) { script(gen); });
    auto b = std::make_shared<ScriptedAgent>("B", [](auto&, auto&, auto&, const AgentEventGenerator& gen) {
      gen.Send(MessageEvent(AssistantMsg("B here")));
    });
    auto root = SetSubAgents(Context(), a, {b});
    ASSERT_TRUE(root.ok());
    auto events = Drain(RunTree(*root));
    ASSERT_FALSE(events.empty());
    // A recorded input is the proof that B was started; looking at the events alone would not tell
    // a silent B from one that never ran.
    EXPECT_EQ(b->inputs().size(), c.wantBRuns ? 1u : 0u);
    if (c.wantLastErr.empty()) {
      EXPECT_FALSE(events.back()->Err) << events.back()->Err.message();
    } else {
      ASSERT_TRUE(events.back()->Err);
      EXPECT_EQ(events.back()->Err.message(), c.wantLastErr);
      EXPECT_EQ(events.size(), 3u);  // A's two events were forwarded first
    }
  }
}

TEST(TransferTest, SubAgentTransfersBackToItsParent) {
  // The count is shared through a pointer because the script is stored as a copy. It also ends the
  // run: A transfers on its first run and answers on its second, where transferring each time
  // would bounce between A and B without end.
  auto aRuns = std::make_shared<std::atomic<int>>(0);
  auto a = std::make_shared<ScriptedAgent>("A", [aRuns](auto&, auto&, auto&, const AgentEventGenerator& gen) {
    if (++*aRuns == 1) {
      SendTransfer(gen, "B");
    } else {
      gen.Send(MessageEvent(AssistantMsg("A again")));
    }
  });
  auto b = std::make_shared<ScriptedAgent>("B", [](auto&, auto&, auto&, const AgentEventGenerator& gen) {
    SendTransfer(gen, "A");
  });
  auto root = SetSubAgents(Context(), a, {b});
  ASSERT_TRUE(root.ok());
  auto events = Drain(RunTree(*root));
  // A's transfer gives two events, B's transfer back gives two, and A's answer is the fifth.
  ASSERT_EQ(events.size(), 5u);
  EXPECT_EQ(events.back()->AgentName, "A");
  EXPECT_EQ(events.back()->RunPath, (std::vector<RunStep>{RunStep("A"), RunStep("B"), RunStep("A")}));
  // The second run of A sees its own first messages unchanged and B's as notes.
  auto inputs = a->inputs();
  ASSERT_EQ(inputs.size(), 2u);
  auto got = Contents(inputs[1]->Messages);
  // The user's query, A's call and result, then B's call and result as notes. The call at index 1
  // has no text, hence the bare "assistant: ".
  ASSERT_EQ(got.size(), 5u);
  EXPECT_EQ(got[1], "assistant: ");
  EXPECT_EQ(got[2], "tool: successfully transferred to agent [B]");
  EXPECT_EQ(got[4], "user: For context: [B] `transfer_to_agent` tool returned result: successfully transferred to "
                    "agent [A].");
}

// Option payload that collects a letter from each option applied to it, so the final string shows
// which options arrived and in what order.
struct Marker {
  std::string who;
};

TEST(FlowOptionsTest, DesignatedOptionsReachOnlyTheirAgent) {
  auto a = std::make_shared<ScriptedAgent>("A", [](auto&, auto&, auto&, const AgentEventGenerator& gen) {
    SendTransfer(gen, "B");
  });
  auto b = std::make_shared<ScriptedAgent>("B", nullptr);
  auto root = SetSubAgents(Context(), a, {b});
  ASSERT_TRUE(root.ok());
  // Designated for B, so `filterOptions` has to drop it for A. The option below names no agent and
  // reaches both.
  auto forB = WrapImplSpecificOptFn<Marker>([](Marker* m) { m->who += "B"; }).DesignateAgent("B");
  auto forAll = WrapImplSpecificOptFn<Marker>([](Marker* m) { m->who += "*"; });
  Drain(RunTree(*root, {forB, forAll}));

  ASSERT_EQ(a->runOptions().size(), 1u);
  ASSERT_EQ(b->runOptions().size(), 1u);
  EXPECT_EQ(GetImplSpecificOptions(Marker{}, a->runOptions()[0]).who, "*");
  // "B*" rather than "*B" shows that filtering keeps the order in which the options were passed.
  EXPECT_EQ(GetImplSpecificOptions(Marker{}, b->runOptions()[0]).who, "B*");
}

// An agent whose Run panics before it returns an iterator.
class PanickingAgent : public Agent {
 public:
  explicit PanickingAgent(std::string name) : name_(std::move(name)) {}
  std::string Description(const Context&) override { return ""; }
  std::string Name(const Context&) override { return name_; }
  AgentEventIterator Run(const Context&, const std::shared_ptr<AgentInput>&,
                         const std::vector<AgentRunOption>&) override {
    // Thrown out of `Run` itself, so the wrapper gets no iterator from which to read an error and
    // has to turn the panic into an error event on its own.
    throw Panic("agent exploded");
  }

 private:
  std::string name_;
};

// Every failure must reach the reader as the last event, after the events sent before it, and not
// as an exception out of `Drain`. For example, the destination that panics gives A's two transfer
// events plus one error, three in all.
TEST(FlowFailureTest, FailuresBecomeErrorEvents) {
  Error reset = Error::New("connection reset");
  struct Case {
    const char* name;
    std::function<AgentPtr()> build;
    size_t wantEvents;
    // Compared as a prefix because the stack text that follows a panic message varies.
    std::string wantErrPrefix;
  };
  std::vector<Case> cases = {
      {"agent panics in Run", [] { return AgentPtr(std::make_shared<PanickingAgent>("A")); }, 1,
       "panic error: agent exploded, \nstack: "},
      {"transfer destination panics",
       [] {
         auto a = std::make_shared<ScriptedAgent>("A", [](auto&, auto&, auto&, const AgentEventGenerator& gen) {
           SendTransfer(gen, "B");
         });
         return *SetSubAgents(Context(), a, {std::make_shared<PanickingAgent>("B")});
       },
       3, "panic error: agent exploded, \nstack: "},
      {"agent's task panics",
       [] {
         return AgentPtr(std::make_shared<ScriptedAgent>("A", [](auto&, auto&, auto&, const AgentEventGenerator& gen) {
           gen.Send(MessageEvent(AssistantMsg("first")));
           throw Panic("task exploded");
         }));
       },
       2, "panic error: task exploded, \nstack: "},
      {"history holds a stream that failed midway",
       [reset] {
         auto a = std::make_shared<ScriptedAgent>("A", [reset](auto&, auto&, auto&, const AgentEventGenerator& gen) {
           // Sized for the two items sent below, a partial message and an error, which are both
           // written before anyone holds the reader.
           auto [r, w] = schema::Pipe<MessagePtr>(2);
           w.Send(AssistantMsg("par"));
           w.Send(nullptr, reset);
           w.Close();
           gen.Send(EventFromMessage(nullptr, std::move(r), schema::Assistant, ""));
           // A itself succeeds: its stream event and two transfer events come through. The
           // stream's error surfaces when the history is turned into B's input, which makes it the
           // fourth event.
           SendTransfer(gen, "B");
         });
         return *SetSubAgents(Context(), a, {std::make_shared<ScriptedAgent>("B", nullptr)});
       },
       4, "connection reset"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto events = Drain(RunTree(c.build()));
    ASSERT_EQ(events.size(), c.wantEvents);
    ASSERT_TRUE(events.back()->Err);
    // `rfind` with position 0 can match only at the start, so this is a starts-with test.
    EXPECT_EQ(events.back()->Err.message().rfind(c.wantErrPrefix, 0), 0u) << events.back()->Err.message();
  }
}

// The producer writes far more than the pipe is sized for and nobody reads the stream. It can
// finish only if dropping the events closes the reader, so that `Send` returns true and the loop
// breaks.
TEST(FlowFailureTest, UnreadEventStreamDoesNotHoldTheProducer) {
  // Held by a shared pointer because the producer task may still be running when the wait below
  // gives up and the test returns.
  auto released = std::make_shared<std::promise<void>>();
  auto fut = released->get_future();
  auto a = std::make_shared<ScriptedAgent>("A", [released](auto&, auto&, auto&, const AgentEventGenerator& gen) {
    auto [r, w] = schema::Pipe<MessagePtr>(1);
    gen.Send(EventFromMessage(nullptr, std::move(r), schema::Assistant, ""));
    // The init-capture copies the writer into the task, as lambdas before C++20 cannot capture a
    // structured binding by name; `mutable` lets the task write through its copy. A false result
    // means the task was started.
    EXPECT_FALSE(Go([w = w, released]() mutable {
      for (int i = 0; i < 1000; ++i) {
        if (w.Send(AssistantMsg("x"))) break;
      }
      w.Close();
      released->set_value();
    }));
  });
  { Drain(RunTree(a)); }  // the events, unread, are dropped here
  // The wait is bounded so that a stuck producer fails the test instead of hanging it.
  EXPECT_EQ(fut.wait_for(std::chrono::seconds(5)), std::future_status::ready) << "stream producer still blocked";
}

// Implements `Agent` but not `ResumableAgent`, which is the property the resume test needs from C.
// Its `Run` yields an error, so running it by mistake would show up in the events.
class PlainAgent : public Agent {
 public:
  explicit PlainAgent(std::string name) : name_(std::move(name)) {}
  std::string Description(const Context&) override { return ""; }
  std::string Name(const Context&) override { return name_; }
  AgentEventIterator Run(const Context&, const std::shared_ptr<AgentInput>&,
                         const std::vector<AgentRunOption>&) override {
    return genErrorIter(Error::New("not used"));
  }

 private:
  std::string name_;
};

// Builds the address of an agent from the names on the way down from the root: {"A", "B"} becomes
// two agent segments, A and then B under it.
core::Address AgentPath(std::vector<std::string> names) {
  core::Address a;
  for (auto& n : names) a.push_back(core::AddressSegment{std::move(n), core::AddressSegmentAgent, ""});
  return a;
}

// The wrapper finds its way by the addresses of the interrupt points below it. With {"A", "B"} the
// next step from A is B, which is resumed; {"A", "B"} together with {"A", "C"} offers two next
// steps and is refused.
TEST(FlowResumeTest, WalksDownToTheInterruptedAgent) {
  struct Case {
    const char* name;
    // One path of agent names per interrupt point, each starting at the root A.
    std::vector<std::vector<std::string>> interruptPoints;
    std::string wantErr;  // empty: B is resumed
  };
  std::vector<Case> cases = {
      {"interrupt under a sub-agent", {{"A", "B"}}, ""},
      {"two child branches",
       {{"A", "B"}, {"A", "C"}},
       "agent has multiple child agents leading to interruption, but concurrent transfer is not supported"},
      {"unknown child", {{"A", "X"}}, "failed to resume agent: agent 'X' not found"},
      {"interrupt point is a plain agent",
       {{"A", "C"}},
       "failed to resume agent: agent 'C' is an interrupt point but is not a ResumableAgent"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = std::make_shared<ScriptedAgent>("A", nullptr);
    auto b = std::make_shared<ScriptedAgent>("B", nullptr, [](auto&, const std::shared_ptr<ResumeInfo>& info, auto&,
                                                                const AgentEventGenerator& gen) {
      // Reports the flag through the message as well, so a resume that lost the interrupt state
      // would be visible in the event.
      gen.Send(MessageEvent(AssistantMsg(info->WasInterrupted ? "resumed" : "not interrupted")));
    });
    auto root = SetSubAgents(Context(), a, {b, std::make_shared<PlainAgent>("C")});
    ASSERT_TRUE(root.ok());

    std::map<std::string, core::Address> id2Addr;
    std::map<std::string, core::InterruptState> id2State;
    for (size_t i = 0; i < c.interruptPoints.size(); ++i) {
      // The same ID keys both maps, tying an address to its saved state. The first point gets
      // "state of id0", which is the value B must find in its resume info.
      std::string id = "id" + std::to_string(i);
      id2Addr[id] = AgentPath(c.interruptPoints[i]);
      id2State[id] = core::InterruptState{Any(std::string("state of ") + id), Any()};
    }
    // No runner is involved here, so the test supplies the run context and the interrupt state
    // that `Resume` reads from the context.
    Context ctx = ctxWithNewRunCtx(Context(), nullptr);
    ctx = core::PopulateInterruptState(ctx, id2Addr, id2State);
    auto info = std::make_shared<ResumeInfo>();
    info->EnableStreaming = true;
    info->InterruptInfo = std::make_shared<InterruptInfo>();
    auto events = Drain(toFlowAgent(ctx, *root)->Resume(ctx, info, {}));

    // One event in every case: either B's message or the error. A is only passed through on the
    // way down and adds none of its own.
    ASSERT_EQ(events.size(), 1u);
    if (!c.wantErr.empty()) {
      ASSERT_TRUE(events[0]->Err);
      EXPECT_EQ(events[0]->Err.message(), c.wantErr);
      continue;
    }
    ASSERT_FALSE(events[0]->Err) << events[0]->Err.message();
    EXPECT_EQ(events[0]->AgentName, "B");
    // The path still includes A, although A sent nothing in this run.
    EXPECT_EQ(events[0]->RunPath, (std::vector<RunStep>{RunStep("A"), RunStep("B")}));
    auto infos = b->resumeInfos();
    ASSERT_EQ(infos.size(), 1u);
    EXPECT_TRUE(infos[0]->WasInterrupted);
    EXPECT_TRUE(infos[0]->EnableStreaming);
    // Compares pointers, so B must receive the very same interrupt info object and not an equal
    // copy.
    EXPECT_EQ(infos[0]->InterruptInfo, info->InterruptInfo);
    EXPECT_EQ(infos[0]->InterruptState, Any(std::string("state of id0")));
    // The context records B as interrupted, but nothing in this test names it as the target of the
    // resume, so the two flags differ.
    EXPECT_FALSE(infos[0]->IsResumeTarget);
  }
}

TEST(TransferInstructionTest, ListsAgentsAndTheDecisionRule) {
  std::vector<AgentPtr> agents = {std::make_shared<ScriptedAgent>("B", nullptr),
                                  std::make_shared<ScriptedAgent>("C", nullptr)};
  // The whole text is compared, so any change to wording, spacing or agent order fails here. The
  // quoted function name has to stay equal to `TransferToAgentToolName`, since that is the tool
  // the model is told to call.
  EXPECT_EQ(genTransferToAgentInstruction(Context(), agents),
            "Available other agents: \n- Agent name: B\n  Agent description: the agent B\n- Agent name: C\n  Agent "
            "description: the agent C\n\nDecision rule:\n- If you're best suited for the question according to your "
            "description: ANSWER\n- If another agent is better according its description: CALL 'transfer_to_agent' "
            "function with their agent name\n\nWhen transferring: OUTPUT ONLY THE FUNCTION CALL");
}

}  // namespace
}  // namespace ravo::adk
