// The callback vocabulary: handlers, run information and timings.
//
// These types are defined here, below the public `callbacks` module, because
// the per-context manager (manager.h) needs them and the public module needs
// the manager: the public module re-exports every name of this header with
// `using`, so users only ever write `callbacks::Handler`,
// `callbacks::RunInfo` and so on, and this folder never includes the public
// one.
//
// A `Handler` observes component runs at five moments. Each operation gets
// the call context, the run information of the component and the payload,
// and returns the context the component goes on with, so that a handler can
// carry values from a start to the matching end. Payloads are values of any
// type (`CallbackInput`, `CallbackOutput`): a component passes its raw input
// or output, or its own callback record.
//
// A handler may also derive from `TimingChecker`; it is then called only at
// the moments for which `Needed` answers true (found with `dynamic_cast`, like
// the component capabilities). A handler without it is always called.
//
// The stream operations receive a reader of their own: the handler must read
// it to the end or close it, or the component's stream keeps its buffered
// items alive.
//
// Thread-safety: handlers may be called from several tasks at once (one per
// running node or tool call) and must be safe for that.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "ravo/framework/components/component.h"
#include "ravo/framework/schema/stream.h"
#include "ravo/platform/any.h"
#include "ravo/platform/context.h"
#include "ravo/platform/error.h"
#include "ravo/platform/types.h"

namespace ravo::internal::callbacks {

// What a component reports at its start and end: its raw input or output, or
// its callback record.
using CallbackInput = ::ravo::Any;
using CallbackOutput = ::ravo::Any;

// Who is running.
struct RunInfo {
  std::string Name;                         // the node's display name or the tool's name; may be empty
  std::string Type;                         // the implementation, e.g. a chat-model client's type name
  ::ravo::components::Component Component;  // the kind, e.g. "ChatModel", "Graph"
};
RAVO_DESCRIBE(RunInfo, RAVO_FIELD(Name), RAVO_FIELD(Type), RAVO_FIELD(Component))

// Run information travels by reference and is not changed once handed out.
using RunInfoPtr = std::shared_ptr<RunInfo>;

// The moment a handler is asked about.
RAVO_NAMED_SCALAR(CallbackTiming, uint8_t);

inline const CallbackTiming TimingOnStart{uint8_t{0}};
inline const CallbackTiming TimingOnEnd{uint8_t{1}};
inline const CallbackTiming TimingOnError{uint8_t{2}};
inline const CallbackTiming TimingOnStartWithStreamInput{uint8_t{3}};
inline const CallbackTiming TimingOnEndWithStreamOutput{uint8_t{4}};

class Handler {
 public:
  virtual ~Handler() = default;

  // The component finished with a whole output.
  virtual Context OnEnd(const Context& ctx, const RunInfoPtr& info, const CallbackOutput& output) = 0;
  // The component returned a stream; `output` is this handler's own copy.
  virtual Context OnEndWithStreamOutput(const Context& ctx, const RunInfoPtr& info,
                                        schema::StreamReader<CallbackOutput> output) = 0;
  // The component failed.
  virtual Context OnError(const Context& ctx, const RunInfoPtr& info, const Error& err) = 0;
  // The component starts with a whole input.
  virtual Context OnStart(const Context& ctx, const RunInfoPtr& info, const CallbackInput& input) = 0;
  // The component starts with a streamed input; `input` is this handler's
  // own copy.
  virtual Context OnStartWithStreamInput(const Context& ctx, const RunInfoPtr& info,
                                         schema::StreamReader<CallbackInput> input) = 0;
};

using HandlerPtr = std::shared_ptr<Handler>;

// Optional capability of a handler: which moments it wants.
class TimingChecker {
 public:
  virtual ~TimingChecker() = default;
  virtual bool Needed(const Context& ctx, const RunInfoPtr& info, CallbackTiming timing) const = 0;
};

}  // namespace ravo::internal::callbacks
