// The local state of a graph run.
//
// A graph built with `WithGenLocalState` gets a fresh state value of type S
// at the start of every run, shared by all nodes of that run and guarded by
// one lock. State handlers run right before a node (`WithStatePreHandler`,
// may replace its input) or right after it (`WithStatePostHandler`, may
// replace its output); any code inside the run reaches the state through
// `ProcessState`:
//
//   struct Conv { std::vector<schema::MessagePtr> history; };
//   auto g = NewGraph<In, Out>({WithGenLocalState<std::shared_ptr<Conv>>(
//       [](const Context&) { return std::make_shared<Conv>(); })});
//   g->AddChatModelNode("model", m, {WithStatePreHandler<In, std::shared_ptr<Conv>>(
//       [](const Context&, In in, std::shared_ptr<Conv> s) -> Result<In> {
//         s->history.insert(s->history.end(), in.begin(), in.end());
//         return s->history;
//       })});
//
// Handlers see whole values: in stream mode the node's input (or output) is
// joined before the handler runs and its result becomes a one-element
// stream. A nested graph with its own state hides the outer one from its
// nodes; one without reaches the outer state.
//
// Thread-safety: every access holds the state's lock for the whole handler
// call. The lock is not re-entrant: a handler must not ask for the same state
// again.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <tuple>
#include <utility>

#include "ravo/framework/compose/graph.h"

namespace ravo::compose {

template <typename S>
using GenLocalState = std::function<S(const Context& ctx)>;
template <typename I, typename S>
using StatePreHandler = std::function<Result<I>(const Context& ctx, I in, S state)>;
template <typename O, typename S>
using StatePostHandler = std::function<Result<O>(const Context& ctx, O out, S state)>;

template <typename S>
NewGraphOption WithGenLocalState(GenLocalState<S> gen);
template <typename I, typename S>
GraphAddNodeOpt WithStatePreHandler(StatePreHandler<I, S> pre);
template <typename O, typename S>
GraphAddNodeOpt WithStatePostHandler(StatePostHandler<O, S> post);

// Runs `handler` on the current state under its lock; fails with "get state
// from context fail: %w" when the context has no state of type S.
template <typename S>
Error ProcessState(const Context& ctx, const std::function<Error(const Context&, S)>& handler);

// ---- implementation ----

struct internalState {
  Any state;
  std::mutex mu;
};

namespace graph_internal {

extern const ContextKey<std::shared_ptr<internalState>> stateKey;

Error noStateError();
Error stateTypeError(const Type* expected, const Type* actual);
Error getStateFailError(const Error& err);

// The nearest state of the context, as S, with its lock.
template <typename S>
std::tuple<S, std::mutex*, Error> getState(const Context& ctx) {
  const std::shared_ptr<internalState>* st = Value(ctx, stateKey);
  if (st == nullptr || !*st) return {S{}, nullptr, noStateError()};
  const S* s = (*st)->state.template As<S>();
  if (s == nullptr) return {S{}, nullptr, stateTypeError(TypeOf<S>(), (*st)->state.type())};
  return {*s, &(*st)->mu, nullptr};
}

// A state handler as a runnable of T -> T with only an invoke operation and
// no callbacks.
template <typename T, typename S>
composableRunnablePtr convertHandler(std::function<Result<T>(const Context&, T, S)> h) {
  invokeFn<T, T, unreachableOption> i = [h = std::move(h)](const Context& ctx, const T& in,
                                                           const std::vector<unreachableOption>&) -> Result<T> {
    auto [s, mu, err] = getState<S>(ctx);
    if (err) return err;
    std::lock_guard<std::mutex> lk(*mu);
    return h(ctx, in, s);
  };
  return runnableLambda<T, T, unreachableOption>(std::move(i), nullptr, nullptr, nullptr, false);
}

}  // namespace graph_internal

template <typename S>
NewGraphOption WithGenLocalState(GenLocalState<S> gen) {
  return [gen = std::move(gen)](newGraphOptions& o) {
    o.withState = [gen](const Context& ctx) -> Any { return Any(gen(ctx)); };
    o.stateType = TypeOf<S>();
  };
}

template <typename I, typename S>
GraphAddNodeOpt WithStatePreHandler(StatePreHandler<I, S> pre) {
  composableRunnablePtr r = graph_internal::convertHandler<I, S>(std::move(pre));
  return [r](graphAddNodeOpts& o) {
    o.processor->statePreHandler = r;
    o.processor->preStateType = TypeOf<S>();
    o.needState = true;
  };
}

template <typename O, typename S>
GraphAddNodeOpt WithStatePostHandler(StatePostHandler<O, S> post) {
  composableRunnablePtr r = graph_internal::convertHandler<O, S>(std::move(post));
  return [r](graphAddNodeOpts& o) {
    o.processor->statePostHandler = r;
    o.processor->postStateType = TypeOf<S>();
    o.needState = true;
  };
}

template <typename S>
Error ProcessState(const Context& ctx, const std::function<Error(const Context&, S)>& handler) {
  auto [s, mu, err] = graph_internal::getState<S>(ctx);
  if (err) return graph_internal::getStateFailError(err);
  std::lock_guard<std::mutex> lk(*mu);
  return handler(ctx, s);
}

}  // namespace ravo::compose
