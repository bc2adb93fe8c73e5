/*
 * Runs workflows of scripted sub-agents, mostly through a `Runner`, and checks the event texts,
 * run paths, interrupt records and resume behaviour. `ScriptedAgent` plays a fixed part per run
 * and records what it was given. `Fixture` joins a workflow to a `MemoryStore` under one
 * checkpoint ID, so `Resume` continues what `Query` saved. A resume needs a query first, because
 * the IDs it answers are read with `RootCauseIDs` from the last event of that query. `Drain` turns
 * each stream into a vector with a time limit, so a stream that never ends fails the test instead
 * of hanging it.
 */
#include "ravo/framework/adk/workflow.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "ravo/framework/adk/interrupt.h"
#include "ravo/framework/adk/runctx.h"
#include "ravo/framework/adk/runner.h"

namespace ravo::adk {
namespace {

using namespace std::chrono_literals;

// Turns the steps into strings so that a path can be compared with a literal list.
std::vector<std::string> PathNames(const std::vector<RunStep>& path) {
  std::vector<std::string> out;
  for (const auto& s : path) out.push_back(s.String());
  return out;
}

// Empty when the context has no run context.
std::vector<std::string> CurrentPath(const Context& ctx) {
  auto rc = getRunCtx(ctx);
  return rc ? PathNames(rc->RunPath) : std::vector<std::string>{};
}

// An agent that says "<name> #<run>" and then, per run (counted from 0),
// ends with a scripted action, an error or an interrupt. Resuming it says
// "<name> resumed" and records what it was given.
class ScriptedAgent : public ResumableAgent {
 public:
  explicit ScriptedAgent(std::string name) : name_(std::move(name)) {}

  std::string Description(const Context&) override { return "scripted " + name_; }
  std::string Name(const Context&) override { return name_; }

  AgentEventIterator Run(const Context& ctx, const std::shared_ptr<AgentInput>& input,
                         const std::vector<AgentRunOption>&) override {
    // `fetch_add` returns the old value, so the first run is number 0 and matches
    // `InterruptOn(0)`.
    int run = runs_.fetch_add(1);
    {
      // Branches of a parallel workflow run in their own tasks, so the records are written under
      // the lock.
      std::lock_guard<std::mutex> lock(mu_);
      runPaths_.push_back(CurrentPath(ctx));
      // -1 tells a missing input from one with no messages.
      inputSizes_.push_back(input ? static_cast<int>(input->Messages.size()) : -1);
    }
    auto [iter, gen] = NewAsyncIteratorPair<AgentEventPtr>();
    gen.Send(Say(name_ + " #" + std::to_string(run)));
    // If several scripts name the same run, the interrupt wins over the error and the error over
    // the action.
    if (interruptOnRun_.count(run)) {
      // The last argument is the agent's saved state; the sequential test expects the same text
      // back in `InterruptState` after the resume.
      auto e = CompositeInterrupt(ctx, Any(std::string("ask " + name_)), Any(std::string("state of " + name_)));
      // Read back through `InterruptInfo->Data` on resume, which shows that each agent gets its
      // own interrupt info and not the workflow's.
      if (e->Action) e->Action->Interrupted->Data = Any(std::string("ask " + name_));
      gen.Send(std::move(e));
    } else if (errorOnRun_.count(run)) {
      auto e = std::make_shared<AgentEvent>();
      e->Err = Error::New(name_ + " failed");
      gen.Send(std::move(e));
    } else if (auto it = actions_.find(run); it != actions_.end()) {
      // Text and action share one event, so a test can see from the texts that the event with the
      // action was forwarded.
      auto e = Say(name_ + " acts");
      e->Action = it->second();
      gen.Send(std::move(e));
    }
    // All events are queued and the stream is closed before the iterator is handed out, so the
    // agent needs no thread of its own.
    gen.Close();
    return iter;
  }

  // Does not count as a run: an agent interrupted on run 1 and then resumed starts its next run as
  // number 2. It ends without an action, so the workflow goes on to the next sub-agent.
  AgentEventIterator Resume(const Context& ctx, const std::shared_ptr<ResumeInfo>& info,
                            const std::vector<AgentRunOption>&) override {
    resumes_.fetch_add(1);
    {
      std::lock_guard<std::mutex> lock(mu_);
      // Only the latest resume is kept.
      resumePath_ = CurrentPath(ctx);
      resumeInfo_ = info;
    }
    auto [iter, gen] = NewAsyncIteratorPair<AgentEventPtr>();
    gen.Send(Say(name_ + " resumed"));
    gen.Close();
    return iter;
  }

  static AgentEventPtr Say(const std::string& text) {
    auto m = std::make_shared<schema::Message>();
    m->Role = schema::Assistant;
    m->Content = text;
    return EventFromMessage(std::move(m), {}, schema::Assistant, "");
  }

  // The script setters return the agent for chaining. They take no lock, so they have to be called
  // before the agent runs.
  ScriptedAgent& InterruptOn(int run) {
    interruptOnRun_.insert(run);
    return *this;
  }
  ScriptedAgent& FailOn(int run) {
    errorOnRun_.insert(run);
    return *this;
  }
  ScriptedAgent& ActOn(int run, std::function<std::shared_ptr<AgentAction>()> make) {
    actions_[run] = std::move(make);
    return *this;
  }

  int runs() const { return runs_.load(); }
  int resumes() const { return resumes_.load(); }
  // The getters return copies made under the lock, so a test holds no reference into data that a
  // task may still change.
  std::vector<std::vector<std::string>> runPaths() const {
    std::lock_guard<std::mutex> lock(mu_);
    return runPaths_;
  }
  std::vector<int> inputSizes() const {
    std::lock_guard<std::mutex> lock(mu_);
    return inputSizes_;
  }
  std::vector<std::string> resumePath() const {
    std::lock_guard<std::mutex> lock(mu_);
    return resumePath_;
  }
  std::shared_ptr<ResumeInfo> resumeInfo() const {
    std::lock_guard<std::mutex> lock(mu_);
    return resumeInfo_;
  }

 private:
  std::string name_;
  std::set<int> interruptOnRun_, errorOnRun_;
  std::map<int, std::function<std::shared_ptr<AgentAction>()>> actions_;
  std::atomic<int> runs_{0}, resumes_{0};
  mutable std::mutex mu_;
  std::vector<std::vector<std::string>> runPaths_;
  std::vector<int> inputSizes_;
  std::vector<std::string> resumePath_;
  std::shared_ptr<ResumeInfo> resumeInfo_;
};

// Keeps checkpoints in memory for the length of a test. Saving under an existing ID replaces the
// old bytes.
class MemoryStore : public core::CheckPointStore {
 public:
  Result<std::optional<std::string>> Get(const Context&, const std::string& id) override {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = data_.find(id);
    // An unknown ID gives an empty optional, not an error.
    if (it == data_.end()) return std::optional<std::string>();
    return std::optional<std::string>(it->second);
  }
  Error Set(const Context&, const std::string& id, std::string bytes) override {
    std::lock_guard<std::mutex> lock(mu_);
    data_[id] = std::move(bytes);
    return nullptr;
  }

 private:
  std::mutex mu_;
  std::map<std::string, std::string> data_;
};

// Every event of `iter`, waiting at most a few seconds for the end.
std::vector<AgentEventPtr> Drain(AgentEventIterator iter) {
  // Shared with the reader thread, which may still be running after a timeout when this function
  // has returned.
  auto events = std::make_shared<std::vector<AgentEventPtr>>();
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> finished = done->get_future();
  // `Next` may block without limit, so it is called on a detached thread and the caller waits on
  // the future instead.
  std::thread([iter, events, done] {
    for (;;) {
      auto [e, ok] = iter.Next();
      if (!ok) break;
      events->push_back(e);
    }
    // Setting the promise orders the reader's writes before the caller's read, so the vector needs
    // no lock.
    done->set_value();
  }).detach();
  // On a timeout the events read so far are dropped, because the reader may still be appending to
  // them.
  if (finished.wait_for(10s) != std::future_status::ready) {
    ADD_FAILURE() << "the iterator did not end";
    return {};
  }
  return *events;
}

// Empty for events without a message, such as errors and interrupts.
std::string Text(const AgentEventPtr& e) {
  if (!e->Output || !e->Output->MessageOutput || !e->Output->MessageOutput->Message) return "";
  return e->Output->MessageOutput->Message->Content;
}

// The texts of the message events, in order.
std::vector<std::string> Texts(const std::vector<AgentEventPtr>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) {
    // Events without text are left out, so an expected list shows neither errors nor interrupts;
    // the tests check those separately.
    if (std::string t = Text(e); !t.empty()) out.push_back(t);
  }
  return out;
}

std::shared_ptr<WorkflowInterruptInfo> WorkflowData(const AgentEventPtr& e) {
  if (!e || !e->Action || !e->Action->Interrupted) return nullptr;
  // Accepts only the pointer form, which is how the workflow stores its record in a live event.
  auto* p = e->Action->Interrupted->Data.As<std::shared_ptr<WorkflowInterruptInfo>>();
  return p ? *p : nullptr;
}

// The IDs of the root-cause interrupt contexts of an interrupt event.
std::vector<std::string> RootCauseIDs(const AgentEventPtr& e) {
  // These IDs are the keys that `Fixture::Resume` takes. An interrupt passed up through nested
  // workflows still has one root cause, while two interrupted branches give two.
  std::vector<std::string> out;
  if (!e || !e->Action || !e->Action->Interrupted) return out;
  for (const auto& c : e->Action->Interrupted->InterruptContexts) {
    if (c->IsRootCause) out.push_back(c->ID);
  }
  return out;
}

struct Fixture {
  Context ctx;
  std::shared_ptr<MemoryStore> store = std::make_shared<MemoryStore>();
  std::shared_ptr<Runner> runner;

  // gtest's fatal assertions cannot be used in a constructor, so a failed build is reported by
  // `EXPECT_TRUE` and leaves `runner` null.
  explicit Fixture(const Result<AgentPtr>& agent) {
    EXPECT_TRUE(agent.ok()) << (agent.ok() ? "" : agent.error().message());
    if (agent.ok()) runner = NewRunner(ctx, {*agent, false, store});
  }
  std::vector<AgentEventPtr> Query(const std::string& text) {
    // The same checkpoint ID as in `Resume`, which is how the two calls find each other's data.
    return Drain(runner->Query(ctx, text, {WithCheckPointID("1")}));
  }
  std::vector<AgentEventPtr> Resume(const std::map<std::string, Any>& targets) {
    auto iter = runner->TargetedResume(ctx, "1", targets);
    EXPECT_TRUE(iter.ok()) << (iter.ok() ? "" : iter.error().message());
    return iter.ok() ? Drain(*iter) : std::vector<AgentEventPtr>{};
  }
};

std::shared_ptr<AgentAction> ExitAction() {
  auto a = std::make_shared<AgentAction>();
  a->Exit = true;
  return a;
}

// `Done` is left for the loop to set; `runTurn` ignores a break that already has it.
std::shared_ptr<AgentAction> BreakAction() {
  auto a = std::make_shared<AgentAction>();
  a->BreakLoop = std::make_shared<BreakLoopAction>();
  a->BreakLoop->From = "B";
  return a;
}

// ---- sequential ----

TEST(WorkflowTest, SequentialInterruptResumesOnlyTheInterruptedAgent) {
  auto a = std::make_shared<ScriptedAgent>("A");
  auto b = std::make_shared<ScriptedAgent>("B");
  b->InterruptOn(0);
  Fixture f(NewSequentialAgent({}, {"seq", "A then B", {a, b}}));

  auto events = f.Query("go");
  // B's own text comes through before the interrupt, which has no text and so does not show up
  // here.
  EXPECT_EQ(Texts(events), (std::vector<std::string>{"A #0", "B #0"}));
  ASSERT_FALSE(events.empty());
  const AgentEventPtr& last = events.back();
  auto data = WorkflowData(last);
  ASSERT_NE(data, nullptr);
  // The interrupt belongs to the workflow but bears the name of the sub-agent that caused it.
  EXPECT_EQ(last->AgentName, "B");
  EXPECT_EQ(PathNames(last->RunPath), (std::vector<std::string>{"seq", "A", "B"}));
  // B's position in the list, counted from 0.
  EXPECT_EQ(data->SequentialInterruptIndex, 1);
  ASSERT_TRUE(data->SequentialInterruptInfo);
  ASSERT_TRUE(data->OrigInput);
  EXPECT_EQ(data->OrigInput->Messages.at(0)->Content, "go");
  // B saw A's message as history: the root message and A's.
  EXPECT_EQ(b->inputSizes(), (std::vector<int>{2}));
  auto ids = RootCauseIDs(last);
  ASSERT_EQ(ids.size(), 1u);

  auto resumed = f.Resume({{ids[0], Any(std::string("answer"))}});
  EXPECT_EQ(Texts(resumed), (std::vector<std::string>{"B resumed"}));
  for (const auto& e : resumed) EXPECT_FALSE(e->Err) << e->Err.message();
  // The counts are unchanged since the query: A was not run again, and B was continued by `Resume`
  // rather than started anew.
  EXPECT_EQ(a->runs(), 1);
  EXPECT_EQ(b->runs(), 1);
  EXPECT_EQ(b->resumes(), 1);
  // B is resumed where it ran, with its own state and the resumer's data.
  EXPECT_EQ(b->resumePath(), (std::vector<std::string>{"seq", "A", "B"}));
  auto info = b->resumeInfo();
  ASSERT_TRUE(info);
  // `subAgentResumeInfo` sets neither these flags nor the state and resume data below, so this
  // also checks that they are filled in on the way to the agent.
  EXPECT_TRUE(info->WasInterrupted);
  EXPECT_TRUE(info->IsResumeTarget);
  EXPECT_EQ(info->InterruptState.Get<std::string>(), "state of B");
  EXPECT_EQ(info->ResumeData.Get<std::string>(), "answer");
  ASSERT_TRUE(info->InterruptInfo);
  EXPECT_EQ(info->InterruptInfo->Data.Get<std::string>(), "ask B");
}

TEST(WorkflowTest, SequentialStopsOnExitAndError) {
  // One way for A to end its turn, with the texts expected from the whole workflow.
  struct Case {
    std::string name;
    std::function<void(ScriptedAgent&)> scriptA;
    std::vector<std::string> texts;
    bool lastIsError;
  };
  // An error adds no text, so its case lists only A's greeting. The last case has an action with
  // nothing set, which must not stop the sequence.
  const std::vector<Case> cases = {
      {"exit", [](ScriptedAgent& a) { a.ActOn(0, ExitAction); }, {"A #0", "A acts"}, false},
      {"error", [](ScriptedAgent& a) { a.FailOn(0); }, {"A #0"}, true},
      {"a plain action goes on", [](ScriptedAgent& a) { a.ActOn(0, [] { return std::make_shared<AgentAction>(); }); },
       {"A #0", "A acts", "B #0"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = std::make_shared<ScriptedAgent>("A");
    auto b = std::make_shared<ScriptedAgent>("B");
    c.scriptA(*a);
    Fixture f(NewSequentialAgent({}, {"seq", "", {a, b}}));
    auto events = f.Query("go");
    EXPECT_EQ(Texts(events), c.texts);
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(static_cast<bool>(events.back()->Err), c.lastIsError);
    // B must run only in the case where its text is expected at the end.
    EXPECT_EQ(b->runs(), c.texts.back() == "B #0" ? 1 : 0);
  }
}

TEST(WorkflowTest, NestedWorkflowResumesThroughBothLevels) {
  auto a = std::make_shared<ScriptedAgent>("A");
  auto b = std::make_shared<ScriptedAgent>("B");
  auto c = std::make_shared<ScriptedAgent>("C");
  c->InterruptOn(0);
  // With a limit of one round, the inner loop is finished once the resumed C ends.
  auto inner = NewLoopAgent({}, {"inner", "", {b, c}, 1});
  ASSERT_TRUE(inner.ok());
  Fixture f(NewSequentialAgent({}, {"outer", "", {a, *inner}}));

  auto events = f.Query("go");
  EXPECT_EQ(Texts(events), (std::vector<std::string>{"A #0", "B #0", "C #0"}));
  auto outerData = WorkflowData(events.back());
  ASSERT_NE(outerData, nullptr);
  // Index 1 is the inner loop's place in the outer sequence, not C's place in the loop.
  EXPECT_EQ(outerData->SequentialInterruptIndex, 1);
  // Each level copies the name from the event below, so C's name reaches the top.
  EXPECT_EQ(events.back()->AgentName, "C");
  auto ids = RootCauseIDs(events.back());
  ASSERT_EQ(ids.size(), 1u);

  auto resumed = f.Resume({{ids[0], Any(std::string("fine"))}});
  EXPECT_EQ(Texts(resumed), (std::vector<std::string>{"C resumed"}));
  EXPECT_EQ(a->runs(), 1);
  EXPECT_EQ(b->runs(), 1);
  // A and B are in the path although neither runs again; each level rebuilds the steps before its
  // saved position.
  EXPECT_EQ(c->resumePath(), (std::vector<std::string>{"outer", "A", "inner", "B", "C"}));
  EXPECT_EQ(c->resumeInfo()->ResumeData.Get<std::string>(), "fine");
}

// ---- loop ----

TEST(WorkflowTest, LoopRunsUpToMaxIterationsAndHonoursBreak) {
  auto a = std::make_shared<ScriptedAgent>("A");
  auto b = std::make_shared<ScriptedAgent>("B");
  Fixture plain(NewLoopAgent({}, {"loop", "", {a, b}, 2}));
  EXPECT_EQ(Texts(plain.Query("go")), (std::vector<std::string>{"A #0", "B #0", "A #1", "B #1"}));
  // The path grows across iterations, so each turn sees all earlier ones.
  EXPECT_EQ(a->runPaths().back(), (std::vector<std::string>{"loop", "A", "B", "A"}));
  // In round 0 B gets the root message and "A #0", which makes 2. In round 1 "B #0" and "A #1" are
  // added, which makes 4.
  EXPECT_EQ(b->inputSizes(), (std::vector<int>{2, 4}));

  auto c = std::make_shared<ScriptedAgent>("A");
  auto d = std::make_shared<ScriptedAgent>("B");
  std::shared_ptr<AgentAction> breaking;
  // Keeps a pointer to the action as it is created, so the test can check that the loop marks and
  // forwards that very object.
  d->ActOn(1, [&breaking] { return breaking = BreakAction(); });
  // With no limit the break is what ends the loop.
  Fixture broken(NewLoopAgent({}, {"loop", "", {c, d}, 0}));
  auto events = broken.Query("go");
  EXPECT_EQ(Texts(events), (std::vector<std::string>{"A #0", "B #0", "A #1", "B #1", "B acts"}));
  ASSERT_TRUE(breaking);
  EXPECT_TRUE(breaking->BreakLoop->Done);
  // Rounds count from 0, so the break in the second round gives 1.
  EXPECT_EQ(breaking->BreakLoop->CurrentIterations, 1);
  EXPECT_EQ(events.back()->Action, breaking);
  EXPECT_EQ(c->runs(), 2);
}

TEST(WorkflowTest, LoopForwardsErrorsAndResumesInItsIteration) {
  auto a = std::make_shared<ScriptedAgent>("A");
  auto b = std::make_shared<ScriptedAgent>("B");
  a->FailOn(0);
  // Run 1 is B's turn in the second round, after A's error in the first.
  b->InterruptOn(1);
  Fixture f(NewLoopAgent({}, {"loop", "", {a, b}, 3}));
  auto events = f.Query("go");
  // A's error does not end the loop; B's interrupt in the second round does.
  EXPECT_EQ(Texts(events), (std::vector<std::string>{"A #0", "B #0", "A #1", "B #1"}));
  auto data = WorkflowData(events.back());
  ASSERT_NE(data, nullptr);
  // Together with the index below this is the saved position: round 1, sub-agent 1.
  EXPECT_EQ(data->LoopIterations, 1);
  EXPECT_EQ(data->SequentialInterruptIndex, 1);
  auto ids = RootCauseIDs(events.back());
  ASSERT_EQ(ids.size(), 1u);

  auto resumed = f.Resume({{ids[0], Any(std::string("ok"))}});
  // B resumes in round 1, then round 2 runs both.
  EXPECT_EQ(Texts(resumed), (std::vector<std::string>{"B resumed", "A #2", "B #2"}));
  // Round 0 adds A and B, round 1 adds A, and then B resumes.
  EXPECT_EQ(b->resumePath(), (std::vector<std::string>{"loop", "A", "B", "A", "B"}));
  // A's last run is in round 2, so its path holds both earlier rounds, including the turn that was
  // resumed.
  EXPECT_EQ(a->runPaths().back(), (std::vector<std::string>{"loop", "A", "B", "A", "B", "A"}));
}

// ---- parallel ----

TEST(WorkflowTest, ParallelInterruptResumesOnlyInterruptedBranches) {
  auto a = std::make_shared<ScriptedAgent>("A");
  auto b = std::make_shared<ScriptedAgent>("B");
  auto c = std::make_shared<ScriptedAgent>("C");
  b->InterruptOn(0);
  c->InterruptOn(0);
  Fixture f(NewParallelAgent({}, {"par", "all at once", {a, b, c}}));

  auto events = f.Query("go");
  auto texts = Texts(events);
  // Compared as multisets because the order of events between branches is not fixed.
  EXPECT_EQ(std::multiset<std::string>(texts.begin(), texts.end()),
            (std::multiset<std::string>{"A #0", "B #0", "C #0"}));
  // The branches' own interrupt events are not forwarded: only the workflow's.
  int interrupts = 0;
  for (const auto& e : events) interrupts += e->Action && e->Action->Interrupted ? 1 : 0;
  EXPECT_EQ(interrupts, 1);
  // The workflow waits for all branches before it reports the interrupt, so that event has to be
  // the last.
  const AgentEventPtr& last = events.back();
  auto data = WorkflowData(last);
  ASSERT_NE(data, nullptr);
  // Unlike in sequential mode, the event bears the workflow's own name, as two branches are behind
  // it.
  EXPECT_EQ(last->AgentName, "par");
  EXPECT_EQ(PathNames(last->RunPath), (std::vector<std::string>{"par"}));
  // The keys are the places of B and C in the list; A finished and has no entry.
  EXPECT_EQ(data->ParallelInterruptInfo.size(), 2u);
  EXPECT_EQ(data->ParallelInterruptInfo.count(1), 1u);
  EXPECT_EQ(data->ParallelInterruptInfo.count(2), 1u);
  // Siblings do not see each other: each got only the root message.
  EXPECT_EQ(b->inputSizes(), (std::vector<int>{1}));
  auto ids = RootCauseIDs(last);
  ASSERT_EQ(ids.size(), 2u);

  // The order of the IDs depends on which branch was interrupted first, so the test does not check
  // which agent gets which answer.
  auto resumed = f.Resume({{ids[0], Any(1)}, {ids[1], Any(2)}});
  auto resumedTexts = Texts(resumed);
  EXPECT_EQ(std::multiset<std::string>(resumedTexts.begin(), resumedTexts.end()),
            (std::multiset<std::string>{"B resumed", "C resumed"}));
  EXPECT_EQ(a->runs(), 1);
  EXPECT_EQ(a->resumes(), 0);
  EXPECT_EQ(b->resumes(), 1);
  EXPECT_EQ(c->resumes(), 1);
  // C gets its own interrupt info, although both branches resume from one saved record.
  EXPECT_EQ(c->resumeInfo()->InterruptInfo->Data.Get<std::string>(), "ask C");
  // B, resumed alongside, is not part of C's path.
  EXPECT_EQ(c->resumePath(), (std::vector<std::string>{"par", "C"}));
}

// ---- construction and failures ----

TEST(WorkflowTest, DescriptionUnknownModeAndBadResume) {
  // An empty list is accepted at construction; the run then ends without an event.
  auto built = NewParallelAgent({}, {"par", "all at once", {}});
  ASSERT_TRUE(built.ok());
  EXPECT_EQ((*built)->Name({}), "par");
  EXPECT_EQ((*built)->Description({}), "all at once");
  // No sub-agents: nothing to do.
  EXPECT_TRUE(Drain(NewRunner({}, {*built, false, nullptr})->Query({}, "go")).empty());

  // The mode is examined only when the agent runs, so construction succeeds even with a value
  // outside the enumerators.
  auto unknown = newWorkflowAgent({}, "odd", "", {std::make_shared<ScriptedAgent>("A")},
                                  static_cast<workflowAgentMode>(7), 0);
  ASSERT_TRUE(unknown.ok());
  auto events = Drain(NewRunner({}, {*unknown, false, nullptr})->Query({}, "go"));
  ASSERT_EQ(events.size(), 1u);
  ASSERT_TRUE(events[0]->Err);
  EXPECT_EQ(events[0]->Err.message(), "unsupported workflow agent mode: 7");

  // A resume without a saved workflow state is refused with one error event.
  auto wa = std::make_shared<workflowAgent>("seq", "", workflowAgentModeSequential);
  // The state in a default `ResumeInfo` matches none of the three saved types, so no sub-agent
  // procedure is started.
  auto refused = Drain(wa->Resume({}, std::make_shared<ResumeInfo>(), {}));
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_TRUE(refused[0]->Err);
}

}  // namespace
}  // namespace ravo::adk
