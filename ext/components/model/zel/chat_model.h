// The chat model of the Zel service.
//
//   zel::ChatModelConfig cfg;
//   cfg.APIKey = key;
//   cfg.Model = "zel-pro";
//   auto m = zel::NewChatModel(ctx, cfg);               // Result<shared_ptr<ChatModel>>
//   auto answer = (*m)->Generate(ctx, {schema::UserMessage("hi")});
//
// It answers through one of two interfaces of the service, chosen per call:
// the chat-completions interface ("context_api", the default; a call with a
// context id in its cache option uses the context chat-completions
// operation), or the responses interface ("responses_api"), whose session
// cache continues from the last cached answer in the history and sends only
// the messages after it. The cache option of a call (WithCache) overrides the
// configured `Cache`; an API type other than the two fails with
// "invalid api type: <type>".
//
// Every answer carries service metadata under message extra keys (see
// extras.h). The model runs the chat-model callbacks itself (start, end or
// error; end with a stream for Stream) with model::CallbackInput and
// model::CallbackOutput records; run information has type "Zel" and
// component "ChatModel".
//
// Streams: each Stream call starts one task that owns the service stream and
// the writer of a pipe of model::kStreamPipeCapacity; closing the returned
// reader stops the task at its next send and closes the HTTP body.
//
// Thread-safety: Generate, Stream, WithTools and the cache operations may run
// concurrently. BindTools changes the model in place and must not run while
// the model is in use.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "ravo/ext/components/model/zel/config.h"
#include "ravo/ext/components/model/zel/extras.h"
#include "ravo/ext/libs/zel/chat.h"
#include "ravo/framework/components/component.h"
#include "ravo/framework/components/model/interface.h"
#include "ravo/framework/schema/message.h"
#include "ravo/framework/schema/stream.h"
#include "ravo/framework/schema/tool.h"
#include "ravo/platform/context.h"
#include "ravo/platform/error.h"

namespace ravo::zel {

namespace zel_internal {
struct CompletionsModel;
struct ResponsesModel;
}  // namespace zel_internal

class ChatModel : public model::ToolCallingChatModel, public components::Typer, public components::Checker {
 public:
  ChatModel(std::shared_ptr<const ChatModelConfig> config, std::shared_ptr<zel_internal::CompletionsModel> completions,
            std::shared_ptr<zel_internal::ResponsesModel> responses);

  Result<schema::MessagePtr> Generate(const Context& ctx, const std::vector<schema::MessagePtr>& input,
                                      const std::vector<model::Option>& opts = {}) override;
  Result<schema::StreamReader<schema::MessagePtr>> Stream(const Context& ctx,
                                                          const std::vector<schema::MessagePtr>& input,
                                                          const std::vector<model::Option>& opts = {}) override;

  // A new model bound to `tools`; fails with "no tools to bind" for an empty
  // list, "failed to convert to zel tools: %w" or "failed to convert to zel
  // responsesAPI tools: %w".
  Result<std::shared_ptr<model::ToolCallingChatModel>> WithTools(std::vector<schema::ToolInfo> tools) const override;
  // Binds `tools` in place (same conversions and errors). Not while in use.
  Error BindTools(std::vector<schema::ToolInfo> tools);

  // Creates a server-side context from `prefix` in mode "common_prefix" (or
  // "session", with an optional truncation strategy). A TTL of 0 or less
  // leaves the service's default. Not available in responses mode.
  Result<CacheInfo> CreatePrefixCache(const Context& ctx, const std::vector<schema::MessagePtr>& prefix,
                                      int ttl);
  Result<CacheInfo> CreateSessionCache(const Context& ctx, const std::vector<schema::MessagePtr>& prefix, int ttl,
                                       std::shared_ptr<api::TruncationStrategy> truncation);

  std::string GetType() const override { return "Zel"; }
  bool IsCallbacksEnabled() const override { return true; }

 private:
  bool ConfiguredForResponses() const;

  std::shared_ptr<const ChatModelConfig> config_;
  std::shared_ptr<zel_internal::CompletionsModel> completions_;
  std::shared_ptr<zel_internal::ResponsesModel> responses_;
};

// A model for `config` (null counts as an empty configuration). With
// `Cache.APIType` "responses_api" the configuration is checked first: a
// region, an access key or secret key, stop words, a frequency penalty, a
// logit bias, a presence penalty, log probabilities, top log probabilities
// above 0 and a JSON-schema response format each fail with
// "'<Field>' is not supported by ResponsesAPI".
Result<std::shared_ptr<ChatModel>> NewChatModel(const Context& ctx, std::shared_ptr<const ChatModelConfig> config);

}  // namespace ravo::zel
