// Callback points of the graph run loop.
//
// Thin calls into the callback manager for the run information and handlers
// the call context carries. The graph-level ones take the graph's input or
// output as a value of any type: in stream mode that value holds a
// `streamReader`, which handlers then see as copies (the returned value holds
// the copy the run goes on with). Without handlers every call returns its
// arguments at once, the stream untouched.
//
// Thread-safety: may be called from any task.
#pragma once

#include <utility>

#include "ravo/framework/compose/stream_reader.h"
#include "ravo/platform/any.h"
#include "ravo/platform/context.h"
#include "ravo/platform/error.h"

namespace ravo::compose {

std::pair<Context, Any> onGraphStart(const Context& ctx, Any input, bool isStream);
std::pair<Context, Any> onGraphEnd(const Context& ctx, Any output, bool isStream);
std::pair<Context, Error> onGraphError(const Context& ctx, Error err);

// Node level.
Context onStart(const Context& ctx, const Any& input);
Context onEnd(const Context& ctx, const Any& output);
std::pair<Context, Error> onError(const Context& ctx, Error err);
std::pair<Context, streamReader> onStartWithStreamInput(const Context& ctx, streamReader input);
std::pair<Context, streamReader> onEndWithStreamOutput(const Context& ctx, streamReader output);

}  // namespace ravo::compose
