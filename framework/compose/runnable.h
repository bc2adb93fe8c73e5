// Runnables: everything the graph engine executes, in four paradigms.
//
//   Invoke     value in,  value out
//   Stream     value in,  stream out
//   Collect    stream in, value out
//   Transform  stream in, stream out
//
// A component usually implements one or two of them. `newRunnablePacker`
// takes whichever are present, wraps them with callbacks when asked (before
// deriving anything, so that a call reports exactly once whatever paradigm
// the caller picks) and derives the missing ones, first match wins:
//
//   invoke    from stream, else collect, else transform
//   stream    from transform, else invoke, else collect
//   collect   from transform, else invoke, else stream
//   transform from stream, else collect, else invoke
//
// A derivation turns a value into a one-element stream, or joins a stream
// into one value with `defaultImplConcatStreamReader`; a join error is
// returned before the underlying function runs.
//
// Inside a graph, runnables are type-erased (`composableRunnable`): values
// travel as `Any`, streams as `streamReader`, options as `Any`.
// `toComposableRunnable` erases a packer: an input of the wrong type throws a
// `ravo::Panic` carrying "unexpected input type. expected: %v, got: %v" (the
// graph's task turns it into a node error); an option of the wrong type fails
// with "unexpected component option type, expected:%s, actual:%s" before the
// component runs. `toGenericRunnable` turns an erased runnable back into a
// typed `Runnable<I, O>` whose calls take graph `Option`s.
//
// Lambdas (`InvokableLambda<I, O>(fn)` and friends) are the simplest
// runnables: plain functions, reported with callbacks unless
// `WithLambdaCallbackEnable(true)` says the lambda reports its own.
//
//   Lambda l = TransformableLambda<std::string, std::string>(upper);
//   RunnablePtr<std::string, std::string> r = toGenericRunnable<std::string, std::string>(l.executor);
//   Result<std::string> out = r->Invoke(ctx, "hi");
//
// Cost: with no callback handlers in the context the wrappers take one
// branch and pass streams through untouched; a call allocates only what its
// paradigm needs (a one-element stream, a join's list, a packed stream).
//
// Thread-safety: packers, erased runnables and helpers are immutable once
// built and may be called from any number of tasks at once.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "ravo/framework/callbacks/interface.h"
#include "ravo/framework/compose/generic_helper.h"
#include "ravo/framework/compose/node_meta.h"
#include "ravo/framework/compose/option.h"
#include "ravo/framework/compose/stream_reader.h"
#include "ravo/framework/schema/stream.h"
#include "ravo/platform/any.h"
#include "ravo/platform/context.h"
#include "ravo/platform/error.h"
#include "ravo/platform/panic.h"

namespace ravo::compose {

template <typename I, typename O>
class Runnable {
 public:
  virtual ~Runnable() = default;
  virtual Result<O> Collect(const Context& ctx, schema::StreamReader<I> input,
                            const std::vector<Option>& opts = {}) const = 0;
  virtual Result<O> Invoke(const Context& ctx, const I& input,
                           const std::vector<Option>& opts = {}) const = 0;
  virtual Result<schema::StreamReader<O>> Stream(const Context& ctx, const I& input,
                                                 const std::vector<Option>& opts = {}) const = 0;
  virtual Result<schema::StreamReader<O>> Transform(const Context& ctx, schema::StreamReader<I> input,
                                                    const std::vector<Option>& opts = {}) const = 0;
};
template <typename I, typename O>
using RunnablePtr = std::shared_ptr<const Runnable<I, O>>;

// The four typed paradigms of a component with option type TOption.
template <typename I, typename O, typename TOption>
using invokeFn = std::function<Result<O>(const Context&, const I&, const std::vector<TOption>&)>;
template <typename I, typename O, typename TOption>
using streamFn =
    std::function<Result<schema::StreamReader<O>>(const Context&, const I&, const std::vector<TOption>&)>;
template <typename I, typename O, typename TOption>
using collectFn =
    std::function<Result<O>(const Context&, schema::StreamReader<I>, const std::vector<TOption>&)>;
template <typename I, typename O, typename TOption>
using transformFn = std::function<Result<schema::StreamReader<O>>(const Context&, schema::StreamReader<I>,
                                                                  const std::vector<TOption>&)>;

// All four paradigms, present after construction.
template <typename I, typename O, typename TOption>
struct runnablePacker {
  invokeFn<I, O, TOption> i;
  streamFn<I, O, TOption> s;
  collectFn<I, O, TOption> c;
  transformFn<I, O, TOption> t;

  Result<O> Invoke(const Context& ctx, const I& input, const std::vector<TOption>& opts) const {
    return i(ctx, input, opts);
  }
  Result<schema::StreamReader<O>> Stream(const Context& ctx, const I& input,
                                         const std::vector<TOption>& opts) const {
    return s(ctx, input, opts);
  }
  Result<O> Collect(const Context& ctx, schema::StreamReader<I> input,
                    const std::vector<TOption>& opts) const {
    return c(ctx, std::move(input), opts);
  }
  Result<schema::StreamReader<O>> Transform(const Context& ctx, schema::StreamReader<I> input,
                                            const std::vector<TOption>& opts) const {
    return t(ctx, std::move(input), opts);
  }
};
template <typename I, typename O, typename TOption>
using runnablePackerPtr = std::shared_ptr<const runnablePacker<I, O, TOption>>;

// At least one of i, s, c, t must be present.
template <typename I, typename O, typename TOption>
runnablePackerPtr<I, O, TOption> newRunnablePacker(invokeFn<I, O, TOption> i, streamFn<I, O, TOption> s,
                                                   collectFn<I, O, TOption> c, transformFn<I, O, TOption> t,
                                                   bool enableCallback);

// ---- the type-erased runnable ----

using erasedInvokeFn = std::function<Result<Any>(const Context&, const Any&, const std::vector<Any>&)>;
using erasedTransformFn =
    std::function<Result<streamReader>(const Context&, streamReader, const std::vector<Any>&)>;

struct composableRunnable {
  erasedInvokeFn i;
  erasedTransformFn t;
  const Type* inputType = nullptr;
  const Type* outputType = nullptr;
  // Absent for compiled graphs and passthroughs.
  const Type* optionType = nullptr;
  genericHelperPtr genericHelper;
  bool isPassthrough = false;
  std::shared_ptr<const executorMeta> meta;
  std::shared_ptr<const compose::nodeInfo> nodeInfo;
};
using composableRunnablePtr = std::shared_ptr<const composableRunnable>;

template <typename I, typename O, typename TOption>
composableRunnablePtr toComposableRunnable(const runnablePackerPtr<I, O, TOption>& packer);

// newRunnablePacker followed by toComposableRunnable.
template <typename I, typename O, typename TOption>
composableRunnablePtr runnableLambda(invokeFn<I, O, TOption> i, streamFn<I, O, TOption> s,
                                     collectFn<I, O, TOption> c, transformFn<I, O, TOption> t,
                                     bool enableCallback);

// Returns the input unchanged in both paradigms; no types, options or
// callbacks.
composableRunnablePtr newPassthroughRunnable();

// Runs first in every paradigm of a typed runnable, with the call's options;
// the call goes on with the context it returns.
using contextPreparer = std::function<Context(const Context&, const std::vector<Option>&)>;

// Entry points of an erased runnable that read the typed options where they
// are (a compiled graph does), so that a call need not box each option.
struct typedOptionCalls {
  std::function<Result<Any>(const Context&, const Any&, const std::vector<Option>&)> i;
  std::function<Result<streamReader>(const Context&, streamReader, const std::vector<Option>&)> t;
};

// `typed`, when given, must behave as `cr` does with the options boxed.
template <typename I, typename O>
RunnablePtr<I, O> toGenericRunnable(composableRunnablePtr cr, contextPreparer prepare = nullptr,
                                    typedOptionCalls typed = {});

// The runnable reading its input from key `key` of a map of values.
composableRunnablePtr inputKeyedComposableRunnable(const std::string& key, const composableRunnablePtr& r);
// The runnable putting its output under key `key` of a new map.
composableRunnablePtr outputKeyedComposableRunnable(const std::string& key, const composableRunnablePtr& r);

// ---- lambdas ----

// The option type of lambdas that take no options.
struct unreachableOption {};

struct Lambda {
  composableRunnablePtr executor;
};

// Options of a lambda, applied in order to a fresh record.
struct lambdaOpts {
  // The lambda reports its own callbacks: the framework does not wrap it.
  bool enableComponentCallback = false;
  // The implementation name reported in the callbacks' run information.
  std::string componentImplType;
};
using LambdaOpt = std::function<void(lambdaOpts&)>;

// The lambda runs the callbacks itself (for instance because it calls a
// component that does); the graph then reports nothing of its own for it.
LambdaOpt WithLambdaCallbackEnable(bool enabled);
// The implementation name of the lambda, reported as the run information's
// `Type` of its callbacks.
LambdaOpt WithLambdaType(std::string implType);

template <typename I, typename O>
using InvokeWOOpt = std::function<Result<O>(const Context&, const I&)>;
template <typename I, typename O>
using StreamWOOpt = std::function<Result<schema::StreamReader<O>>(const Context&, const I&)>;
template <typename I, typename O>
using CollectWOOpt = std::function<Result<O>(const Context&, schema::StreamReader<I>)>;
template <typename I, typename O>
using TransformWOOpt =
    std::function<Result<schema::StreamReader<O>>(const Context&, schema::StreamReader<I>)>;

template <typename I, typename O>
Lambda InvokableLambda(InvokeWOOpt<I, O> fn, std::vector<LambdaOpt> opts = {});
template <typename I, typename O>
Lambda StreamableLambda(StreamWOOpt<I, O> fn, std::vector<LambdaOpt> opts = {});
template <typename I, typename O>
Lambda CollectableLambda(CollectWOOpt<I, O> fn, std::vector<LambdaOpt> opts = {});
template <typename I, typename O>
Lambda TransformableLambda(TransformWOOpt<I, O> fn, std::vector<LambdaOpt> opts = {});

// The same four with I and O taken from the callable, which must take
// (const Context&, input) and return Result<output>, with the input and the
// output a StreamReader where the paradigm has one:
//
//   auto greet = InvokableLambda([](const Context&, const std::string& name) -> Result<std::string> {
//     return "hello, " + name;
//   });
namespace lambda_internal {

template <typename T>
struct resultOf {
  static constexpr bool ok = false;
  using type = void;
};
template <typename O>
struct resultOf<Result<O>> {
  static constexpr bool ok = true;
  using type = O;
};

template <typename T>
struct streamOf {
  static constexpr bool ok = false;
  using type = T;
};
template <typename T>
struct streamOf<schema::StreamReader<T>> {
  static constexpr bool ok = true;
  using type = T;
};

template <typename Fn>
struct signature {
  static constexpr bool ok = false;
};
template <typename R, typename C, typename In>
struct signature<std::function<R(C, In)>> {
  static constexpr bool ok = std::is_same_v<std::remove_cvref_t<C>, Context> && resultOf<R>::ok;
  using input = std::remove_cvref_t<In>;
  using output = typename resultOf<R>::type;
};

template <typename F>
using signatureOf = signature<decltype(std::function(std::declval<F>()))>;

// F has the shape of a lambda with a stream input (or not) and a stream
// output (or not).
template <typename F, bool streamIn, bool streamOut>
concept shaped = requires { std::function(std::declval<F>()); } && signatureOf<F>::ok &&
                 streamOf<typename signatureOf<F>::input>::ok == streamIn &&
                 streamOf<typename signatureOf<F>::output>::ok == streamOut;

template <typename F>
using inputOf = typename streamOf<typename signatureOf<F>::input>::type;
template <typename F>
using outputOf = typename streamOf<typename signatureOf<F>::output>::type;

}  // namespace lambda_internal

template <typename F>
  requires lambda_internal::shaped<F, false, false>
Lambda InvokableLambda(F fn) {
  return InvokableLambda<lambda_internal::inputOf<F>, lambda_internal::outputOf<F>>(std::move(fn));
}
template <typename F>
  requires lambda_internal::shaped<F, false, true>
Lambda StreamableLambda(F fn) {
  return StreamableLambda<lambda_internal::inputOf<F>, lambda_internal::outputOf<F>>(std::move(fn));
}
template <typename F>
  requires lambda_internal::shaped<F, true, false>
Lambda CollectableLambda(F fn) {
  return CollectableLambda<lambda_internal::inputOf<F>, lambda_internal::outputOf<F>>(std::move(fn));
}
template <typename F>
  requires lambda_internal::shaped<F, true, true>
Lambda TransformableLambda(F fn) {
  return TransformableLambda<lambda_internal::inputOf<F>, lambda_internal::outputOf<F>>(std::move(fn));
}

template <typename I, typename O, typename TOption>
Lambda InvokableLambdaWithOption(invokeFn<I, O, TOption> fn, std::vector<LambdaOpt> opts = {});
template <typename I, typename O, typename TOption>
Lambda StreamableLambdaWithOption(streamFn<I, O, TOption> fn, std::vector<LambdaOpt> opts = {});
template <typename I, typename O, typename TOption>
Lambda CollectableLambdaWithOption(collectFn<I, O, TOption> fn, std::vector<LambdaOpt> opts = {});
template <typename I, typename O, typename TOption>
Lambda TransformableLambdaWithOption(transformFn<I, O, TOption> fn, std::vector<LambdaOpt> opts = {});

// A lambda from any of the four paradigms (absent ones are derived).
template <typename I, typename O, typename TOption = unreachableOption>
Lambda AnyLambda(invokeFn<I, O, TOption> i, streamFn<I, O, TOption> s, collectFn<I, O, TOption> c,
                 transformFn<I, O, TOption> t, std::vector<LambdaOpt> opts = {});

}  // namespace ravo::compose

#include "ravo/framework/compose/runnable_impl.h"
