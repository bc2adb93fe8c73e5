// Runs whose tasks cannot start: every producer of the kit ends its iterator
// with the start error instead of leaving the caller waiting.

// g++ 12 at -O2 reports the std::map inside a braced ChatModelAgentConfig
// temporary as maybe-uninitialized; the map is value-initialised.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include "ravo/framework/adk/producer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ravo/framework/adk/chatmodel.h"
#include "ravo/framework/adk/chatmodel_testing.h"
#include "ravo/framework/adk/runner.h"
#include "ravo/framework/adk/test_agents.h"
#include "ravo/framework/adk/workflow.h"
#include "ravo/framework/store/memory_store.h"
#include "ravo/platform/task.h"
#include "ravo/testing/max_threads.h"
#include "ravo/testing/whole_answer_model.h"

namespace ravo::adk {
namespace {

using namespace std::chrono_literals;
using testing::Drain;

constexpr const char* kStartError = "cannot start a task: Resource temporarily unavailable";

AgentPtr NewAgent(const std::string& name, std::shared_ptr<model::ToolCallingChatModel> model) {
  ChatModelAgentConfig conf;
  conf.Name = name;
  conf.Description = "the agent " + name;
  conf.Model = std::move(model);
  auto a = NewChatModelAgent(Context::Background(), conf);
  EXPECT_TRUE(a.ok()) << a.error().message();
  return a.ok() ? AgentPtr(*a) : nullptr;
}

AgentPtr DoneAgent(const std::string& name) {
  return NewAgent(name, std::make_shared<testing::ScriptedModel>(std::vector<testing::ScriptedModel::Answer>{}));
}

std::shared_ptr<AgentInput> Input(std::string text, bool streaming = false) {
  auto in = std::make_shared<AgentInput>();
  in->Messages = {schema::UserMessage(std::move(text))};
  in->EnableStreaming = streaming;
  return in;
}

bool IsStartError(const Error& err) {
  return As<TaskStartError>(err) != nullptr && err.message() == kStartError;
}

struct Outcome {
  int startErrors = 0;  // events carrying the start error
  int otherErrors = 0;
  int messages = 0;  // events with a message
};

Outcome Count(const std::vector<AgentEventPtr>& events) {
  Outcome o;
  for (const auto& e : events) {
    if (!e) continue;
    Error err = e->Err;
    if (!err && e->Output && e->Output->MessageOutput) {
      // A streamed message is read here: a task it needed may have failed.
      auto m = e->Output->MessageOutput->GetMessage();
      if (m.ok()) {
        ++o.messages;
        continue;
      }
      err = m.error();
    }
    if (!err) continue;
    if (IsStartError(err)) {
      ++o.startErrors;
    } else {
      ++o.otherErrors;
      ADD_FAILURE() << "unexpected error: " << err.message();
    }
  }
  return o;
}

TEST(ProducerTest, ARunWhoseTaskCannotStartEndsWithTheError) {
  // `skip` starts succeed first: the starts before the one that fails
  // happen in a fixed order, so each case makes exactly one producer go
  // without a thread. Runs of whole answers start no task of their own (the
  // reader runs them); a streamed answer has one.
  struct Case {
    const char* site;
    int skip;
    std::function<AgentEventIterator()> start;
    int messages;  // message events that still arrive
  };
  const Context ctx;
  std::vector<Case> cases = {
      {"streaming chat-model agent", 0, [&] { return DoneAgent("solo")->Run(ctx, Input("hi", true), {}); }, 0},
      {"streaming run of a runner", 0,
       [&] {
         return NewRunner(ctx, {DoneAgent("solo"), true, store::NewInMemoryStore()})
             ->Query(ctx, "hi", {WithCheckPointID("1")});
       },
       0},
      {"sequential workflow", 0,
       [&] {
         auto seq = NewSequentialAgent(ctx, {"seq", "", {DoneAgent("a"), DoneAgent("b")}});
         EXPECT_TRUE(seq.ok());
         return (*seq)->Run(ctx, Input("hi"), {});
       },
       0},
      // The first branch gets no thread; the second runs to its end.
      {"parallel branch", 1,
       [&] {
         auto par = NewParallelAgent(ctx, {"par", "", {DoneAgent("a"), DoneAgent("b")}});
         EXPECT_TRUE(par.ok());
         return (*par)->Run(ctx, Input("hi"), {});
       },
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.site);
    task_internal::FailStarts(c.skip, 1, EAGAIN);
    AgentEventIterator iter = c.start();
    std::vector<AgentEventPtr> events = Drain(iter);  // fails the test if the end does not come
    task_internal::FailStarts(0, 0, 0);
    Outcome o = Count(events);
    EXPECT_EQ(o.startErrors, 1);
    EXPECT_EQ(o.messages, c.messages);
  }
}

// A model whose calls wait at a gate until the test opens it; counts the
// calls waiting.
class GatedModel : public ravo::testing::WholeAnswerModel {
 public:
  struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    bool open = false;
    int waiting = 0;
  };
  explicit GatedModel(std::shared_ptr<Gate> gate) : gate_(std::move(gate)) {}

  Result<schema::MessagePtr> Generate(const Context&, const std::vector<schema::MessagePtr>&,
                                      const std::vector<model::Option>&) override {
    std::unique_lock<std::mutex> lk(gate_->mu);
    ++gate_->waiting;
    gate_->cv.notify_all();
    gate_->cv.wait_for(lk, 20s, [&] { return gate_->open; });
    --gate_->waiting;
    return testing::AssistantMessage("done");
  }
  Result<std::shared_ptr<model::ToolCallingChatModel>> WithTools(std::vector<schema::ToolInfo>) const override {
    return std::shared_ptr<model::ToolCallingChatModel>(std::make_shared<GatedModel>(gate_));
  }

 private:
  std::shared_ptr<Gate> gate_;
};

TEST(ProducerTest, AtTheThreadLimitSomeRunsFailAndTheRestComplete) {
  auto gate = std::make_shared<GatedModel::Gate>();
  const Context ctx;
  // Streamed: each run has a task of its own that waits in the model.
  auto runner =
      NewRunner(ctx, {NewAgent("booker", std::make_shared<GatedModel>(gate)), true, store::NewInMemoryStore()});

  struct Run {
    std::thread driver;
    std::vector<AgentEventPtr> events;
  };
  constexpr int kFirst = 5, kMore = 60;
  std::vector<Run> runs(kFirst + kMore);
  // Each run is driven from a thread of its own, not from the pool, so that
  // only the runs' own tasks count against the limit.
  auto start = [&](Run& r, int i) {
    r.driver = std::thread([&r, &runner, &ctx, i] {
      r.events = Drain(runner->Query(ctx, "run " + std::to_string(i), {WithCheckPointID(std::to_string(i))}), 30s);
    });
  };
  for (int i = 0; i < kFirst; ++i) start(runs[static_cast<size_t>(i)], i);
  {
    std::unique_lock<std::mutex> lk(gate->mu);
    ASSERT_TRUE(gate->cv.wait_for(lk, 20s, [&] { return gate->waiting == kFirst; }));
  }
  {
    // The first runs hold their threads in the model; a few threads more
    // may be made, and the runs that follow all arrive at once.
    ravo::testing::ScopedMaxThreads limit(task_internal::Stats().threads + 4);
    for (int i = kFirst; i < kFirst + kMore; ++i) start(runs[static_cast<size_t>(i)], i);
    // Let the late runs take what idle threads there are and fail the rest,
    // while the first ones still wait.
    std::this_thread::sleep_for(200ms);
    {
      std::lock_guard<std::mutex> lk(gate->mu);
      gate->open = true;
    }
    gate->cv.notify_all();
    for (Run& r : runs) r.driver.join();
  }

  int completed = 0, failed = 0;
  for (size_t i = 0; i < runs.size(); ++i) {
    Outcome o = Count(runs[i].events);
    if (o.startErrors == 1 && o.messages == 0) {
      ++failed;
    } else if (o.startErrors == 0 && o.messages == 1) {
      ++completed;
    } else {
      ADD_FAILURE() << "run " << i << ": " << o.startErrors << " start errors, " << o.messages << " messages";
    }
    if (i < static_cast<size_t>(kFirst)) {
      EXPECT_EQ(o.messages, 1) << "run " << i;
    }
  }
  EXPECT_GE(completed, kFirst);
  EXPECT_GT(failed, 0);
  EXPECT_EQ(completed + failed, kFirst + kMore);
}

}  // namespace
}  // namespace ravo::adk
