/*
 * Reports streamed starts and ends of type-erased streams, and failures, to the handlers in a
 * context. Without a manager each function returns the context, and any stream, untouched;
 * otherwise it passes the matching handle function to the shared On, with a flag that is true for
 * a start and false for an end or error.
 */
#include "ravo/framework/callbacks/interface.h"

#include <memory>

namespace ravo::callbacks {

namespace icb = ::ravo::internal::callbacks;

std::pair<Context, schema::AnyStreamReader> OnStartWithStreamInput(const Context& ctx,
                                                                   schema::AnyStreamReader input) {
  if (!icb::HasManager(ctx)) return {ctx, std::move(input)};
  using Handle = std::pair<Context, schema::AnyStreamReader> (*)(
      const Context&, schema::AnyStreamReader, const RunInfoPtr&, const std::vector<HandlerPtr>&);
  // The typed pointer picks the AnyStreamReader overload; the bare name also covers a template, so
  // On could not deduce which one is meant.
  Handle handle = &icb::OnStartWithStreamInputHandle;
  return icb::On(ctx, std::move(input), handle, TimingOnStartWithStreamInput, true);
}

std::pair<Context, schema::AnyStreamReader> OnEndWithStreamOutput(const Context& ctx,
                                                                  schema::AnyStreamReader output) {
  if (!icb::HasManager(ctx)) return {ctx, std::move(output)};
  using Handle = std::pair<Context, schema::AnyStreamReader> (*)(
      const Context&, schema::AnyStreamReader, const RunInfoPtr&, const std::vector<HandlerPtr>&);
  Handle handle = &icb::OnEndWithStreamOutputHandle;
  return icb::On(ctx, std::move(output), handle, TimingOnEndWithStreamOutput, false);
}

Context OnError(const Context& ctx, const Error& err) {
  if (!icb::HasManager(ctx)) return ctx;
  return icb::On(ctx, err, &icb::OnErrorHandle, TimingOnError, false).first;
}

}  // namespace ravo::callbacks
