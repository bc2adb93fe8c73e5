// Callbacks: handlers that observe every component run.
//
// A handler is called when a component starts (with its whole input or with
// a streamed input), ends (with a whole output or a streamed output) or
// fails. Handlers travel in the call context, so they reach nested
// components without being passed around:
//
//   auto h = callbacks::NewHandlerBuilder()
//                .OnStartFn([](const Context& ctx, const callbacks::RunInfoPtr& info,
//                              const callbacks::CallbackInput& in) { ...; return ctx; })
//                .Build();
//   ctx = callbacks::InitCallbacks(ctx, info, {h});
//
// A component that reports for itself does:
//
//   ctx = callbacks::EnsureRunInfo(ctx, "MyModel", components::ComponentOfChatModel);
//   ctx = callbacks::OnStart(ctx, input);
//   ... on failure:  callbacks::OnError(ctx, err);
//   ... on success:  callbacks::OnEnd(ctx, output);
//   ... or streamed: std::tie(ctx, sr) = callbacks::OnEndWithStreamOutput(ctx, std::move(sr));
//
// Starts call the handlers last to first, ends and errors first to last, so
// the first handler is the outermost. Stream moments give every handler its
// own copy of the stream (each handler must read or close it) and return one
// more copy for the caller to go on with.
//
// The vocabulary (Handler, RunInfo, CallbackTiming, TimingChecker, the
// payload types and the context keys) and the manager are defined in
// framework/internal/callbacks and re-exported here; that folder never
// includes this one.
//
// Cost: a context without handlers carries no manager, and every call here
// then returns its context (and stream) at once, without allocating.
//
// Thread-safety: every function may be called from any thread; handlers must
// be safe to call from several tasks at once. `AppendGlobalHandlers` must not
// run while runs are in progress.
#pragma once

#include <string_view>
#include <utility>
#include <vector>

#include "ravo/framework/callbacks/handler_builder.h"
#include "ravo/framework/internal/callbacks/interface.h"
#include "ravo/framework/internal/callbacks/manager.h"

namespace ravo::callbacks {

using ::ravo::internal::callbacks::CallbackInput;
using ::ravo::internal::callbacks::CallbackOutput;
using ::ravo::internal::callbacks::CallbackTiming;
using ::ravo::internal::callbacks::Handler;
using ::ravo::internal::callbacks::HandlerPtr;
using ::ravo::internal::callbacks::RunInfo;
using ::ravo::internal::callbacks::RunInfoPtr;
using ::ravo::internal::callbacks::TimingChecker;

using ::ravo::internal::callbacks::TimingOnEnd;
using ::ravo::internal::callbacks::TimingOnEndWithStreamOutput;
using ::ravo::internal::callbacks::TimingOnError;
using ::ravo::internal::callbacks::TimingOnStart;
using ::ravo::internal::callbacks::TimingOnStartWithStreamInput;

using ::ravo::internal::callbacks::CtxManagerKey;
using ::ravo::internal::callbacks::CtxRunInfoKey;

// Putting handlers into a context (see framework/internal/callbacks/manager.h).
using ::ravo::internal::callbacks::AppendHandlers;
using ::ravo::internal::callbacks::EnsureRunInfo;
using ::ravo::internal::callbacks::InitCallbacks;
using ::ravo::internal::callbacks::ReuseHandlers;

// The process-wide handlers, copied into every new manager. Nothing in the
// framework fills them; an application may, before its runs start.
using ::ravo::internal::callbacks::AppendGlobalHandlers;
using ::ravo::internal::callbacks::GlobalHandlers;
using ::ravo::internal::callbacks::SetGlobalHandlers;

// Whether the context carries handlers at all. A component may check it
// before building a callback record that only handlers would read.
inline bool HasHandlers(const Context& ctx) { return ::ravo::internal::callbacks::HasManager(ctx); }

// ---- reporting a run ----

// The start with a whole input.
template <typename T>
Context OnStart(const Context& ctx, const T& input) {
  namespace icb = ::ravo::internal::callbacks;
  return icb::OnBuilt(
      ctx, [&input] { return CallbackInput(input); }, &icb::OnStartHandle, TimingOnStart, true);
}

// The end with a whole output.
template <typename T>
Context OnEnd(const Context& ctx, const T& output) {
  namespace icb = ::ravo::internal::callbacks;
  return icb::OnBuilt(
      ctx, [&output] { return CallbackOutput(output); }, &icb::OnEndHandle, TimingOnEnd, false);
}

// The start with a streamed input. Returns the stream to go on with (the
// input itself when no handler wants it).
template <typename T>
std::pair<Context, schema::StreamReader<T>> OnStartWithStreamInput(const Context& ctx,
                                                                   schema::StreamReader<T> input) {
  namespace icb = ::ravo::internal::callbacks;
  if (!icb::HasManager(ctx)) return {ctx, std::move(input)};
  return icb::On(ctx, std::move(input), &icb::OnStartWithStreamInputHandle<T>, TimingOnStartWithStreamInput,
                 true);
}

// The end with a streamed output. Returns the stream to hand back to the
// caller (the output itself when no handler wants it).
template <typename T>
std::pair<Context, schema::StreamReader<T>> OnEndWithStreamOutput(const Context& ctx,
                                                                  schema::StreamReader<T> output) {
  namespace icb = ::ravo::internal::callbacks;
  if (!icb::HasManager(ctx)) return {ctx, std::move(output)};
  return icb::On(ctx, std::move(output), &icb::OnEndWithStreamOutputHandle<T>, TimingOnEndWithStreamOutput,
                 false);
}

// The same for streams whose element type is known only at run time.
std::pair<Context, schema::AnyStreamReader> OnStartWithStreamInput(const Context& ctx,
                                                                   schema::AnyStreamReader input);
std::pair<Context, schema::AnyStreamReader> OnEndWithStreamOutput(const Context& ctx,
                                                                  schema::AnyStreamReader output);

// The failure.
Context OnError(const Context& ctx, const Error& err);

}  // namespace ravo::callbacks
