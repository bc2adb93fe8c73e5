// The agent contract, its events, actions and options, and the iterator pair
// that carries events from an agent's task to its caller.
//
// An `Agent` has a name and a description; `Run` returns at once an
// `AsyncIterator` over the events it will produce from a concurrent task.
// Failures are events with `Err`, never a second result. A `ResumableAgent`
// can also continue a run that it interrupted.
//
//   auto iter = agent->Run(ctx, input, {});
//   for (auto [event, ok] = iter.Next(); ok; std::tie(event, ok) = iter.Next()) {
//     if (event->Err) ...
//   }
//
// Ownership: events are handed over by reference (`AgentEventPtr`); the
// producer must not change an event after sending it (the flow wrapper fills
// `AgentName` and `RunPath` before it forwards one). A streamed message in an
// event has one reader: whoever keeps the event and wants its own copy of the
// stream uses `copyAgentEvent`.
//
// The producer owns the generator and closes it exactly once on every way
// out of its task; the consumer owns the iterator. Sending never blocks.
//
// Thread-safety: the iterator pair may be used from any threads; records are
// plain data, not to be changed concurrently.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "ravo/framework/components/impl_option.h"
#include "ravo/framework/internal/core/interrupt.h"
#include "ravo/framework/internal/unbounded_chan.h"
#include "ravo/framework/schema/message.h"
#include "ravo/framework/schema/stream.h"
#include "ravo/platform/any.h"
#include "ravo/platform/context.h"
#include "ravo/platform/error.h"

namespace ravo::adk {

using schema::MessagePtr;
using schema::RoleType;
using MessageStreamReader = schema::StreamReader<schema::MessagePtr>;

// ---- the iterator pair ----

template <typename T>
class AsyncIterator {
 public:
  AsyncIterator() = default;
  explicit AsyncIterator(std::shared_ptr<internal::UnboundedChan<T>> ch) : ch_(std::move(ch)) {}
  explicit operator bool() const { return ch_ != nullptr; }

  // The next element, waiting for it; {T{}, false} once the producer closed
  // the pair and everything it sent was delivered (at once for an empty
  // iterator).
  std::pair<T, bool> Next() const {
    if (!ch_) return {T{}, false};
    return ch_->Receive();
  }

 private:
  std::shared_ptr<internal::UnboundedChan<T>> ch_;
};

template <typename T>
class AsyncGenerator {
 public:
  AsyncGenerator() = default;
  explicit AsyncGenerator(std::shared_ptr<internal::UnboundedChan<T>> ch) : ch_(std::move(ch)) {}
  explicit operator bool() const { return ch_ != nullptr; }

  // Never blocks. Sending after Close panics with "send on closed channel".
  void Send(T v) const { ch_->Send(std::move(v)); }
  // Ends the pair; closing twice is harmless.
  void Close() const { ch_->Close(); }

 private:
  std::shared_ptr<internal::UnboundedChan<T>> ch_;
};

template <typename T>
std::pair<AsyncIterator<T>, AsyncGenerator<T>> NewAsyncIteratorPair() {
  auto ch = internal::NewUnboundedChan<T>();
  return {AsyncIterator<T>(ch), AsyncGenerator<T>(ch)};
}

namespace adk_internal {
// The reader side of a pulled iterator: when the last copy of the iterator
// goes, work not yet done goes on in a task of its own.
template <typename T>
struct pulledReader {
  std::shared_ptr<internal::UnboundedChan<T>> ch;
  ~pulledReader() {
    if (ch) internal::UnboundedChan<T>::Abandon(ch);
  }
};
}  // namespace adk_internal

// An iterator whose producer runs in the consumer's `Next()`, on the
// consumer's thread, instead of a task of its own: `step(gen)` is called
// whenever the consumer finds nothing buffered, until it closes `gen`. Each
// call sends, closes, or waits for something that lets it do so (the
// consumer would be waiting anyway); it catches what it throws (a step that
// throws anyway ends the iterator). If the consumer drops the iterator first,
// the remaining steps run on a task, so the work still reaches its end.
template <typename T, typename Step>
AsyncIterator<T> NewPulledIterator(Step step) {
  auto ch = internal::NewUnboundedChan<T>();
  ch->SetPuller(Task([gen = AsyncGenerator<T>(ch), step = std::move(step)]() mutable { step(gen); }));
  auto reader = std::make_shared<adk_internal::pulledReader<T>>();
  reader->ch = ch;
  internal::UnboundedChan<T>* raw = ch.get();
  return AsyncIterator<T>(std::shared_ptr<internal::UnboundedChan<T>>(std::move(reader), raw));
}

// ---- run path ----

// One agent on the path from the root of a run to the agent now working.
// Written in checkpoints as the record {AgentName}.
class RunStep {
 public:
  RunStep() = default;
  explicit RunStep(std::string agentName) : agentName_(std::move(agentName)) {}

  const std::string& String() const { return agentName_; }
  bool Equals(const RunStep& other) const { return agentName_ == other.agentName_; }
  friend bool operator==(const RunStep& a, const RunStep& b) { return a.Equals(b); }

 private:
  std::string agentName_;
};

// ---- records ----

struct AgentInput {
  std::vector<MessagePtr> Messages;
  bool EnableStreaming = false;  // ask the agent to stream its model output
};
RAVO_DESCRIBE(AgentInput, RAVO_FIELD(Messages), RAVO_FIELD(EnableStreaming))

// One output message, whole or streamed.
//
// In checkpoints (and as JSON) it is written as {IsStreaming, Message,
// MessageStream} where MessageStream holds the joined content of the stream
// (the stream is read to its end by the encoding); `Role` and `ToolName` are
// not written. A decoded streaming variant replays its content as one chunk.
struct MessageVariant {
  bool IsStreaming = false;
  MessagePtr Message;            // set when not streaming
  MessageStreamReader MessageStream;  // set when streaming
  RoleType Role;                 // "assistant" for model output, "tool" for tool output
  std::string ToolName;          // the tool of a tool message

  // The whole message: `Message`, or the stream read to its end and joined
  // (its errors unchanged). Consumes the stream.
  Result<MessagePtr> GetMessage() const;
};

// Stops the run for outside input; filled by the runner with one context per
// interrupt point.
struct InterruptInfo {
  Any Data;  // what the interrupting agent reports
  std::vector<core::InterruptCtxPtr> InterruptContexts;
};
RAVO_DESCRIBE(InterruptInfo, RAVO_FIELD(Data), RAVO_FIELD(InterruptContexts))

struct TransferToAgentAction {
  std::string DestAgentName;
};
RAVO_DESCRIBE(TransferToAgentAction, RAVO_FIELD(DestAgentName))

struct BreakLoopAction {
  std::string From;           // the agent that asks to break
  bool Done = false;          // set once a loop honoured it
  int CurrentIterations = 0;  // the loop iteration at which it was honoured
};
RAVO_DESCRIBE(BreakLoopAction, RAVO_FIELD(From), RAVO_FIELD(Done), RAVO_FIELD(CurrentIterations))

struct AgentAction {
  bool Exit = false;  // the run is finished; nothing further should run
  std::shared_ptr<adk::InterruptInfo> Interrupted;
  std::shared_ptr<TransferToAgentAction> TransferToAgent;
  std::shared_ptr<BreakLoopAction> BreakLoop;
  Any CustomizedAction;

  // Set by producers that interrupt (see CompositeInterrupt); the runner
  // turns it into the public interrupt contexts. Never written in
  // checkpoints.
  core::InterruptSignalPtr internalInterrupted;
};
RAVO_DESCRIBE(AgentAction, RAVO_FIELD(Exit), RAVO_FIELD(Interrupted), RAVO_FIELD(TransferToAgent),
              RAVO_FIELD(BreakLoop), RAVO_FIELD(CustomizedAction), RAVO_HIDDEN(internalInterrupted))

struct AgentOutput {
  std::shared_ptr<adk::MessageVariant> MessageOutput;
  Any CustomizedOutput;
};

struct AgentEvent {
  std::string AgentName;         // filled in by the flow wrapper
  std::vector<RunStep> RunPath;  // root first; filled in by the flow wrapper
  std::shared_ptr<AgentOutput> Output;
  std::shared_ptr<AgentAction> Action;
  Error Err;
};
using AgentEventPtr = std::shared_ptr<AgentEvent>;
using AgentEventIterator = AsyncIterator<AgentEventPtr>;
using AgentEventGenerator = AsyncGenerator<AgentEventPtr>;

// What Resume receives.
struct ResumeInfo {
  bool EnableStreaming = false;
  // The interrupt information saved in the checkpoint.
  std::shared_ptr<adk::InterruptInfo> InterruptInfo;
  // This very agent's address was an interrupt point.
  bool WasInterrupted = false;
  // The state the agent saved when it interrupted (absent when none).
  Any InterruptState;
  // The resumer addressed data to this agent.
  bool IsResumeTarget = false;
  Any ResumeData;
};

// ---- options ----

// A per-run option. `implSpecificOptFn` holds a std::function<void(T*)> for
// the options record T it applies to; a non-empty `agentNames` limits the
// option to agents with one of these names.
struct AgentRunOption {
  Any implSpecificOptFn;
  std::vector<std::string> agentNames;

  // A copy of this option with the names appended.
  AgentRunOption DesignateAgent(const std::vector<std::string>& names) const {
    AgentRunOption o = *this;
    o.agentNames.insert(o.agentNames.end(), names.begin(), names.end());
    return o;
  }
  template <typename... Names>
    requires(std::is_convertible_v<Names, std::string> && ...)
  AgentRunOption DesignateAgent(Names&&... names) const {
    return DesignateAgent(std::vector<std::string>{std::string(std::forward<Names>(names))...});
  }
};

template <typename T>
AgentRunOption WrapImplSpecificOptFn(std::type_identity_t<std::function<void(T*)>> fn) {
  return AgentRunOption{components::ImplSpecificOptFn<T>(std::move(fn)), {}};
}

// Starts from `base` and applies, in order, every option made for T; options
// of other records are skipped. Agent names are not looked at here.
template <typename T>
T GetImplSpecificOptions(T base, const std::vector<AgentRunOption>& opts) {
  return components::ApplyImplSpecificOptions(std::move(base), opts);
}
template <typename T>
T GetImplSpecificOptions(const T* base, const std::vector<AgentRunOption>& opts) {
  return GetImplSpecificOptions(base ? *base : T{}, opts);
}

// ---- contracts ----

class Agent {
 public:
  virtual ~Agent() = default;
  virtual std::string Description(const Context& ctx) = 0;
  virtual std::string Name(const Context& ctx) = 0;
  // Returns at once; the events come from a concurrent task. `input` may be
  // absent (an agent reached by a transfer builds its input from history).
  virtual AgentEventIterator Run(const Context& ctx, const std::shared_ptr<AgentInput>& input,
                                 const std::vector<AgentRunOption>& options) = 0;
};
using AgentPtr = std::shared_ptr<Agent>;

class ResumableAgent : public virtual Agent {
 public:
  virtual AgentEventIterator Resume(const Context& ctx, const std::shared_ptr<ResumeInfo>& info,
                                    const std::vector<AgentRunOption>& options) = 0;
};

// Told by SetSubAgents about its place in an agent tree; each may refuse with
// an error (for instance once the agent has run).
class OnSubAgents {
 public:
  virtual ~OnSubAgents() = default;
  virtual Error OnSetSubAgents(const Context& ctx, const std::vector<AgentPtr>& subAgents) = 0;
  virtual Error OnSetAsSubAgent(const Context& ctx, const AgentPtr& parent) = 0;
  virtual Error OnDisallowTransferToParent(const Context& ctx) = 0;
};

// ---- event helpers ----

// An event whose only content is the message output (streaming exactly when
// `msgStream` is present).
AgentEventPtr EventFromMessage(MessagePtr msg, MessageStreamReader msgStream, RoleType role, std::string toolName);

// An action whose only field is a transfer to `destAgentName`.
std::shared_ptr<AgentAction> NewTransferToAgentAction(std::string destAgentName);

// An iterator whose only event carries `err`.
AgentEventIterator genErrorIter(Error err);

// A copy of `e` for keeping in the session: name, action and error shared,
// run path copied, output and message variant new records. A streamed
// message is split into two readers: `e` keeps the first, the copy gets the
// second.
AgentEventPtr copyAgentEvent(const AgentEventPtr& e);

// Makes the stream of a streaming message output close itself once nobody
// holds it, so an unread event does not hold up its producer.
void setAutomaticClose(const AgentEventPtr& e);

}  // namespace ravo::adk

namespace ravo {

template <>
struct JSONSelf<adk::RunStep> {
  static Error Marshal(const adk::RunStep& s, std::string* out);
  static Error Unmarshal(std::string_view text, adk::RunStep* s);
};

// A run path is written as a list of {AgentName} records; at positions of
// any type it carries its registered name "ravo_run_step_list".
template <>
struct JSONSelf<std::vector<adk::RunStep>> {
  static Error Marshal(const std::vector<adk::RunStep>& path, std::string* out);
  static Error Unmarshal(std::string_view text, std::vector<adk::RunStep>* path);
};

template <>
struct JSONSelf<adk::MessageVariant> {
  static Error Marshal(const adk::MessageVariant& v, std::string* out);
  static Error Unmarshal(std::string_view text, adk::MessageVariant* v);
};

// In binary checkpoints the same content travels as records: a run step as
// its agent name, a message variant as its flag and its two messages (the
// stream joined into one message).
template <>
struct RecordForm<adk::RunStep> {
  using Form = std::string;
  static Error To(const adk::RunStep& s, std::string* out);
  static Error From(std::string&& in, adk::RunStep* s);
};

template <>
struct RecordForm<std::vector<adk::RunStep>> {
  using Form = std::vector<std::string>;
  static Error To(const std::vector<adk::RunStep>& path, std::vector<std::string>* out);
  static Error From(std::vector<std::string>&& in, std::vector<adk::RunStep>* path);
};

namespace adk {
struct messageVariantForm {
  bool IsStreaming = false;
  MessagePtr Message;
  MessagePtr MessageStream;  // the stream's messages joined
};
}  // namespace adk

template <>
struct RecordForm<adk::MessageVariant> {
  using Form = adk::messageVariantForm;
  static Error To(const adk::MessageVariant& v, adk::messageVariantForm* out);
  static Error From(adk::messageVariantForm&& in, adk::MessageVariant* v);
};

}  // namespace ravo

namespace ravo::adk {
RAVO_DESCRIBE(MessageVariant, RAVO_FIELD(IsStreaming), RAVO_FIELD(Message), RAVO_FIELD(Role),
              RAVO_FIELD(ToolName))
RAVO_DESCRIBE(messageVariantForm, RAVO_FIELD(IsStreaming), RAVO_FIELD(Message), RAVO_FIELD(MessageStream))
RAVO_DESCRIBE(AgentOutput, RAVO_FIELD(MessageOutput), RAVO_FIELD(CustomizedOutput))
RAVO_DESCRIBE(AgentEvent, RAVO_FIELD(AgentName), RAVO_FIELD(RunPath), RAVO_FIELD(Output), RAVO_FIELD(Action),
              RAVO_FIELD(Err))
RAVO_DESCRIBE(ResumeInfo, RAVO_FIELD(EnableStreaming), RAVO_FIELD(InterruptInfo), RAVO_FIELD(WasInterrupted),
              RAVO_FIELD(InterruptState), RAVO_FIELD(IsResumeTarget), RAVO_FIELD(ResumeData))

// Registers the kit's checkpoint types; runs once (also before main in any
// program that links the kit).
void RegisterTypes();

// Registered for checkpoints in every program that includes this header.
RAVO_REGISTER_ON_INCLUDE(RegisterTypes)

}  // namespace ravo::adk
