// Helpers for the kit's tests: an agent driven by a script, and a bounded
// drain of an event iterator.
#pragma once

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "ravo/framework/adk/interface.h"
#include "ravo/framework/adk/producer.h"
#include "ravo/platform/task.h"

namespace ravo::adk::testing {

// Reads `iter` to its end. A test fails (instead of hanging) when the end
// does not come within `timeout`; the events seen so far are returned.
inline std::vector<AgentEventPtr> Drain(const AgentEventIterator& iter,
                                        std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  struct Shared {
    std::mutex mu;
    std::vector<AgentEventPtr> events;
  };
  auto shared = std::make_shared<Shared>();
  auto done = std::make_shared<std::promise<void>>();
  auto finished = done->get_future();
  // A thread of its own, not a pool task: tests that make pool starts fail
  // count on the starts of the code they test.
  std::thread([iter, shared, done] {
    for (;;) {
      auto [e, ok] = iter.Next();
      if (!ok) break;
      std::lock_guard<std::mutex> lk(shared->mu);
      shared->events.push_back(std::move(e));
    }
    done->set_value();
  }).detach();
  if (finished.wait_for(timeout) != std::future_status::ready) ADD_FAILURE() << "event iterator did not end in time";
  std::lock_guard<std::mutex> lk(shared->mu);
  return shared->events;
}

// An agent whose Run and Resume run a script in a task. The script sends
// events through the generator; the generator is closed (and a panic turned
// into an error event) when the script returns.
class ScriptedAgent : public ResumableAgent {
 public:
  using RunScript = std::function<void(const Context&, const std::shared_ptr<AgentInput>&,
                                       const std::vector<AgentRunOption>&, const AgentEventGenerator&)>;
  using ResumeScript = std::function<void(const Context&, const std::shared_ptr<ResumeInfo>&,
                                          const std::vector<AgentRunOption>&, const AgentEventGenerator&)>;

  ScriptedAgent(std::string name, RunScript run, ResumeScript resume = nullptr)
      : name_(std::move(name)), run_(std::move(run)), resume_(std::move(resume)) {}

  std::string Description(const Context&) override { return "the agent " + name_; }
  std::string Name(const Context&) override { return name_; }

  AgentEventIterator Run(const Context& ctx, const std::shared_ptr<AgentInput>& input,
                         const std::vector<AgentRunOption>& options) override {
    {
      std::lock_guard<std::mutex> lk(mu_);
      inputs_.push_back(input);
      runOptions_.push_back(options);
    }
    return Start([run = run_, ctx, input, options](const AgentEventGenerator& gen) {
      if (run) run(ctx, input, options, gen);
    });
  }

  AgentEventIterator Resume(const Context& ctx, const std::shared_ptr<ResumeInfo>& info,
                            const std::vector<AgentRunOption>& options) override {
    {
      std::lock_guard<std::mutex> lk(mu_);
      resumeInfos_.push_back(info);
    }
    return Start([resume = resume_, ctx, info, options](const AgentEventGenerator& gen) {
      if (resume) resume(ctx, info, options, gen);
    });
  }

  std::vector<std::shared_ptr<AgentInput>> inputs() const {
    std::lock_guard<std::mutex> lk(mu_);
    return inputs_;
  }
  std::vector<std::vector<AgentRunOption>> runOptions() const {
    std::lock_guard<std::mutex> lk(mu_);
    return runOptions_;
  }
  std::vector<std::shared_ptr<ResumeInfo>> resumeInfos() const {
    std::lock_guard<std::mutex> lk(mu_);
    return resumeInfos_;
  }

 private:
  template <typename F>
  static AgentEventIterator Start(F body) {
    auto [iter, gen] = NewAsyncIteratorPair<AgentEventPtr>();
    startProducer(gen, [body = std::move(body), gen = gen] {
      closeOnExit closer{gen};
      try {
        body(gen);
      } catch (...) {
        sendPanicEvent(gen);
      }
    });
    return iter;
  }

  std::string name_;
  RunScript run_;
  ResumeScript resume_;
  mutable std::mutex mu_;
  std::vector<std::shared_ptr<AgentInput>> inputs_;
  std::vector<std::vector<AgentRunOption>> runOptions_;
  std::vector<std::shared_ptr<ResumeInfo>> resumeInfos_;
};

// An assistant message with the content and tool calls.
inline MessagePtr AssistantMessage(std::string content, std::vector<schema::ToolCall> calls = {}) {
  auto m = std::make_shared<schema::Message>();
  m->Role = schema::Assistant;
  m->Content = std::move(content);
  m->ToolCalls = std::move(calls);
  return m;
}

// An event with one whole message and, optionally, an action.
inline AgentEventPtr MessageEvent(MessagePtr m, std::shared_ptr<AgentAction> action = nullptr) {
  RoleType role = m->Role;
  std::string toolName = m->ToolName;
  auto e = EventFromMessage(std::move(m), MessageStreamReader(), role, toolName);
  e->Action = std::move(action);
  return e;
}

}  // namespace ravo::adk::testing
