// The per-context callback manager and the calls that run handlers.
//
// A context carries at most one `Manager` (under `CtxManagerKey`): the
// process-wide handlers copied when it was made, the handlers of this run,
// and the run information of the component about to start. Managers are
// immutable once in a context; every change makes a new one, so concurrent
// nodes and tool calls that share a parent context never see each other's
// run information.
//
// Putting handlers in:
//   InitCallbacks(ctx, info, hs)   a fresh manager {globals, hs, info}; with no
//                                  global handlers and no hs, the context gets
//                                  an absent manager instead (and is returned
//                                  as it is when it has none already).
//   ReuseHandlers(ctx, info)       the same handlers, new run information.
//   AppendHandlers(ctx, info, hs)  the current handlers followed by hs.
//   EnsureRunInfo(ctx, type, kind) keeps run information already set by a
//                                  caller (a graph naming its node), else
//                                  sets {"", type, kind}.
//
// Running handlers (`On`): a start takes the manager's run information, puts
// it under `CtxRunInfoKey` and clears it from a new manager, so that a
// component started inside this one installs its own run information while
// this one's end and error still find theirs under `CtxRunInfoKey`. The kept
// handlers are the run handlers followed by the global ones, minus those
// whose `Needed` answers false. Starts call them in reverse order, ends and
// errors in order: the first handler is the outermost. The stream moments
// split the stream into one copy per handler plus one, hand the copies out as
// streams of CallbackInput / CallbackOutput, and return the last copy.
//
// Cost: without a manager every call finds none and returns its context and
// value at once: one context lookup, one branch, no allocation, no copy of
// managers, handlers or streams. With a manager whose handlers all skip a
// moment, the whole payload of a start or end is not built (`OnBuilt`).
//
// Thread-safety: everything here may be called from any thread. The global
// handlers must not be changed while runs are in progress.
#pragma once

#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include "ravo/framework/internal/callbacks/interface.h"

namespace ravo::internal::callbacks {

// A list of handlers that also knows, for each one, its TimingChecker side
// (null when it has none and so wants every moment), looked up once when the
// list is made rather than on every callback.
struct HandlerList : std::vector<HandlerPtr> {
  explicit HandlerList(std::vector<HandlerPtr> hs);
  std::vector<const TimingChecker*> checkers;
};

struct Manager {
  // Never null; shared between the managers made from one another.
  std::shared_ptr<const HandlerList> globalHandlers;
  std::shared_ptr<const HandlerList> handlers;
  // The component about to start; absent once it has started.
  RunInfoPtr runInfo;
  // For a manager with run information: the manager with the same handlers
  // and none, made in the same allocation, which a start puts in place of
  // this one (null when not made along). It points into this manager's own
  // allocation, so managers are made only by this module and never copied.
  const Manager* started = nullptr;
};
using ManagerPtr = std::shared_ptr<const Manager>;

// The current manager (an absent one is a null ManagerPtr).
extern const ContextKey<ManagerPtr> CtxManagerKey;
// The run information of the component that has started.
extern const ContextKey<RunInfoPtr> CtxRunInfoKey;

// ---- process-wide handlers ----

// A snapshot of the handlers applied to every run; copied into each manager
// when it is made.
std::shared_ptr<const std::vector<HandlerPtr>> GlobalHandlers();
// Replaces / extends the process-wide list. Call before runs start.
void SetGlobalHandlers(std::vector<HandlerPtr> handlers);
void AppendGlobalHandlers(std::vector<HandlerPtr> handlers);

// ---- managers in contexts ----

Context InitCallbacks(const Context& ctx, RunInfoPtr info, std::vector<HandlerPtr> handlers);
Context ReuseHandlers(const Context& ctx, RunInfoPtr info);
Context AppendHandlers(const Context& ctx, RunInfoPtr info, std::vector<HandlerPtr> handlers);
Context EnsureRunInfo(const Context& ctx, std::string_view type, const components::Component& component);

// The context's manager, when it has a present one: {manager, true}; else
// {nullptr, false}.
std::pair<ManagerPtr, bool> managerFromCtx(const Context& ctx);

// Whether the context carries a manager, i.e. whether any handler may run.
inline bool HasManager(const Context& ctx) {
  const ManagerPtr* m = Value(ctx, CtxManagerKey);
  return m != nullptr && *m != nullptr;
}

// ---- running handlers ----

namespace callbacks_internal {

// One callback call in progress: the context and run information the handle
// gets, the kept handlers, and the manager to put back afterwards. When every
// run handler is kept and there are no global ones, the kept list is the
// manager's own (`all`) and nothing is copied.
struct Call {
  Context ctx;
  RunInfoPtr info;
  std::shared_ptr<const std::vector<HandlerPtr>> all;
  std::vector<HandlerPtr> kept;
  ManagerPtr next;
  // For a start: `ctx` with `next` on top, made in one allocation with
  // `ctx`'s own level; what the start goes on with when the handlers add no
  // level of their own.
  Context started;
  bool hasStarted = false;

  const std::vector<HandlerPtr>& handlers() const { return all ? *all : kept; }
};

Call Begin(const Context& ctx, const ManagerPtr& mgr, CallbackTiming timing, bool isStart);
// The context to go on with: the handlers' context `ctx` carrying the call's
// next manager.
Context Finish(const Context& ctx, const Call& call);

}  // namespace callbacks_internal

// Runs `handle` (ctx, value, info, kept handlers) -> (ctx, value) for the
// manager of `ctx`. Without a manager: {ctx, value} unchanged.
template <typename T, typename Handle>
std::pair<Context, T> On(const Context& ctx, T value, Handle&& handle, CallbackTiming timing, bool isStart) {
  const ManagerPtr* mgr = Value(ctx, CtxManagerKey);
  if (mgr == nullptr || *mgr == nullptr) return {ctx, std::move(value)};
  callbacks_internal::Call call = callbacks_internal::Begin(ctx, *mgr, timing, isStart);
  auto [out_ctx, out_value] = handle(call.ctx, std::move(value), call.info, call.handlers());
  return {callbacks_internal::Finish(out_ctx, call), std::move(out_value)};
}

// The same for a whole payload that is costly to build (a copy of the
// component's input or output): `make()` builds it only when some handler
// is kept for the moment. Returns the context to go on with.
template <typename Make, typename Handle>
Context OnBuilt(const Context& ctx, Make&& make, Handle&& handle, CallbackTiming timing, bool isStart) {
  const ManagerPtr* mgr = Value(ctx, CtxManagerKey);
  if (mgr == nullptr || *mgr == nullptr) return ctx;
  callbacks_internal::Call call = callbacks_internal::Begin(ctx, *mgr, timing, isStart);
  if (call.handlers().empty()) return callbacks_internal::Finish(call.ctx, call);
  Context out = handle(call.ctx, make(), call.info, call.handlers()).first;
  return callbacks_internal::Finish(out, call);
}

// The five handles.

std::pair<Context, CallbackInput> OnStartHandle(const Context& ctx, CallbackInput input,
                                                const RunInfoPtr& info,
                                                const std::vector<HandlerPtr>& handlers);
std::pair<Context, CallbackOutput> OnEndHandle(const Context& ctx, CallbackOutput output,
                                               const RunInfoPtr& info,
                                               const std::vector<HandlerPtr>& handlers);
std::pair<Context, Error> OnErrorHandle(const Context& ctx, Error err, const RunInfoPtr& info,
                                        const std::vector<HandlerPtr>& handlers);

namespace callbacks_internal {

// A copy of a stream of T as a stream of callback payloads.
template <typename T>
schema::StreamReader<Any> AsPayloadStream(schema::StreamReader<T> sr) {
  if constexpr (std::is_same_v<T, Any>) {
    return sr;
  } else {
    return schema::StreamReaderWithConvert(std::move(sr), [](T item) { return Any(std::move(item)); });
  }
}

}  // namespace callbacks_internal

template <typename T>
std::pair<Context, schema::StreamReader<T>> OnStartWithStreamInputHandle(
    const Context& ctx, schema::StreamReader<T> input, const RunInfoPtr& info,
    const std::vector<HandlerPtr>& handlers) {
  if (handlers.empty()) return {ctx, std::move(input)};
  const size_t n = handlers.size();
  std::vector<schema::StreamReader<T>> copies = input.Copy(static_cast<int>(n + 1));
  Context out = ctx;
  // The last handler gets the first copy.
  for (size_t i = n; i-- > 0;) {
    out = handlers[i]->OnStartWithStreamInput(
        out, info, callbacks_internal::AsPayloadStream(std::move(copies[n - 1 - i])));
  }
  return {std::move(out), std::move(copies[n])};
}

template <typename T>
std::pair<Context, schema::StreamReader<T>> OnEndWithStreamOutputHandle(
    const Context& ctx, schema::StreamReader<T> output, const RunInfoPtr& info,
    const std::vector<HandlerPtr>& handlers) {
  if (handlers.empty()) return {ctx, std::move(output)};
  const size_t n = handlers.size();
  std::vector<schema::StreamReader<T>> copies = output.Copy(static_cast<int>(n + 1));
  Context out = ctx;
  for (size_t i = 0; i < n; ++i) {
    out = handlers[i]->OnEndWithStreamOutput(out, info,
                                             callbacks_internal::AsPayloadStream(std::move(copies[i])));
  }
  return {std::move(out), std::move(copies[n])};
}

// The stream handles for readers whose element type is known only at run
// time (the graph engine's erased streams).
std::pair<Context, schema::AnyStreamReader> OnStartWithStreamInputHandle(
    const Context& ctx, schema::AnyStreamReader input, const RunInfoPtr& info,
    const std::vector<HandlerPtr>& handlers);
std::pair<Context, schema::AnyStreamReader> OnEndWithStreamOutputHandle(
    const Context& ctx, schema::AnyStreamReader output, const RunInfoPtr& info,
    const std::vector<HandlerPtr>& handlers);

}  // namespace ravo::internal::callbacks
