// Chat-model contracts.
//
// `BaseChatModel` answers a conversation, whole (`Generate`) or as a stream
// of chunks (`Stream`) that the caller joins with schema::ConcatMessages when
// it needs the whole answer. `ToolCallingChatModel` adds `WithTools`, which
// returns a new model bound to the given tools and leaves the receiver
// unchanged, so one configured model can serve several agents with
// different tools.
//
// A model may also offer the component capabilities of
// framework/components/component.h: `Typer` (its implementation name in run
// information) and `Checker` (true when it runs its own callbacks, as the
// chat clients do; the graph engine then does not wrap it).
//
// Thread-safety: `Generate`, `Stream` and `WithTools` may be called
// concurrently on one instance; they do not change it.
#pragma once

#include <memory>
#include <vector>

#include "ravo/framework/components/model/option.h"
#include "ravo/framework/schema/message.h"
#include "ravo/framework/schema/stream.h"
#include "ravo/framework/schema/tool.h"
#include "ravo/platform/context.h"
#include "ravo/platform/error.h"

namespace ravo::model {

// Capacity of the pipe between a chat client's stream task (reading the
// HTTP stream) and the reader of `Stream`. Any capacity keeps the chunks in
// order (the pipe is first-in first-out) and bounds how far the task reads
// ahead of a slow reader: it blocks once this many chunks wait. A capacity
// of 1 makes both threads sleep and wake for every chunk whenever they do
// not both have a core. A task that holds the reader's wake-ups back while
// it has more input at hand wakes the reader once per network read or half
// queue; 256 lets one wake-up carry a whole read of a fast service (a
// hundred small chunks and more) and leaves the woken reader time to come
// before the queue is full, for a few KiB of queue per stream.
inline constexpr int kStreamPipeCapacity = 256;

class BaseChatModel {
 public:
  virtual ~BaseChatModel() = default;

  // The whole answer to `input`.
  virtual Result<schema::MessagePtr> Generate(const Context& ctx,
                                              const std::vector<schema::MessagePtr>& input,
                                              const std::vector<Option>& opts = {}) = 0;
  // The answer as a stream of chunks. The caller must read it to the end or
  // close it.
  virtual Result<schema::StreamReader<schema::MessagePtr>> Stream(
      const Context& ctx, const std::vector<schema::MessagePtr>& input,
      const std::vector<Option>& opts = {}) = 0;
};

class ToolCallingChatModel : public BaseChatModel {
 public:
  // A new model bound to `tools`; this one is unchanged.
  virtual Result<std::shared_ptr<ToolCallingChatModel>> WithTools(
      std::vector<schema::ToolInfo> tools) const = 0;
};

}  // namespace ravo::model
