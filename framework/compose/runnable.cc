/*
 * Adapts type-erased runnables, which carry a value function `i` and a stream function `t`. The
 * keyed wrappers copy a runnable, replace both functions along with the declared type and generic
 * helper, and forward to the old one, so a node can read from or write to one entry of a map.
 * Lambda options are folded into a record that becomes the runnable's metadata, and the small
 * error helpers build the type mismatch texts.
 */
#include "ravo/framework/compose/runnable.h"

namespace ravo::compose {

namespace runnable_internal {

namespace {

std::string typeText(const Type* t) { return t ? t->String() : std::string("<nil>"); }

}  // namespace

void panicInputType(const Type* expected, const Type* got) {
  throw Panic(Errorf("unexpected input type. expected: %v, got: %v", typeText(expected), typeText(got)));
}

Error outputTypeError(const Type* expected, const Type* got) {
  return Errorf("unexpected output type. expected: %v, got: %v", typeText(expected), typeText(got));
}

Error optionTypeError(const Type* expected, const Type* actual) {
  return Errorf("unexpected component option type, expected:%s, actual:%s", typeText(expected),
                typeText(actual));
}

lambdaOpts applyLambdaOpts(const std::vector<LambdaOpt>& opts) {
  lambdaOpts o;
  for (const LambdaOpt& opt : opts) {
    // Empty functions are skipped. Options run in list order, so the last one to set a field wins.
    if (opt) opt(o);
  }
  return o;
}

composableRunnablePtr withLambdaMeta(composableRunnablePtr cr, const lambdaOpts& o) {
  // Works on a copy so that other holders of `cr` do not see the new metadata.
  auto out = std::make_shared<composableRunnable>(*cr);
  auto meta = std::make_shared<executorMeta>();
  meta->component = components::Component{"Lambda"};
  meta->isComponentCallbackEnabled = o.enableComponentCallback;
  meta->componentImplType = o.componentImplType;
  out->meta = std::move(meta);
  return out;
}

}  // namespace runnable_internal

LambdaOpt WithLambdaCallbackEnable(bool enabled) {
  return [enabled](lambdaOpts& o) { o.enableComponentCallback = enabled; };
}

LambdaOpt WithLambdaType(std::string implType) {
  // The text is copied out on each call, not moved, so one option can be applied several times.
  return [implType = std::move(implType)](lambdaOpts& o) { o.componentImplType = implType; };
}

composableRunnablePtr newPassthroughRunnable() {
  // Built once on first use and then shared by all callers, so it must not be changed in place.
  static const composableRunnablePtr passthrough = [] {
    auto cr = std::make_shared<composableRunnable>();
    cr->i = [](const Context&, const Any& input, const std::vector<Any>&) -> Result<Any> { return input; };
    cr->t = [](const Context&, streamReader input, const std::vector<Any>&) -> Result<streamReader> {
      return input;
    };
    cr->isPassthrough = true;
    return composableRunnablePtr(std::move(cr));
  }();
  return passthrough;
}

namespace {

std::string nodeName(const composableRunnable& r) { return r.nodeInfo ? r.nodeInfo->name : std::string(); }

}  // namespace

composableRunnablePtr inputKeyedComposableRunnable(const std::string& key, const composableRunnablePtr& r) {
  auto wrapped = std::make_shared<composableRunnable>(*r);
  wrapped->genericHelper = r->genericHelper ? r->genericHelper->forMapInput() : nullptr;
  wrapped->inputType = TypeOf<AnyMap>();
  // Captured by both functions below, which keeps the original runnable alive as long as the
  // wrapper.
  composableRunnablePtr old = r;
  wrapped->i = [key, old](const Context& ctx, const Any& input, const std::vector<Any>& opts) -> Result<Any> {
    const AnyMap* m = input.As<AnyMap>();
    // A non-map input throws, while a map without the key returns an ordinary error. With key "q",
    // the input {"q": 5} reaches the old runnable as 5.
    if (m == nullptr) runnable_internal::panicInputType(TypeOf<AnyMap>(), input.type());
    auto it = m->find(key);
    if (it == m->end()) return Errorf("cannot find input key: %s", key);
    return old->i(ctx, it->second, opts);
  };
  wrapped->t = [key, old](const Context& ctx, streamReader input,
                          const std::vector<Any>& opts) -> Result<streamReader> {
    if (!old->genericHelper)
      return Errorf("inputStreamFilter failed, key= %s, node name= %s, err= %w", key, nodeName(*old),
                    Error());
    // Uses the old runnable's helper, not the one adapted by `forMapInput`, because the filtered
    // stream is fed to the old runnable.
    auto [filtered, ok] = old->genericHelper->inputStreamFilter(key, input);
    if (!ok) {
      return Errorf("inputStreamFilter failed, key= %s, node name= %s, err= %w", key, nodeName(*old),
                    Error());
    }
    return old->t(ctx, std::move(filtered), opts);
  };
  return wrapped;
}

composableRunnablePtr outputKeyedComposableRunnable(const std::string& key, const composableRunnablePtr& r) {
  auto wrapped = std::make_shared<composableRunnable>(*r);
  wrapped->genericHelper = r->genericHelper ? r->genericHelper->forMapOutput() : nullptr;
  // Has to change together with `i` and `t`: the copy still declares the old output type, but both
  // functions now produce maps.
  wrapped->outputType = TypeOf<AnyMap>();
  composableRunnablePtr old = r;
  wrapped->i = [key, old](const Context& ctx, const Any& input, const std::vector<Any>& opts) -> Result<Any> {
    Result<Any> out = old->i(ctx, input, opts);
    // A failure passes through unchanged and no map is built. On success, 7 under key "a" becomes
    // {"a": 7}.
    if (!out.ok()) return out.error();
    AnyMap m;
    m.emplace(key, std::move(out).value());
    return Any(std::move(m));
  };
  wrapped->t = [key, old](const Context& ctx, streamReader input,
                          const std::vector<Any>& opts) -> Result<streamReader> {
    Result<streamReader> out = old->t(ctx, std::move(input), opts);
    if (!out.ok()) return out.error();
    return out.value().withKey(key);
  };
  return wrapped;
}

}  // namespace ravo::compose
