/*
 * Turns a set of optional functions into a handler object. The setters move each function into its
 * slot and return the builder so calls chain, and Build copies the whole builder into a shared
 * HandlerImpl, so later setter calls don't change a handler already built. During a run, Needed
 * answers from which slots are filled, while the On methods forward to the slot or hand the
 * context back unchanged when it is empty.
 */
#include "ravo/framework/callbacks/handler_builder.h"

#include <memory>
#include <utility>

namespace ravo::callbacks {

using ::ravo::internal::callbacks::CallbackTiming;
using ::ravo::internal::callbacks::Handler;
using ::ravo::internal::callbacks::TimingChecker;

// What Build returns: the builder's functions, and the moments they cover.
class HandlerImpl final : public Handler, public TimingChecker {
 public:
  explicit HandlerImpl(HandlerBuilder b) : b_(std::move(b)) {}

  Context OnEnd(const Context& ctx, const RunInfoPtr& info, const CallbackOutput& output) override {
    return b_.onEndFn_ ? b_.onEndFn_(ctx, info, output) : ctx;
  }
  Context OnEndWithStreamOutput(const Context& ctx, const RunInfoPtr& info,
                                schema::StreamReader<CallbackOutput> output) override {
    // The reader arrives by value, so with no function to take it this method closes it itself;
    // returning alone would break the rule that each handler reads or closes its copy.
    if (!b_.onEndWithStreamOutputFn_) {
      output.Close();
      return ctx;
    }
    return b_.onEndWithStreamOutputFn_(ctx, info, std::move(output));
  }
  Context OnError(const Context& ctx, const RunInfoPtr& info, const Error& err) override {
    return b_.onErrorFn_ ? b_.onErrorFn_(ctx, info, err) : ctx;
  }
  Context OnStart(const Context& ctx, const RunInfoPtr& info, const CallbackInput& input) override {
    return b_.onStartFn_ ? b_.onStartFn_(ctx, info, input) : ctx;
  }
  Context OnStartWithStreamInput(const Context& ctx, const RunInfoPtr& info,
                                 schema::StreamReader<CallbackInput> input) override {
    if (!b_.onStartWithStreamInputFn_) {
      input.Close();
      return ctx;
    }
    return b_.onStartWithStreamInputFn_(ctx, info, std::move(input));
  }

  // The case numbers have to match the values behind the timing constants: a mismatch would test
  // one slot while another moment is being reported. Unknown values count as not needed.
  bool Needed(const Context&, const RunInfoPtr&, CallbackTiming timing) const override {
    switch (timing.value) {
      case 0: return static_cast<bool>(b_.onStartFn_);
      case 1: return static_cast<bool>(b_.onEndFn_);
      case 2: return static_cast<bool>(b_.onErrorFn_);
      case 3: return static_cast<bool>(b_.onStartWithStreamInputFn_);
      case 4: return static_cast<bool>(b_.onEndWithStreamOutputFn_);
      default: return false;
    }
  }

 private:
  // Const after construction, so concurrent calls only read the slots and need no lock.
  const HandlerBuilder b_;
};

HandlerBuilder NewHandlerBuilder() { return HandlerBuilder(); }

// Setting a slot twice keeps the last function, and passing an empty one clears it.
HandlerBuilder& HandlerBuilder::OnStartFn(OnStartFunc fn) {
  onStartFn_ = std::move(fn);
  return *this;
}
HandlerBuilder& HandlerBuilder::OnEndFn(OnEndFunc fn) {
  onEndFn_ = std::move(fn);
  return *this;
}
HandlerBuilder& HandlerBuilder::OnErrorFn(OnErrorFunc fn) {
  onErrorFn_ = std::move(fn);
  return *this;
}
HandlerBuilder& HandlerBuilder::OnStartWithStreamInputFn(OnStartWithStreamInputFunc fn) {
  onStartWithStreamInputFn_ = std::move(fn);
  return *this;
}
HandlerBuilder& HandlerBuilder::OnEndWithStreamOutputFn(OnEndWithStreamOutputFunc fn) {
  onEndWithStreamOutputFn_ = std::move(fn);
  return *this;
}

HandlerPtr HandlerBuilder::Build() const { return std::make_shared<HandlerImpl>(*this); }

}  // namespace ravo::callbacks
