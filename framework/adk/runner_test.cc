/*
 * Runs the runner end to end: a scripted agent interrupts at a tool, the runner saves a checkpoint
 * in a store, and a resume by checkpoint ID carries the answer back to that tool. One ticket agent
 * records what it sees on resume in a shared `Seen`; the other counts its resumes and ends them as
 * a shared script state tells it. Both find saved state and answers by address, so run and resume
 * must build the same tool address. Scripts run in tasks, so the state they share with a test has
 * a mutex, and tests drain an iterator before checking the outcome.
 */
#include "ravo/framework/adk/runner.h"

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "ravo/framework/adk/interrupt.h"
#include "ravo/framework/adk/test_agents.h"
#include "ravo/framework/internal/core/resume.h"
#include "ravo/framework/store/memory_store.h"

namespace ravo::adk {
namespace {

using schema::Message;
using testing::Drain;
using testing::MessageEvent;
using testing::ScriptedAgent;

// An in-memory store that counts its calls and can be told to fail.
class TestStore : public core::CheckPointStore {
 public:
  // An unknown ID is a successful read holding an empty optional, which keeps "nothing stored"
  // apart from a failed read. An error set with FailGet wins over stored data.
  Result<std::optional<std::string>> Get(const Context&, const std::string& id) override {
    std::lock_guard<std::mutex> lk(mu_);
    ++gets_;
    if (getErr_) return getErr_;
    auto it = data_.find(id);
    if (it == data_.end()) return std::optional<std::string>();
    return std::optional<std::string>(it->second);
  }
  Error Set(const Context&, const std::string& id, std::string bytes) override {
    // Slow on purpose: a runner that wrote after ending its iterator would
    // let a test see the end before the write.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    // Locked only after the sleep, so a slow write does not block a test that polls setIDs
    // meanwhile.
    std::lock_guard<std::mutex> lk(mu_);
    // A failed write returns before touching the map or the ID list, so setIDs lists successful
    // writes only.
    if (setErr_) return setErr_;
    data_[id] = std::move(bytes);
    setIDs_.push_back(id);
    return nullptr;
  }

  // Plants bytes without the delay and without an entry in setIDs, so the content does not count
  // as a write by the runner.
  void Put(const std::string& id, std::string bytes) {
    std::lock_guard<std::mutex> lk(mu_);
    data_[id] = std::move(bytes);
  }
  // Stays in force for each later Get, until another call replaces it.
  void FailGet(Error e) {
    std::lock_guard<std::mutex> lk(mu_);
    getErr_ = std::move(e);
  }
  void FailSet(Error e) {
    std::lock_guard<std::mutex> lk(mu_);
    setErr_ = std::move(e);
  }
  // Returns a copy made under the lock, because a task may still be writing while the test looks.
  std::vector<std::string> setIDs() const {
    std::lock_guard<std::mutex> lk(mu_);
    return setIDs_;
  }

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::string> data_;
  std::vector<std::string> setIDs_;
  int gets_ = 0;
  // A default Error tests as false, which here means "do not fail".
  Error getErr_, setErr_;
};

// The address at which the scripted agent's booking tool runs, below the
// agent's own address and inside its graph.
Context ToolCtx(const Context& agentCtx) {
  // The runnable and node segments are internal. They are part of the address that state and
  // answers are looked up by, but the public interrupt context leaves them out.
  Context c = core::AppendAddressSegment(agentCtx, core::AddressSegmentRunnable, "react");
  c = core::AppendAddressSegment(c, core::AddressSegmentNode, "tools");
  // The last argument is the ID of the tool call. It must match the ID in BookingCall for the
  // address to name that call.
  return core::AppendAddressSegment(c, core::AddressSegmentTool, "BookTicket", "call_1");
}

MessagePtr BookingCall() {
  schema::ToolCall call;
  call.ID = "call_1";
  call.Function.Name = "BookTicket";
  call.Function.Arguments = R"({"from":"A","to":"B"})";
  return testing::AssistantMessage("", {call});
}

// Builds the interrupt in two levels: a signal at the tool, then a composite at the agent's
// address that wraps it. The tool thus becomes the root cause and the agent its parent.
AgentEventPtr InterruptAtTool(const Context& agentCtx) {
  // The second argument is the info shown to the caller; the third is the state that the tool gets
  // back through GetInterruptState on resume.
  auto toolSig = core::Interrupt(ToolCtx(agentCtx), Any(std::string("confirm BookTicket?")),
                                 Any(std::string(R"({"from":"A","to":"B"})")));
  auto e = CompositeInterrupt(agentCtx, Any(std::string("agent stopped")), Any(), {toolSig});
  // Set by hand so that tests can follow one known value from the event through the checkpoint to
  // the ResumeInfo.
  e->Action->Interrupted->Data = Any(std::string("ticket-data"));
  return e;
}

// What the agent saw when it was resumed.
struct Seen {
  std::mutex mu;
  bool enableStreaming = false;
  Any data;
  std::string toolState;
  bool toolIsTarget = false;
  size_t sessionEvents = 0;
  std::map<std::string, Any> sessionValues;
};

// The ticket agent: it asks for BookTicket, interrupts at the tool's address,
// and on resume answers with what the reviewer sent.
std::shared_ptr<ScriptedAgent> TicketAgent(std::shared_ptr<Seen> seen, int interrupts = 1) {
  // The first script serves Run, the second Resume. With `interrupts` at 2 the run sends two
  // interrupt actions, which the runner must answer with an error event.
  return std::make_shared<ScriptedAgent>(
      "TicketBooker",
      [interrupts](const Context& ctx, auto&, auto&, const AgentEventGenerator& gen) {
        gen.Send(MessageEvent(BookingCall()));
        for (int i = 0; i < interrupts; ++i) gen.Send(InterruptAtTool(ctx));
      },
      [seen](const Context& ctx, const std::shared_ptr<ResumeInfo>& info, auto&, const AgentEventGenerator& gen) {
        // Rebuilds the address that the run interrupted at. With any segment different, the two
        // lookups below would find neither state nor answer.
        Context tool = ToolCtx(ctx);
        // The type argument has to match the std::string that InterruptAtTool saved as state.
        auto [wasInterrupted, hasState, state] = core::GetInterruptState<std::string>(tool);
        auto [isTarget, hasData, data] = core::GetResumeContext<std::string>(tool);
        {
          // The lock covers only the recording, so it is not held while events are sent.
          std::lock_guard<std::mutex> lk(seen->mu);
          seen->enableStreaming = info->EnableStreaming;
          if (info->InterruptInfo) seen->data = info->InterruptInfo->Data;
          seen->toolState = hasState ? state : "<none>";
          seen->toolIsTarget = isTarget;
          // Read before this script sends anything, so the count covers only events restored from
          // the checkpoint.
          seen->sessionEvents = getSession(ctx)->getEvents().size();
          seen->sessionValues = GetSessionValues(ctx);
        }
        // Both messages below carry this text, so a test can tell from the events alone whether
        // the answer reached the tool.
        std::string answer = hasData ? data : "<none>";
        gen.Send(MessageEvent(schema::ToolMessage("booked: " + answer, "call_1", schema::WithToolName("BookTicket"))));
        gen.Send(MessageEvent(testing::AssistantMessage("done: " + answer)));
      });
}

// Gives null for a null event and for one without an interrupt. The pointer belongs to the event
// and is valid only while the event lives.
const InterruptInfo* InterruptOf(const AgentEventPtr& e) {
  return e && e->Action && e->Action->Interrupted ? e->Action->Interrupted.get() : nullptr;
}

TEST(RunnerTest, InterruptWithoutStoreOrCheckPointID) {
  for (bool withStore : {false, true}) {
    SCOPED_TRACE(withStore ? "store without checkpoint ID" : "no store");
    // Created in both cases but handed over in one, so the check that nothing was written can
    // stand outside the branch.
    auto store = std::make_shared<TestStore>();
    Runner runner({TicketAgent(std::make_shared<Seen>()), false, withStore ? store : nullptr});
    auto events = Drain(runner.Query(Context(), "book a ticket"));
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0]->AgentName, "TicketBooker");
    const InterruptInfo* info = InterruptOf(events[1]);
    ASSERT_NE(info, nullptr);
    ASSERT_NE(events[1]->Action->internalInterrupted, nullptr);
    EXPECT_EQ(events[1]->AgentName, "TicketBooker");
    EXPECT_EQ(info->Data, Any(std::string("ticket-data")));
    EXPECT_TRUE(store->setIDs().empty());
    if (!withStore) {
      // Public contexts are made by the pump, which runs only with a store. Without one the
      // interrupt event still arrives, but its context list is empty.
      EXPECT_TRUE(info->InterruptContexts.empty());
      continue;
    }
    // Only the root cause is listed. The agent's level is not an entry of its own but is reached
    // through Parent.
    ASSERT_EQ(info->InterruptContexts.size(), 1u);
    const auto& ic = *info->InterruptContexts[0];
    EXPECT_TRUE(ic.IsRootCause);
    EXPECT_EQ(ic.Info, Any(std::string("confirm BookTicket?")));
    // ToolCtx put a runnable and a node segment between these two; the public form drops both.
    EXPECT_EQ(ic.Address.String(), "agent:TicketBooker;tool:BookTicket:call_1");
    ASSERT_NE(ic.Parent, nullptr);
    EXPECT_EQ(ic.Parent->Address.String(), "agent:TicketBooker");
  }
}

TEST(RunnerTest, CheckpointRoundTrip) {
  struct Case {
    const char* name;
    bool streamingAtRun;
    bool streamingAtResume;
    bool answer;
  };
  // In the last case the run streams and the resuming runner does not: the agent must still see
  // true, the value saved in the checkpoint.
  std::vector<Case> cases = {
      {"resume with data for the tool", false, false, true},
      {"empty targets attach no data", false, false, false},
      {"streaming flag comes from the checkpoint", true, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto seen = std::make_shared<Seen>();
    auto agent = TicketAgent(seen);
    auto store = std::make_shared<TestStore>();
    Runner runner({agent, c.streamingAtRun, store});
    auto events = Drain(runner.Query(Context(), "book a ticket",
                                     {WithCheckPointID("1"), WithSessionValues({{"user", std::string("alice")}})}));
    // The checkpoint was written before the iterator ended.
    EXPECT_EQ(store->setIDs(), (std::vector<std::string>{"1"}));
    ASSERT_EQ(events.size(), 2u);
    const InterruptInfo* info = InterruptOf(events[1]);
    ASSERT_TRUE(info && info->InterruptContexts.size() == 1);
    std::string interruptID = info->InterruptContexts[0]->ID;

    std::map<std::string, Any> targets;
    if (c.answer) targets[interruptID] = Any(std::string("approved"));
    // A second runner shares only the agent and the store with the first, so what the resume knows
    // of the run has to come from the checkpoint.
    Runner resumer({agent, c.streamingAtResume, store});
    auto resumed = resumer.TargetedResume(Context(), "1", targets, {WithSessionValues({{"extra", 1}})});
    ASSERT_TRUE(resumed.ok()) << resumed.error().message();
    auto after = Drain(*resumed);

    std::string answer = c.answer ? "approved" : "<none>";
    ASSERT_EQ(after.size(), 2u);
    EXPECT_EQ(after[0]->Output->MessageOutput->Message->Content, "booked: " + answer);
    EXPECT_EQ(after[1]->Output->MessageOutput->Message->Content, "done: " + answer);
    // One step, not two: the restored run path must not gain the agent's name a second time.
    EXPECT_EQ(after[1]->RunPath, (std::vector<RunStep>{RunStep("TicketBooker")}));
    EXPECT_EQ(store->setIDs().size(), 1u);  // not interrupted again: nothing written

    std::lock_guard<std::mutex> lk(seen->mu);
    EXPECT_EQ(seen->enableStreaming, c.streamingAtRun);
    EXPECT_EQ(seen->data, Any(std::string("ticket-data")));
    EXPECT_EQ(seen->toolState, R"({"from":"A","to":"B"})");
    EXPECT_EQ(seen->toolIsTarget, c.answer);
    EXPECT_EQ(seen->sessionEvents, 1u);  // the booking call; interrupts are not recorded
    // "user" was given to the run and comes back with the checkpoint; "extra" is given to the
    // resume and is merged into the restored session.
    EXPECT_EQ(seen->sessionValues,
              (std::map<std::string, Any>{{"user", Any(std::string("alice"))}, {"extra", Any(1)}}));
  }
}

// Each of these fails in the Result itself, before there is an iterator, so the agent's resume
// script has nothing to do with the outcome.
TEST(RunnerTest, ResumeFailures) {
  auto seen = std::make_shared<Seen>();
  struct Case {
    const char* name;
    bool withStore;
    std::function<void(TestStore&)> prepare;
    std::string wantErr;  // a prefix
  };
  std::vector<Case> cases = {
      {"no store", false, nullptr, "failed to resume: store is nil"},
      {"unknown checkpoint ID", true, nullptr, "failed to load from checkpoint: checkpoint[1] not exist"},
      {"undecodable bytes", true, [](TestStore& s) { s.Put("1", "\xff\x01garbage"); },
       "failed to load from checkpoint: failed to decode checkpoint: "},
      {"store read fails", true, [](TestStore& s) { s.FailGet(Error::New("disk gone")); },
       "failed to load from checkpoint: failed to get checkpoint from store: disk gone"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto store = std::make_shared<TestStore>();
    if (c.prepare) c.prepare(*store);
    Runner runner({TicketAgent(seen), false, c.withStore ? store : nullptr});
    auto got = runner.TargetedResume(Context(), "1", {});
    ASSERT_FALSE(got.ok());
    // rfind with position 0 can match only at the start, so this is a prefix test. The decoder's
    // own text after the prefix is left open.
    EXPECT_EQ(got.error().message().rfind(c.wantErr, 0), 0u) << got.error().message();
  }
}

// These failures come up after the iterator was handed out, so they cannot be returned as a
// Result. They arrive as a last error event, behind the interrupt that the caller has already
// received.
TEST(RunnerTest, PumpFailures) {
  struct Case {
    const char* name;
    int interrupts;
    Error setErr;
    std::string wantLastErr;  // a prefix
    bool wantSaved;
  };
  std::vector<Case> cases = {
      {"two interrupts in one run", 2, nullptr, "panic error: multiple interrupt actions should not happen in Runner",
       false},
      {"checkpoint save fails", 1, Error::New("disk full"), "failed to save checkpoint: disk full", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto store = std::make_shared<TestStore>();
    if (c.setErr) store->FailSet(c.setErr);
    Runner runner({TicketAgent(std::make_shared<Seen>(), c.interrupts), false, store});
    auto events = Drain(runner.Query(Context(), "book a ticket", {WithCheckPointID("1")}));
    ASSERT_EQ(events.size(), 3u);  // the call, the first interrupt, the failure
    EXPECT_NE(InterruptOf(events[1]), nullptr);
    ASSERT_TRUE(events[2]->Err);
    EXPECT_EQ(events[2]->Err.message().rfind(c.wantLastErr, 0), 0u) << events[2]->Err.message();
    if (c.setErr) {
      // The message gains a prefix, but the store's error must stay findable as the cause.
      EXPECT_TRUE(Is(events[2]->Err, c.setErr));
    }
    // Neither case may leave a checkpoint: two interrupts stop the pump before it writes, and a
    // failed Set records nothing.
    EXPECT_EQ(!store->setIDs().empty(), c.wantSaved);
  }
}

// The caller reads the first event and drops the iterator: the pump still
// sees the interrupt and writes the checkpoint.
TEST(RunnerTest, ACallerThatStopsReadingStillGetsTheCheckpointWritten) {
  auto store = std::make_shared<TestStore>();
  Runner runner({TicketAgent(std::make_shared<Seen>()), false, store});
  {
    // The inner block destroys the iterator after one event, while the interrupt is still unread.
    auto iter = runner.Query(Context(), "book a ticket", {WithCheckPointID("1")});
    auto [first, ok] = iter.Next();
    ASSERT_TRUE(ok);
    EXPECT_EQ(first->AgentName, "TicketBooker");
  }
  // The rest of the run now belongs to a task, so there is no end to wait for. Polls for up to
  // 1000 x 10 ms, about 10 seconds, and stops at the first write.
  for (int i = 0; i < 1000 && store->setIDs().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(store->setIDs(), (std::vector<std::string>{"1"}));
}

// What a resume of the claiming-store tests does; the agent below runs it.
enum class ResumeEnd { Finish, InterruptAgain, Fail };

struct ResumeScriptState {
  std::mutex mu;
  // Counts entries into the resume script, which shows whether a rejected resume really ran
  // nothing.
  int resumes = 0;
  ResumeEnd end = ResumeEnd::Finish;
  std::shared_future<void> gate;  // the resume waits for it, when set
};

std::shared_ptr<ScriptedAgent> GatedTicketAgent(std::shared_ptr<ResumeScriptState> st) {
  return std::make_shared<ScriptedAgent>(
      "TicketBooker",
      [](const Context& ctx, auto&, auto&, const AgentEventGenerator& gen) {
        gen.Send(MessageEvent(BookingCall()));
        gen.Send(InterruptAtTool(ctx));
      },
      [st](const Context& ctx, auto&, auto&, const AgentEventGenerator& gen) {
        std::shared_future<void> gate;
        ResumeEnd end;
        {
          // Copies the gate and the ending under the lock and waits without it. Waiting with the
          // lock held would block a second resume before it could be counted.
          std::lock_guard<std::mutex> lk(st->mu);
          ++st->resumes;
          gate = st->gate;
          end = st->end;
        }
        // A default-made shared_future has no state and must not be waited on; tests that need no
        // gate leave it that way.
        if (gate.valid()) gate.wait();
        gen.Send(MessageEvent(schema::ToolMessage("booked", "call_1", schema::WithToolName("BookTicket"))));
        if (end == ResumeEnd::InterruptAgain) gen.Send(InterruptAtTool(ctx));
        if (end == ResumeEnd::Fail) {
          auto e = std::make_shared<AgentEvent>();
          e->Err = Error::New("model unreachable");
          gen.Send(std::move(e));
        }
      });
}

// Returns the ID by value, so the event list may be a temporary. An empty string means that no
// event carried an interrupt context.
std::string FirstInterruptID(const std::vector<AgentEventPtr>& events) {
  for (const auto& e : events) {
    if (const InterruptInfo* info = InterruptOf(e); info && !info->InterruptContexts.empty()) {
      return info->InterruptContexts[0]->ID;
    }
  }
  return "";
}

// A store that can claim makes a resume exclusive and, once the run is over,
// forgets the checkpoint; the plain store keeps the checkpoint as it is.
TEST(RunnerTest, AClaimingStoreResumesACheckpointOnceAndThenForgetsIt) {
  auto st = std::make_shared<ResumeScriptState>();
  std::promise<void> open;
  // Set before the run starts. Only the resume script reads the gate, so the first run goes
  // straight to its interrupt.
  st->gate = open.get_future().share();
  auto store = store::NewInMemoryStoreWithClaims();
  Runner runner({GatedTicketAgent(st), false, store});
  auto first = Drain(runner.Query(Context(), "book", {WithCheckPointID("1")}));
  const std::string id = FirstInterruptID(first);
  ASSERT_FALSE(id.empty());

  // Returns with the claim taken while the script still waits at the gate, which keeps the claim
  // held for the second call below.
  auto resumed = runner.TargetedResume(Context(), "1", {{id, Any(std::string("yes"))}});
  ASSERT_TRUE(resumed.ok()) << resumed.error().message();
  // While the first resume runs, a second one fails at once and runs nothing.
  auto second = runner.TargetedResume(Context(), "1", {{id, Any(std::string("yes"))}});
  ASSERT_FALSE(second.ok());
  EXPECT_TRUE(Is(second.error(), store::ErrCheckPointClaimed));
  EXPECT_EQ(second.error().message().rfind("failed to resume: checkpoint[1] is already being resumed: ", 0), 0u)
      << second.error().message();
  // Has to come before the drain: the script sends nothing until the gate opens, and Drain would
  // report a timeout.
  open.set_value();
  auto after = Drain(*resumed);
  ASSERT_EQ(after.size(), 1u);
  EXPECT_FALSE(after[0]->Err);

  // Answered: a late answer is an error and runs nothing.
  auto late = runner.TargetedResume(Context(), "1", {{id, Any(std::string("yes"))}});
  ASSERT_FALSE(late.ok());
  EXPECT_TRUE(Is(late.error(), store::ErrCheckPointNotFound));
  EXPECT_EQ(late.error().message().rfind("no pending checkpoint[1]: ", 0), 0u) << late.error().message();
  EXPECT_EQ(store->Get(Context(), "1")->has_value(), false);
  std::lock_guard<std::mutex> lk(st->mu);
  // Three resumes were asked for; only the first reached the agent.
  EXPECT_EQ(st->resumes, 1);
}

TEST(RunnerTest, TheClaimEndsWithANewInterruptAndOutlivesAFailedRun) {
  struct Case {
    const char* name;
    ResumeEnd end;
    bool wantKept;          // the checkpoint is still stored
    bool wantClaimedAfter;  // a further resume finds it claimed
  };
  const Case cases[] = {
      {"a new interrupt writes the checkpoint and frees it", ResumeEnd::InterruptAgain, true, false},
      {"an error keeps the checkpoint and the claim", ResumeEnd::Fail, true, true},
      {"a finished run deletes it", ResumeEnd::Finish, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto st = std::make_shared<ResumeScriptState>();
    st->end = c.end;
    auto store = store::NewInMemoryStoreWithClaims();
    Runner runner({GatedTicketAgent(st), false, store});
    const std::string id = FirstInterruptID(Drain(runner.Query(Context(), "book", {WithCheckPointID("1")})));
    auto resumed = runner.TargetedResume(Context(), "1", {{id, Any(std::string("yes"))}});
    ASSERT_TRUE(resumed.ok()) << resumed.error().message();
    // The pump writes or deletes the checkpoint before the iterator ends, so the store is settled
    // once this returns.
    Drain(*resumed);
    EXPECT_EQ(store->Get(Context(), "1")->has_value(), c.wantKept);
    auto claimer = std::dynamic_pointer_cast<store::CheckPointClaimer>(store);
    // Asks the store directly, which shows the state of the claim without running the agent again.
    // After the failed run the runner's default lease of 5 minutes still holds, so this claim is
    // refused.
    Error again = claimer->Claim(Context(), "1", std::chrono::hours(1));
    EXPECT_EQ(Is(again, store::ErrCheckPointClaimed), c.wantClaimedAfter) << again.message();
  }
}

// Without a claiming store every answer resumes the run again, as before.
TEST(RunnerTest, ThePlainStoreLetsEveryAnswerResume) {
  auto st = std::make_shared<ResumeScriptState>();
  auto store = store::NewInMemoryStore();
  Runner runner({GatedTicketAgent(st), false, store});
  const std::string id = FirstInterruptID(Drain(runner.Query(Context(), "book", {WithCheckPointID("1")})));
  // The same interrupt ID is answered twice. Nothing claims or deletes the checkpoint here, so
  // both resumes load it and run.
  for (int i = 0; i < 2; ++i) {
    auto resumed = runner.TargetedResume(Context(), "1", {{id, Any(std::string("yes"))}});
    ASSERT_TRUE(resumed.ok()) << resumed.error().message();
    Drain(*resumed);
  }
  std::lock_guard<std::mutex> lk(st->mu);
  EXPECT_EQ(st->resumes, 2);
}

TEST(RunnerTest, AnExpiredCheckpointIsNoLongerPending) {
  auto st = std::make_shared<ResumeScriptState>();
  auto store = store::NewInMemoryStoreWithClaims();
  RunnerConfig conf{GatedTicketAgent(st), false, store};
  // The sleep below is 20 times this lifetime, so the entry has expired by the time of the resume.
  conf.CheckPointTTL = std::chrono::milliseconds(1);
  Runner runner(conf);
  const std::string id = FirstInterruptID(Drain(runner.Query(Context(), "book", {WithCheckPointID("1")})));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  auto resumed = runner.TargetedResume(Context(), "1", {{id, Any(std::string("yes"))}});
  ASSERT_FALSE(resumed.ok());
  // An expired checkpoint gives the same cause as one deleted or never stored, so a caller needs
  // only one check.
  EXPECT_TRUE(Is(resumed.error(), store::ErrCheckPointNotFound)) << resumed.error().message();
  std::lock_guard<std::mutex> lk(st->mu);
  EXPECT_EQ(st->resumes, 0);
}

// Another process (here: another runner over the same store) can show the
// pending interrupt exactly as the run's event had it, and answer it.
TEST(RunnerTest, PendingInterruptShowsTheStoredInterruptWithoutResuming) {
  for (bool claiming : {false, true}) {
    SCOPED_TRACE(claiming ? "claiming store" : "plain store");
    auto store = claiming ? store::NewInMemoryStoreWithClaims() : store::NewInMemoryStore();
    auto seen = std::make_shared<Seen>();
    Runner runner({TicketAgent(seen), false, store});
    // Nothing has run yet, so this covers the empty store before the same ID is filled.
    auto missing = runner.PendingInterrupt(Context(), "1");
    ASSERT_FALSE(missing.ok());
    EXPECT_TRUE(Is(missing.error(), store::ErrCheckPointNotFound)) << missing.error().message();

    auto events = Drain(runner.Query(Context(), "book", {WithCheckPointID("1")}));
    ASSERT_EQ(events.size(), 2u);
    const AgentEvent& live = *events[1];
    Runner other({TicketAgent(seen), false, store});
    for (int i = 0; i < 2; ++i) {  // reading twice changes nothing
      auto pending = other.PendingInterrupt(Context(), "1");
      ASSERT_TRUE(pending.ok()) << pending.error().message();
      const AgentEvent& p = **pending;
      EXPECT_EQ(p.AgentName, live.AgentName);
      EXPECT_EQ(p.RunPath, live.RunPath);
      // The event is rebuilt from the checkpoint and carries the interrupt only, no message.
      EXPECT_EQ(p.Output, nullptr);
      ASSERT_NE(InterruptOf(*pending), nullptr);
      EXPECT_EQ(p.Action->Interrupted->Data, live.Action->Interrupted->Data);
      const auto& got = p.Action->Interrupted->InterruptContexts;
      const auto& want = live.Action->Interrupted->InterruptContexts;
      // Stops the test on a mismatch, since the loop indexes both lists. Parents are not compared,
      // because the checkpoint keeps the contexts without them.
      ASSERT_EQ(got.size(), want.size());
      for (size_t k = 0; k < got.size(); ++k) {
        EXPECT_EQ(got[k]->ID, want[k]->ID);
        EXPECT_EQ(got[k]->Address.String(), want[k]->Address.String());
        EXPECT_EQ(got[k]->Info, want[k]->Info);
        EXPECT_EQ(got[k]->IsRootCause, want[k]->IsRootCause);
      }
    }
    // Answers with the ID read from the store rather than from the live event. With the claiming
    // store this also shows that the reads took no claim, which would have made this resume fail.
    auto resumed = other.TargetedResume(
        Context(), "1",
        {{(*other.PendingInterrupt(Context(), "1"))->Action->Interrupted->InterruptContexts[0]->ID,
          Any(std::string("approved"))}});
    ASSERT_TRUE(resumed.ok()) << resumed.error().message();
    auto after = Drain(*resumed);
    ASSERT_EQ(after.size(), 2u);
    EXPECT_EQ(after[1]->Output->MessageOutput->Message->Content, "done: approved");
  }
}

}  // namespace
}  // namespace ravo::adk
