// The runner: the entry point of the agent kit.
//
// An application hands the runner an agent, an optional checkpoint store and
// its streaming choice, then starts runs with user messages and resumes
// interrupted runs by checkpoint ID:
//
//   auto runner = NewRunner(ctx, {agent, /*EnableStreaming=*/false, store});
//   auto iter = runner->Query(ctx, "book a ticket", {WithCheckPointID("1")});
//   ... drain iter; the last event's Action->Interrupted lists the
//   ... interrupt contexts (ID, address, info) ...
//   auto resumed = runner->TargetedResume(ctx, "1", {{interruptID, answer}}, {});
//
// Every call wraps the agent afresh in a flow agent with a fresh run
// context, so runs never share state through the runner. With a store, a
// pump task forwards the agent's events, turns an interrupt into public
// interrupt contexts (addresses with only "agent" and "tool" segments) and,
// when a checkpoint ID was given, writes the checkpoint before the caller's
// iterator ends: a caller that waits for the end can resume at once.
//
// Thread-safe: a runner keeps no state between calls.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "framework/adk/interface.h"
#include "framework/adk/runctx.h"
#include "framework/internal/core/checkpoint_store.h"

namespace ravo::adk {

struct RunnerConfig {
  AgentPtr Agent;
  bool EnableStreaming = false;
  std::shared_ptr<core::CheckPointStore> CheckPointStore;  // optional
};

class Runner {
 public:
  explicit Runner(RunnerConfig conf)
      : a_(std::move(conf.Agent)), enableStreaming_(conf.EnableStreaming), store_(std::move(conf.CheckPointStore)) {}

  // Runs the agent on `messages`; returns at once.
  AgentEventIterator Run(const Context& ctx, std::vector<MessagePtr> messages,
                         const std::vector<AgentRunOption>& options = {}) const;

  // Run with one user message holding `query`.
  AgentEventIterator Query(const Context& ctx, const std::string& query,
                           const std::vector<AgentRunOption>& options = {}) const;

  // Resumes the run saved under `checkPointID`, giving `targets` (interrupt
  // ID to resume data) to the chosen interrupt points. Fails without an
  // iterator when there is no store or the checkpoint cannot be loaded.
  Result<AgentEventIterator> TargetedResume(const Context& ctx, const std::string& checkPointID,
                                            const std::map<std::string, Any>& targets,
                                            const std::vector<AgentRunOption>& options = {}) const;

 private:
  AgentEventIterator pump(const Context& ctx, AgentEventIterator iter, std::optional<std::string> checkPointID) const;

  AgentPtr a_;
  bool enableStreaming_ = false;
  std::shared_ptr<core::CheckPointStore> store_;
};

// The checkpoint the runner writes when a run ends interrupted.
struct adkSerialization {
  std::shared_ptr<runContext> RunCtx;        // root input, run path, session
  std::shared_ptr<adk::InterruptInfo> Info;  // only Data is kept
  bool EnableStreaming = false;              // the runner's choice when written
  std::map<std::string, core::Address> InterruptID2Address;
  std::map<std::string, core::InterruptState> InterruptID2State;
};
RAVO_DESCRIBE(adkSerialization, RAVO_FIELD(RunCtx), RAVO_FIELD(Info), RAVO_FIELD(EnableStreaming),
              RAVO_FIELD(InterruptID2Address), RAVO_FIELD(InterruptID2State))

// Copies the three fields; validates nothing.
std::shared_ptr<Runner> NewRunner(const Context& ctx, RunnerConfig conf);

// The options every runner call reads (see the option constructors below).
struct commonOptions {
  std::map<std::string, Any> sessionValues;
  std::optional<std::string> checkPointID;
  bool skipTransferMessages = false;
};
commonOptions getCommonOptions(const std::vector<AgentRunOption>& options);

// Where to save the checkpoint if the run is interrupted.
AgentRunOption WithCheckPointID(std::string id);
// Values put into the run's session before the agent starts (on resume:
// into the restored session).
AgentRunOption WithSessionValues(std::map<std::string, Any> values);
// Leaves transfer requests and their tool results out of the history that
// agents receive as input.
AgentRunOption WithSkipTransferMessages();

}  // namespace ravo::adk
