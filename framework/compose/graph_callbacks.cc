/*
 * Reports the start, end and failure of graphs and nodes to the callback handlers of the context,
 * and returns the context they produced with the value the run goes on with. The graph-level
 * functions choose between the plain and the stream variant by what the value really holds, so
 * stream mode with a plain value still takes the plain path. Streams cross into the callback layer
 * erased and are repacked afterwards.
 */
#include "ravo/framework/compose/graph_callbacks.h"

#include "ravo/framework/callbacks/interface.h"

namespace ravo::compose {

Context onStart(const Context& ctx, const Any& input) { return callbacks::OnStart(ctx, input); }

Context onEnd(const Context& ctx, const Any& output) { return callbacks::OnEnd(ctx, output); }

std::pair<Context, Error> onError(const Context& ctx, Error err) {
  // The handlers see the error before it is moved into the result, so the caller gets the same
  // error back.
  Context out = callbacks::OnError(ctx, err);
  return {std::move(out), std::move(err)};
}

std::pair<Context, streamReader> onStartWithStreamInput(const Context& ctx, streamReader input) {
  if (!callbacks::HasHandlers(ctx) || !input) return {ctx, std::move(input)};
  // The handle shares the packer, which keeps the element type once the
  // stream itself has moved into the erased reader.
  streamReader typeOnly = input;
  auto [out, sr] = callbacks::OnStartWithStreamInput(ctx, input.toSchemaAny());
  return {std::move(out), typeOnly.repack(std::move(sr))};
}

std::pair<Context, streamReader> onEndWithStreamOutput(const Context& ctx, streamReader output) {
  if (!callbacks::HasHandlers(ctx) || !output) return {ctx, std::move(output)};
  streamReader typeOnly = output;
  auto [out, sr] = callbacks::OnEndWithStreamOutput(ctx, output.toSchemaAny());
  return {std::move(out), typeOnly.repack(std::move(sr))};
}

std::pair<Context, Any> onGraphStart(const Context& ctx, Any input, bool isStream) {
  if (!callbacks::HasHandlers(ctx)) return {ctx, std::move(input)};
  if (isStream) {
    if (const streamReader* sr = input.As<streamReader>()) {
      // After this call the run has to read `next`: the old handle's stream has gone to the
      // callback layer.
      auto [out, next] = onStartWithStreamInput(ctx, *sr);
      return {std::move(out), Any(std::move(next))};
    }
  }
  Context out = callbacks::OnStart(ctx, input);
  return {std::move(out), std::move(input)};
}

std::pair<Context, Any> onGraphEnd(const Context& ctx, Any output, bool isStream) {
  if (!callbacks::HasHandlers(ctx)) return {ctx, std::move(output)};
  if (isStream) {
    if (const streamReader* sr = output.As<streamReader>()) {
      auto [out, next] = onEndWithStreamOutput(ctx, *sr);
      return {std::move(out), Any(std::move(next))};
    }
  }
  Context out = callbacks::OnEnd(ctx, output);
  return {std::move(out), std::move(output)};
}

std::pair<Context, Error> onGraphError(const Context& ctx, Error err) { return onError(ctx, std::move(err)); }

}  // namespace ravo::compose
