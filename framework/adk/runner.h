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
// A store may have optional abilities (framework/store/checkpoint_store.h),
// which the runner uses when it finds them:
//   claim    TargetedResume claims the checkpoint for `ClaimLease` before it
//            runs anything; a second resume of the ID while the claim holds
//            fails at once ("... is already being resumed ...") and runs
//            nothing. The claim ends with the next write of the ID (a new
//            interrupt), its delete, or the lease.
//   delete   a resumed run that ends without a new interrupt and without an
//            error event deletes its checkpoint, so a late or repeated
//            answer fails with "no pending checkpoint[<id>] ..." instead of
//            running the tool again. After an error event the checkpoint
//            stays: what the run did before the error is not known.
//   expiry   with `CheckPointTTL` set, checkpoints are written to expire.
// A store with none of them (the in-memory store) is used for Get and Set
// only, and a checkpoint stays until it is overwritten.
//
// Every call wraps the agent afresh in a flow agent with a fresh run
// context, so runs never share state through the runner. With a store, a
// pump forwards the agent's events, turns an interrupt into public interrupt
// contexts (addresses with only "agent" and "tool" segments) and, when a
// checkpoint ID was given, writes the checkpoint before the caller's
// iterator ends: a caller that waits for the end can resume at once. The
// pump runs in the caller's `Next()` (no task, no hand-off per event); a
// caller that drops the iterator early leaves the rest of it to a task, so
// the checkpoint is still written.
//
// Thread-safe: a runner keeps no state between calls.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ravo/framework/adk/interface.h"
#include "ravo/framework/adk/runctx.h"
#include "ravo/framework/internal/core/checkpoint_store.h"

namespace ravo::adk {

struct RunnerConfig {
  AgentPtr Agent;
  bool EnableStreaming = false;
  std::shared_ptr<core::CheckPointStore> CheckPointStore;  // optional
  // How long a resume holds its claim on the checkpoint, when the store can
  // claim: the longest a resumed run may take before another may take over.
  std::chrono::milliseconds ClaimLease = std::chrono::minutes(5);
  // When positive and the store can expire entries: checkpoints expire this
  // long after they are written.
  std::chrono::milliseconds CheckPointTTL{0};
};

class Runner {
 public:
  explicit Runner(RunnerConfig conf)
      : a_(std::move(conf.Agent)),
        enableStreaming_(conf.EnableStreaming),
        store_(std::move(conf.CheckPointStore)),
        claimLease_(conf.ClaimLease),
        ttl_(conf.CheckPointTTL) {}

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

  // The interrupt that the checkpoint under `checkPointID` waits on, as the
  // interrupted run's event showed it: the agent name, the run path and an
  // action whose `Interrupted` holds the data and the root-cause interrupt
  // contexts (ID, address, info; without parents), ready to be printed and
  // answered with TargetedResume. Reads only: claims and changes nothing.
  // Nothing stored gives "no pending checkpoint[<id>] ..." with
  // `store::ErrCheckPointNotFound` as its cause.
  Result<AgentEventPtr> PendingInterrupt(const Context& ctx, const std::string& checkPointID) const;

 private:
  AgentEventIterator pump(const Context& ctx, AgentEventIterator iter, std::optional<std::string> checkPointID,
                          bool resumed) const;

  AgentPtr a_;
  bool enableStreaming_ = false;
  std::shared_ptr<core::CheckPointStore> store_;
  std::chrono::milliseconds claimLease_;
  std::chrono::milliseconds ttl_;
};

// The checkpoint the runner writes when a run ends interrupted.
struct adkSerialization {
  std::shared_ptr<runContext> RunCtx;        // root input, run path, session
  std::shared_ptr<adk::InterruptInfo> Info;  // only Data is kept
  bool EnableStreaming = false;              // the runner's choice when written
  std::map<std::string, core::Address> InterruptID2Address;
  std::map<std::string, core::InterruptState> InterruptID2State;
  // The interrupt event as the caller saw it, for showing a pending
  // interrupt without resuming: its agent, run path and root-cause contexts
  // (kept without parents).
  std::string InterruptAgentName;
  std::vector<RunStep> InterruptRunPath;
  std::vector<core::InterruptCtxPtr> InterruptContexts;
};
RAVO_DESCRIBE(adkSerialization, RAVO_FIELD(RunCtx), RAVO_FIELD(Info), RAVO_FIELD(EnableStreaming),
              RAVO_FIELD(InterruptID2Address), RAVO_FIELD(InterruptID2State), RAVO_FIELD(InterruptAgentName),
              RAVO_FIELD(InterruptRunPath), RAVO_FIELD(InterruptContexts))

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
