// Template implementation of runnable.h; include runnable.h instead.
#pragma once

#include "ravo/framework/compose/runnable.h"

namespace ravo::compose {

namespace runnable_internal {

// Throws the panic of an input (or typed output) of the wrong type.
[[noreturn]] void panicInputType(const Type* expected, const Type* got);
// An erased runnable's output (or output stream) is not of the typed
// runnable's output type: "unexpected output type. expected: %v, got: %v".
Error outputTypeError(const Type* expected, const Type* got);
// Returned as an ordinary error by convertOptions, unlike a wrong input, which throws through
// panicInputType.
Error optionTypeError(const Type* expected, const Type* actual);

// Copies `v`, for callers that hold only a const reference: the derivations pass their `const I&`
// input here, so the stream owns its element and may outlive the caller's value.
template <typename T>
schema::StreamReader<T> oneElement(const T& v) {
  std::vector<T> items;
  items.reserve(1);
  items.push_back(v);
  return schema::StreamReaderFromArray(std::move(items));
}

// For values the caller gives up. `T&&` is a forwarding reference here, so pass only rvalues: a
// non-const lvalue would deduce T as a reference type, and a vector of references does not
// compile.
template <typename T>
schema::StreamReader<T> oneElement(T&& v) {
  std::vector<T> items;
  items.reserve(1);
  // Moved in with push_back because building the vector from an initializer list would copy the
  // element.
  items.push_back(std::move(v));
  return schema::StreamReaderFromArray(std::move(items));
}

// ---- callbacks around each paradigm ----

template <typename I, typename O, typename TOption>
invokeFn<I, O, TOption> invokeWithCallbacks(invokeFn<I, O, TOption> fn) {
  return
      [fn = std::move(fn)](const Context& ctx, const I& in, const std::vector<TOption>& opts) -> Result<O> {
        // The original context and arguments go straight through, so without handlers no callback
        // is called and nothing is copied.
        if (!callbacks::HasHandlers(ctx)) return fn(ctx, in, opts);
        // `c` is the context OnStart returns. The function and the closing callback must both get
        // `c`, not `ctx`, or anything OnStart put into it would be lost to them.
        Context c = callbacks::OnStart(ctx, in);
        Result<O> r = fn(c, in, opts);
        // After OnStart exactly one of OnError and OnEnd runs when `fn` returns. If `fn` throws,
        // neither runs here and the exception passes on to the caller.
        if (!r.ok()) {
          callbacks::OnError(c, r.error());
          return r;
        }
        callbacks::OnEnd(c, r.value());
        return r;
      };
}

// Same bracket as invokeWithCallbacks, but success is reported with the stream itself. The end
// callback is therefore called as soon as `fn` hands over its stream, before the caller has read a
// single element.
template <typename I, typename O, typename TOption>
streamFn<I, O, TOption> streamWithCallbacks(streamFn<I, O, TOption> fn) {
  return [fn = std::move(fn)](const Context& ctx, const I& in,
                              const std::vector<TOption>& opts) -> Result<schema::StreamReader<O>> {
    if (!callbacks::HasHandlers(ctx)) return fn(ctx, in, opts);
    Context c = callbacks::OnStart(ctx, in);
    Result<schema::StreamReader<O>> r = fn(c, in, opts);
    if (!r.ok()) {
      callbacks::OnError(c, r.error());
      return r;
    }
    // The component's stream is given away to the callbacks; the caller must get the stream that
    // comes back as `second`, since the moved-from one is no longer usable.
    return callbacks::OnEndWithStreamOutput(c, std::move(r).value()).second;
  };
}

template <typename I, typename O, typename TOption>
collectFn<I, O, TOption> collectWithCallbacks(collectFn<I, O, TOption> fn) {
  return [fn = std::move(fn)](const Context& ctx, schema::StreamReader<I> in,
                              const std::vector<TOption>& opts) -> Result<O> {
    if (!callbacks::HasHandlers(ctx)) return fn(ctx, std::move(in), opts);
    // The input stream is handed to the callbacks and `sr` takes its place. From here on `in` is
    // moved from, so `fn` must read `sr`.
    auto [c, sr] = callbacks::OnStartWithStreamInput(ctx, std::move(in));
    Result<O> r = fn(c, std::move(sr), opts);
    if (!r.ok()) {
      callbacks::OnError(c, r.error());
      return r;
    }
    callbacks::OnEnd(c, r.value());
    return r;
  };
}

// Joins the input half of collectWithCallbacks to the output half of streamWithCallbacks: both
// streams pass through the callbacks, and the function sees only the replacement input.
template <typename I, typename O, typename TOption>
transformFn<I, O, TOption> transformWithCallbacks(transformFn<I, O, TOption> fn) {
  return [fn = std::move(fn)](const Context& ctx, schema::StreamReader<I> in,
                              const std::vector<TOption>& opts) -> Result<schema::StreamReader<O>> {
    if (!callbacks::HasHandlers(ctx)) return fn(ctx, std::move(in), opts);
    auto [c, sr] = callbacks::OnStartWithStreamInput(ctx, std::move(in));
    Result<schema::StreamReader<O>> r = fn(c, std::move(sr), opts);
    if (!r.ok()) {
      callbacks::OnError(c, r.error());
      return r;
    }
    return callbacks::OnEndWithStreamOutput(c, std::move(r).value()).second;
  };
}

// ---- the twelve derivations ----

template <typename I, typename O, typename TOption>
invokeFn<I, O, TOption> invokeByStream(streamFn<I, O, TOption> s) {
  // Calls the stream function, then reads its output to one value. With callbacks on, the wrapper
  // sits inside `s`, so handlers see a stream output even though the caller asked for a value, and
  // an error found while joining comes after the wrapper has already reported the end.
  return [s = std::move(s)](const Context& ctx, const I& in, const std::vector<TOption>& opts) -> Result<O> {
    Result<schema::StreamReader<O>> r = s(ctx, in, opts);
    if (!r.ok()) return r.error();
    return defaultImplConcatStreamReader(std::move(r).value());
  };
}

// The cheapest derivation of invoke after a direct one: the input becomes a one-element stream and
// the result is already a value, so nothing is joined.
template <typename I, typename O, typename TOption>
invokeFn<I, O, TOption> invokeByCollect(collectFn<I, O, TOption> c) {
  return [c = std::move(c)](const Context& ctx, const I& in, const std::vector<TOption>& opts) -> Result<O> {
    return c(ctx, oneElement(in), opts);
  };
}

template <typename I, typename O, typename TOption>
invokeFn<I, O, TOption> invokeByTransform(transformFn<I, O, TOption> t) {
  // Both ends are adapted: the value goes in as one element and the output stream is joined. An
  // error from `t` itself is returned before any join is tried.
  return [t = std::move(t)](const Context& ctx, const I& in, const std::vector<TOption>& opts) -> Result<O> {
    Result<schema::StreamReader<O>> r = t(ctx, oneElement(in), opts);
    if (!r.ok()) return r.error();
    return defaultImplConcatStreamReader(std::move(r).value());
  };
}

// No join on either side, so output elements reach the caller as the transform produces them.
template <typename I, typename O, typename TOption>
streamFn<I, O, TOption> streamByTransform(transformFn<I, O, TOption> t) {
  return [t = std::move(t)](const Context& ctx, const I& in,
                            const std::vector<TOption>& opts) -> Result<schema::StreamReader<O>> {
    return t(ctx, oneElement(in), opts);
  };
}

// The stream appears only after `i` has finished and holds exactly one element. A failure is the
// error of the call itself, not an element or error inside the stream.
template <typename I, typename O, typename TOption>
streamFn<I, O, TOption> streamByInvoke(invokeFn<I, O, TOption> i) {
  return [i = std::move(i)](const Context& ctx, const I& in,
                            const std::vector<TOption>& opts) -> Result<schema::StreamReader<O>> {
    Result<O> r = i(ctx, in, opts);
    if (!r.ok()) return r.error();
    return oneElement(std::move(r).value());
  };
}

template <typename I, typename O, typename TOption>
streamFn<I, O, TOption> streamByCollect(collectFn<I, O, TOption> c) {
  return [c = std::move(c)](const Context& ctx, const I& in,
                            const std::vector<TOption>& opts) -> Result<schema::StreamReader<O>> {
    Result<O> r = c(ctx, oneElement(in), opts);
    if (!r.ok()) return r.error();
    return oneElement(std::move(r).value());
  };
}

// The input stream is passed on unread, so the transform can start before the input is complete;
// only the output is joined.
template <typename I, typename O, typename TOption>
collectFn<I, O, TOption> collectByTransform(transformFn<I, O, TOption> t) {
  return [t = std::move(t)](const Context& ctx, schema::StreamReader<I> in,
                            const std::vector<TOption>& opts) -> Result<O> {
    Result<schema::StreamReader<O>> r = t(ctx, std::move(in), opts);
    if (!r.ok()) return r.error();
    return defaultImplConcatStreamReader(std::move(r).value());
  };
}

template <typename I, typename O, typename TOption>
collectFn<I, O, TOption> collectByInvoke(invokeFn<I, O, TOption> i) {
  return [i = std::move(i)](const Context& ctx, schema::StreamReader<I> in,
                            const std::vector<TOption>& opts) -> Result<O> {
    // Joining reads the input to its end first, so `i` starts only when the producer is done. If
    // the join fails, `i` and any callback wrapper around it never run, so no start or error is
    // reported for that call.
    Result<I> joined = defaultImplConcatStreamReader(std::move(in));
    if (!joined.ok()) return joined.error();
    return i(ctx, joined.value(), opts);
  };
}

// The only derivation of collect that joins twice, input before the call and output after it,
// which is why newRunnablePacker tries it last.
template <typename I, typename O, typename TOption>
collectFn<I, O, TOption> collectByStream(streamFn<I, O, TOption> s) {
  return [s = std::move(s)](const Context& ctx, schema::StreamReader<I> in,
                            const std::vector<TOption>& opts) -> Result<O> {
    Result<I> joined = defaultImplConcatStreamReader(std::move(in));
    if (!joined.ok()) return joined.error();
    Result<schema::StreamReader<O>> r = s(ctx, joined.value(), opts);
    if (!r.ok()) return r.error();
    return defaultImplConcatStreamReader(std::move(r).value());
  };
}

// The input is joined up front, but the output stream is returned as it is: streaming is lost on
// the way in and kept on the way out.
template <typename I, typename O, typename TOption>
transformFn<I, O, TOption> transformByStream(streamFn<I, O, TOption> s) {
  return [s = std::move(s)](const Context& ctx, schema::StreamReader<I> in,
                            const std::vector<TOption>& opts) -> Result<schema::StreamReader<O>> {
    Result<I> joined = defaultImplConcatStreamReader(std::move(in));
    if (!joined.ok()) return joined.error();
    return s(ctx, joined.value(), opts);
  };
}

// The mirror case of transformByStream: the input is still consumed as a stream, while the output
// comes as a single element once `c` has returned.
template <typename I, typename O, typename TOption>
transformFn<I, O, TOption> transformByCollect(collectFn<I, O, TOption> c) {
  return [c = std::move(c)](const Context& ctx, schema::StreamReader<I> in,
                            const std::vector<TOption>& opts) -> Result<schema::StreamReader<O>> {
    Result<O> r = c(ctx, std::move(in), opts);
    if (!r.ok()) return r.error();
    return oneElement(std::move(r).value());
  };
}

// Streams at neither end. For an input of three elements, the three are joined into one I, `i`
// runs once, and the caller reads one O.
template <typename I, typename O, typename TOption>
transformFn<I, O, TOption> transformByInvoke(invokeFn<I, O, TOption> i) {
  return [i = std::move(i)](const Context& ctx, schema::StreamReader<I> in,
                            const std::vector<TOption>& opts) -> Result<schema::StreamReader<O>> {
    Result<I> joined = defaultImplConcatStreamReader(std::move(in));
    if (!joined.ok()) return joined.error();
    Result<O> r = i(ctx, joined.value(), opts);
    if (!r.ok()) return r.error();
    return oneElement(std::move(r).value());
  };
}

// ---- erasure ----

// The value of `v` as T when its dynamic type is exactly T (T = Any: `v`
// itself); nullptr otherwise.
template <typename T>
const T* exactly(const Any& v) {
  // An Any matches whatever it holds, even nothing, so for T = Any the result is never null. The
  // pointer refers to the value held by `v` and must not outlive it.
  if constexpr (std::is_same_v<T, Any>) {
    return &v;
  } else {
    return v.As<T>();
  }
}

// Calls run(const T&) with `v` as a T, the zero T for an absent value of an
// interface type, or throws the input-type panic.
template <typename T, typename F>
decltype(auto) withTyped(const Any& v, F&& run) {
  // `run` must return by value: its argument may be the local `zero` below, which is gone once
  // this function returns.
  if (const T* p = exactly<T>(v)) return run(*p);
  // An empty Any carries no type to compare, so an absent interface value would otherwise look
  // like a mismatch. For a concrete T an absent value is still a mismatch and ends in the panic.
  if (!v.has_value() && TypeOf<T>()->IsInterface()) {
    const T zero{};
    return run(zero);
  }
  panicInputType(TypeOf<T>(), v.type());
}

template <typename T>
Any box(T&& v) {
  // Keeps an Any from being wrapped in another Any, which would make a later exact type check see
  // Any instead of the value's own type. decay_t strips const and references, so a `const Any&` is
  // recognised too.
  if constexpr (std::is_same_v<std::decay_t<T>, Any>) {
    return std::forward<T>(v);
  } else {
    return Any(std::forward<T>(v));
  }
}

// The options as TOption; an empty list allocates nothing.
template <typename TOption>
Result<std::vector<TOption>> convertOptions(const std::vector<Any>& opts) {
  std::vector<TOption> out;
  if (opts.empty()) return out;
  out.reserve(opts.size());
  for (const Any& o : opts) {
    const TOption* p = exactly<TOption>(o);
    // The first mismatch drops the whole list. For options of types TOption, int, TOption, the
    // first is copied, the second gives the error and the third is never looked at.
    if (p == nullptr) return optionTypeError(TypeOf<TOption>(), o.type());
    out.push_back(*p);
  }
  return out;
}

}  // namespace runnable_internal

// With only `s` given and callbacks on, `s` is wrapped once, then invoke, collect and transform
// are each built on that wrapped `s`; a call to any of the four passes one wrapper. With no
// function given, all four members stay empty, and calling an empty std::function throws
// std::bad_function_call.
template <typename I, typename O, typename TOption>
runnablePackerPtr<I, O, TOption> newRunnablePacker(invokeFn<I, O, TOption> i, streamFn<I, O, TOption> s,
                                                   collectFn<I, O, TOption> c, transformFn<I, O, TOption> t,
                                                   bool enableCallback) {
  namespace ri = runnable_internal;
  auto p = std::make_shared<runnablePacker<I, O, TOption>>();
  if (enableCallback) {
    // The parameters themselves are replaced, so the chains below pick up the wrapped versions.
    // Wrapping the finished packer members instead would put a second wrapper around each derived
    // one.
    if (i) i = ri::invokeWithCallbacks<I, O, TOption>(std::move(i));
    if (s) s = ri::streamWithCallbacks<I, O, TOption>(std::move(s));
    if (c) c = ri::collectWithCallbacks<I, O, TOption>(std::move(c));
    if (t) t = ri::transformWithCallbacks<I, O, TOption>(std::move(t));
  }
  // Derive from the (wrapped) functions given, never from derived ones.
  if (i)
    p->i = i;
  else if (s)
    p->i = ri::invokeByStream<I, O, TOption>(s);
  else if (c)
    p->i = ri::invokeByCollect<I, O, TOption>(c);
  else if (t)
    p->i = ri::invokeByTransform<I, O, TOption>(t);

  // The functions are copied, not moved, in these chains because later chains test and use the
  // same parameters again. Transform is preferred here since it alone gives real streaming output;
  // invoke and collect yield one element.
  if (s)
    p->s = s;
  else if (t)
    p->s = ri::streamByTransform<I, O, TOption>(t);
  else if (i)
    p->s = ri::streamByInvoke<I, O, TOption>(i);
  else if (c)
    p->s = ri::streamByCollect<I, O, TOption>(c);

  // Transform comes first because it takes the input stream without joining it. Given only `i` and
  // `s`, `i` wins, as its result needs no join.
  if (c)
    p->c = c;
  else if (t)
    p->c = ri::collectByTransform<I, O, TOption>(t);
  else if (i)
    p->c = ri::collectByInvoke<I, O, TOption>(i);
  else if (s)
    p->c = ri::collectByStream<I, O, TOption>(s);

  // Stream is tried first to keep the output flowing, then collect to keep the input flowing;
  // invoke comes last because it keeps neither.
  if (t)
    p->t = t;
  else if (s)
    p->t = ri::transformByStream<I, O, TOption>(s);
  else if (c)
    p->t = ri::transformByCollect<I, O, TOption>(c);
  else if (i)
    p->t = ri::transformByInvoke<I, O, TOption>(i);
  return p;
}

// Only invoke and transform survive erasure. A component's own stream or collect function is
// reached through them when they were derived from it: for a stream-only component, `t` is
// transformByStream over its `s`.
template <typename I, typename O, typename TOption>
composableRunnablePtr toComposableRunnable(const runnablePackerPtr<I, O, TOption>& packer) {
  namespace ri = runnable_internal;
  auto cr = std::make_shared<composableRunnable>();
  // The closures share ownership of the packer, so the erased runnable stays usable after the
  // caller drops its pointer.
  cr->i = [packer](const Context& ctx, const Any& input, const std::vector<Any>& opts) -> Result<Any> {
    return ri::withTyped<I>(input, [&](const I& in) -> Result<Any> {
      // Options are converted inside the typed callback, so when both input and options are wrong
      // the input panic wins over the option error.
      Result<std::vector<TOption>> topts = ri::convertOptions<TOption>(opts);
      if (!topts.ok()) return topts.error();
      Result<O> r = packer->i(ctx, in, topts.value());
      if (!r.ok()) return r.error();
      return ri::box(std::move(r).value());
    });
  };
  cr->t = [packer](const Context& ctx, streamReader input,
                   const std::vector<Any>& opts) -> Result<streamReader> {
    auto [in, ok] = unpackStreamReader<I>(input);
    if (!ok) {
      // A failed unpack leaves `input` with this function. Its type is read before closing, and it
      // is closed before the throw because nobody else will read it.
      const Type* got = input.getType();
      input.close();
      ri::panicInputType(TypeOf<I>(), got);
    }
    Result<std::vector<TOption>> topts = ri::convertOptions<TOption>(opts);
    if (!topts.ok()) {
      // The component never receives the stream on this path, so it is closed here; otherwise its
      // producer would be left with a reader that no one reads or closes.
      in.Close();
      return topts.error();
    }
    Result<schema::StreamReader<O>> r = packer->t(ctx, std::move(in), topts.value());
    if (!r.ok()) return r.error();
    return packStreamReader(std::move(r).value());
  };
  // The static types are recorded next to the closures, since the erased signatures no longer show
  // I, O or TOption.
  cr->inputType = TypeOf<I>();
  cr->outputType = TypeOf<O>();
  cr->optionType = TypeOf<TOption>();
  cr->genericHelper = newGenericHelper<I, O>();
  return cr;
}

template <typename I, typename O, typename TOption>
composableRunnablePtr runnableLambda(invokeFn<I, O, TOption> i, streamFn<I, O, TOption> s,
                                     collectFn<I, O, TOption> c, transformFn<I, O, TOption> t,
                                     bool enableCallback) {
  return toComposableRunnable<I, O, TOption>(newRunnablePacker<I, O, TOption>(
      std::move(i), std::move(s), std::move(c), std::move(t), enableCallback));
}

namespace runnable_internal {

// A typed runnable over an erased one; every call first runs the context
// preparer.
template <typename I, typename O>
class genericRunnable final : public Runnable<I, O> {
 public:
  // `p` holds the typed paradigms; `prepare` may be empty, and each method tests for that before
  // calling it.
  genericRunnable(runnablePackerPtr<I, O, Option> p, contextPreparer prepare)
      : p_(std::move(p)), prepare_(std::move(prepare)) {}

  Result<O> Collect(const Context& ctx, schema::StreamReader<I> input,
                    const std::vector<Option>& opts) const override {
    if (!prepare_) return p_->c(ctx, std::move(input), opts);
    // The preparer wraps the whole paradigm from outside, so it runs once per call even when the
    // paradigm is derived from another. The context it returns is a temporary that lives until the
    // call returns; work that goes on later needs its own copy.
    return p_->c(prepare_(ctx, opts), std::move(input), opts);
  }
  Result<O> Invoke(const Context& ctx, const I& input, const std::vector<Option>& opts) const override {
    if (!prepare_) return p_->i(ctx, input, opts);
    return p_->i(prepare_(ctx, opts), input, opts);
  }
  Result<schema::StreamReader<O>> Stream(const Context& ctx, const I& input,
                                         const std::vector<Option>& opts) const override {
    if (!prepare_) return p_->s(ctx, input, opts);
    return p_->s(prepare_(ctx, opts), input, opts);
  }
  Result<schema::StreamReader<O>> Transform(const Context& ctx, schema::StreamReader<I> input,
                                            const std::vector<Option>& opts) const override {
    if (!prepare_) return p_->t(ctx, std::move(input), opts);
    return p_->t(prepare_(ctx, opts), std::move(input), opts);
  }

 private:
  runnablePackerPtr<I, O, Option> p_;
  contextPreparer prepare_;
};

// Used only when no typed entry point was given; it copies each option into an Any, and an empty
// list allocates nothing.
inline std::vector<Any> boxOptions(const std::vector<Option>& opts) {
  std::vector<Any> out;
  if (opts.empty()) return out;
  out.reserve(opts.size());
  for (const Option& o : opts) out.emplace_back(o);
  return out;
}

}  // namespace runnable_internal

template <typename I, typename O>
RunnablePtr<I, O> toGenericRunnable(composableRunnablePtr cr, contextPreparer prepare, typedOptionCalls typed) {
  namespace ri = runnable_internal;
  // Invoke and transform choose their entry point separately: if only `typed.i` is set, invoke
  // reads typed options while transform still boxes them for `cr->t`.
  invokeFn<I, O, Option> i = [cr, ti = std::move(typed.i)](const Context& ctx, const I& in,
                                                          const std::vector<Option>& opts) -> Result<O> {
    Result<Any> r = ti ? ti(ctx, ri::box(in), opts) : cr->i(ctx, ri::box(in), ri::boxOptions(opts));
    if (!r.ok()) return r.error();
    if (const O* out = ri::exactly<O>(r.value())) return *out;
    // The counterpart of withTyped's rule on the way out: an absent result counts as the zero
    // value of an interface O, while for a concrete O it is a type error.
    if (!r.value().has_value() && TypeOf<O>()->IsInterface()) return O{};
    // A wrong output is returned as an error, where a wrong input to an erased runnable throws.
    return ri::outputTypeError(TypeOf<O>(), r.value().type());
  };
  transformFn<I, O, Option> t = [cr, tt = std::move(typed.t)](const Context& ctx, schema::StreamReader<I> in,
                                                             const std::vector<Option>& opts)
      -> Result<schema::StreamReader<O>> {
    Result<streamReader> r = tt ? tt(ctx, packStreamReader(std::move(in)), opts)
                                : cr->t(ctx, packStreamReader(std::move(in)), ri::boxOptions(opts));
    if (!r.ok()) return r.error();
    auto [out, ok] = unpackStreamReader<O>(r.value());
    if (!ok) {
      // As in toComposableRunnable, the chunk type is read first and the refused stream is then
      // closed, because the caller gets only the error.
      const Type* got = r.value().getChunkType();
      r.value().close();
      return ri::outputTypeError(TypeOf<O>(), got);
    }
    // `out` is a structured binding, which a return statement does not move from implicitly, so
    // the move is spelled out.
    return std::move(out);
  };
  // Stream and Collect are left to derivation, and both pick the transform, so three of the four
  // paradigms run through the erased `t` and only Invoke uses `i`. Callbacks are off because a
  // wrapper here would report on top of whatever the erased runnable reports.
  auto packer = newRunnablePacker<I, O, Option>(std::move(i), nullptr, nullptr, std::move(t), false);
  return std::make_shared<ri::genericRunnable<I, O>>(std::move(packer), std::move(prepare));
}

// ---- lambdas ----

namespace runnable_internal {

lambdaOpts applyLambdaOpts(const std::vector<LambdaOpt>& opts);
composableRunnablePtr withLambdaMeta(composableRunnablePtr cr, const lambdaOpts& o);

}  // namespace runnable_internal

template <typename I, typename O, typename TOption>
Lambda AnyLambda(invokeFn<I, O, TOption> i, streamFn<I, O, TOption> s, collectFn<I, O, TOption> c,
                 transformFn<I, O, TOption> t, std::vector<LambdaOpt> opts) {
  // Resolved before building, since the options decide both the wrapping and the metadata.
  const lambdaOpts o = runnable_internal::applyLambdaOpts(opts);
  // The flag is inverted: enableComponentCallback = true means the lambda reports for itself, so
  // the packer is built with enableCallback = false. Leaving it at its default of false gets the
  // wrappers.
  return Lambda{runnable_internal::withLambdaMeta(
      runnableLambda<I, O, TOption>(std::move(i), std::move(s), std::move(c), std::move(t),
                                    !o.enableComponentCallback),
      o)};
}

// This and the next three fill one slot of AnyLambda and leave the others null, so the packer
// derives the remaining paradigms.
template <typename I, typename O, typename TOption>
Lambda InvokableLambdaWithOption(invokeFn<I, O, TOption> fn, std::vector<LambdaOpt> opts) {
  return AnyLambda<I, O, TOption>(std::move(fn), nullptr, nullptr, nullptr, std::move(opts));
}
template <typename I, typename O, typename TOption>
Lambda StreamableLambdaWithOption(streamFn<I, O, TOption> fn, std::vector<LambdaOpt> opts) {
  return AnyLambda<I, O, TOption>(nullptr, std::move(fn), nullptr, nullptr, std::move(opts));
}
template <typename I, typename O, typename TOption>
Lambda CollectableLambdaWithOption(collectFn<I, O, TOption> fn, std::vector<LambdaOpt> opts) {
  return AnyLambda<I, O, TOption>(nullptr, nullptr, std::move(fn), nullptr, std::move(opts));
}
template <typename I, typename O, typename TOption>
Lambda TransformableLambdaWithOption(transformFn<I, O, TOption> fn, std::vector<LambdaOpt> opts) {
  return AnyLambda<I, O, TOption>(nullptr, nullptr, nullptr, std::move(fn), std::move(opts));
}

// Adapts a function without options by ignoring the list. The list is still checked first:
// convertOptions rejects an option of any type but unreachableOption, so `fn` does not run when a
// foreign option is passed.
template <typename I, typename O>
Lambda InvokableLambda(InvokeWOOpt<I, O> fn, std::vector<LambdaOpt> opts) {
  return InvokableLambdaWithOption<I, O, unreachableOption>(
      [fn = std::move(fn)](const Context& ctx, const I& in, const std::vector<unreachableOption>&) {
        return fn(ctx, in);
      },
      std::move(opts));
}
// `in` is only borrowed for the call. If `fn` returns a stream that is filled later, it must copy
// what it needs from `in`, because derived calls pass a joined input that is destroyed when the
// call returns.
template <typename I, typename O>
Lambda StreamableLambda(StreamWOOpt<I, O> fn, std::vector<LambdaOpt> opts) {
  return StreamableLambdaWithOption<I, O, unreachableOption>(
      [fn = std::move(fn)](const Context& ctx, const I& in, const std::vector<unreachableOption>&) {
        return fn(ctx, in);
      },
      std::move(opts));
}
// The reader is taken by value and moved on, so `fn` owns the input stream.
template <typename I, typename O>
Lambda CollectableLambda(CollectWOOpt<I, O> fn, std::vector<LambdaOpt> opts) {
  return CollectableLambdaWithOption<I, O, unreachableOption>(
      [fn = std::move(fn)](const Context& ctx, schema::StreamReader<I> in,
                           const std::vector<unreachableOption>&) { return fn(ctx, std::move(in)); },
      std::move(opts));
}
// Stream on such a lambda reaches `fn` with a one-element input, while Invoke and Collect also
// join what `fn` returns.
template <typename I, typename O>
Lambda TransformableLambda(TransformWOOpt<I, O> fn, std::vector<LambdaOpt> opts) {
  return TransformableLambdaWithOption<I, O, unreachableOption>(
      [fn = std::move(fn)](const Context& ctx, schema::StreamReader<I> in,
                           const std::vector<unreachableOption>&) { return fn(ctx, std::move(in)); },
      std::move(opts));
}

}  // namespace ravo::compose
