// Handlers made of plain functions.
//
// `HandlerBuilder` collects up to five functions, one per moment, and
// `Build` turns them into a Handler. The built handler is a TimingChecker:
// it is called only at the moments whose function is set, so an observer of
// ends alone never makes the manager copy a stream for it.
//
//   HandlerPtr h = callbacks::NewHandlerBuilder()
//                      .OnEndFn([](const Context& ctx, const RunInfoPtr& info, const CallbackOutput& out) {
//                        ...;
//                        return ctx;
//                      })
//                      .Build();
//
// Thread-safety: the built handler holds its own copy of the functions; it is
// as safe for concurrent calls as they are.
#pragma once

#include <functional>

#include "ravo/framework/internal/callbacks/interface.h"

namespace ravo::callbacks {

using ::ravo::internal::callbacks::CallbackInput;
using ::ravo::internal::callbacks::CallbackOutput;
using ::ravo::internal::callbacks::HandlerPtr;
using ::ravo::internal::callbacks::RunInfoPtr;

using OnStartFunc = std::function<Context(const Context&, const RunInfoPtr&, const CallbackInput&)>;
using OnEndFunc = std::function<Context(const Context&, const RunInfoPtr&, const CallbackOutput&)>;
using OnErrorFunc = std::function<Context(const Context&, const RunInfoPtr&, const Error&)>;
using OnStartWithStreamInputFunc =
    std::function<Context(const Context&, const RunInfoPtr&, schema::StreamReader<CallbackInput>)>;
using OnEndWithStreamOutputFunc =
    std::function<Context(const Context&, const RunInfoPtr&, schema::StreamReader<CallbackOutput>)>;

// Up to five functions, one per moment. The built handler is called only at
// the moments whose function is set.
class HandlerBuilder {
 public:
  HandlerBuilder& OnStartFn(OnStartFunc fn);
  HandlerBuilder& OnEndFn(OnEndFunc fn);
  HandlerBuilder& OnErrorFn(OnErrorFunc fn);
  HandlerBuilder& OnStartWithStreamInputFn(OnStartWithStreamInputFunc fn);
  HandlerBuilder& OnEndWithStreamOutputFn(OnEndWithStreamOutputFunc fn);

  // A handler holding a copy of the functions set so far.
  HandlerPtr Build() const;

 private:
  friend class HandlerImpl;
  OnStartFunc onStartFn_;
  OnEndFunc onEndFn_;
  OnErrorFunc onErrorFn_;
  OnStartWithStreamInputFunc onStartWithStreamInputFn_;
  OnEndWithStreamOutputFunc onEndWithStreamOutputFn_;
};

HandlerBuilder NewHandlerBuilder();

}  // namespace ravo::callbacks
