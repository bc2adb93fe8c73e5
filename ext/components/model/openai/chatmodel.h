// The chat model for services that offer the OpenAI chat-completions API:
// the public service, an Azure deployment, or any compatible endpoint given
// by base URL.
//
//   openai::ChatModelConfig cfg;
//   cfg.APIKey = key;
//   cfg.Model = "gpt-4o";
//   cfg.BaseURL = url;                       // empty: the public service
//   auto cm = openai::NewChatModel(ctx, cfg);
//   auto bound = (*cm)->WithTools({info});   // a new model; *cm is unchanged
//   auto answer = (*bound)->Generate(ctx, {schema::UserMessage("hi")});
//
// A model is required: a request with none (neither `Model` nor the call
// option model::WithModel) is refused with ErrNoModel before it is sent.
// ChatModelConfigFromEnv (env.h) fills the record from OPENAI_API_KEY,
// OPENAI_BASE_URL and OPENAI_MODEL, with a default model.
//
// The model runs its own callbacks (`IsCallbacksEnabled` is true): its run
// information has type "OpenAI" and component "ChatModel" unless the caller
// (a graph node) has set one already. The callbacks receive
// model::CallbackInput / model::CallbackOutput records; a streamed call
// reports one output per message of the stream.
//
// Answers: role, content, tool calls, finish reason, token usage and log
// probabilities come from the service; reasoning text (sent by some
// compatible services) is in `ReasoningContent` and under the extra key
// "reasoning-content" (read it with GetReasoningContent).
//
// Thread-safety: as client.h says of the Client beneath.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ravo/ext/components/model/openai/client.h"
#include "ravo/ext/components/model/openai/option.h"
#include "ravo/framework/components/component.h"
#include "ravo/framework/components/model/interface.h"

namespace ravo::openai {

struct ChatModelConfig {
  std::string APIKey;
  // For the HTTP client made when HTTPClient is absent; zero: no time-out.
  // It bounds whole requests; streams are bounded by the call's Context.
  std::chrono::milliseconds Timeout{0};
  std::shared_ptr<const acl::openai::HTTPClient> HTTPClient;

  bool ByAzure = false;
  acl::openai::AzureModelMapper AzureModelMapperFunc;
  std::string BaseURL;     // required for Azure; empty otherwise: the public service
  std::string APIVersion;  // Azure only; empty: the library's default

  std::string Model;
  std::optional<int> MaxTokens;
  std::optional<float> Temperature;
  std::optional<float> TopP;
  std::vector<std::string> Stop;
  std::optional<float> PresencePenalty;
  std::shared_ptr<ChatCompletionResponseFormat> ResponseFormat;
  std::optional<int> Seed;
  std::optional<float> FrequencyPenalty;
  std::map<std::string, int> LogitBias;
  std::optional<std::string> User;
  std::map<std::string, Any> ExtraFields;
  std::string ReasoningEffort;
};

class ChatModel final : public model::ToolCallingChatModel,
                        public components::Typer,
                        public components::Checker {
 public:
  explicit ChatModel(ClientPtr cli) : cli_(std::move(cli)) {}

  Result<schema::MessagePtr> Generate(const Context& ctx, const std::vector<schema::MessagePtr>& in,
                                      const std::vector<model::Option>& opts = {}) override;
  Result<schema::StreamReader<schema::MessagePtr>> Stream(
      const Context& ctx, const std::vector<schema::MessagePtr>& in,
      const std::vector<model::Option>& opts = {}) override;

  // A new model bound to `tools` with tool choice "allowed"; fails with
  // "no tools to bind" or "convert to tools fail: %w".
  Result<std::shared_ptr<model::ToolCallingChatModel>> WithTools(
      std::vector<schema::ToolInfo> tools) const override;
  // Bind in place (tool choice "allowed" / "forced"); not while in use.
  Error BindTools(const std::vector<schema::ToolInfo>& tools) { return cli_->BindTools(tools); }
  Error BindForcedTools(const std::vector<schema::ToolInfo>& tools) { return cli_->BindForcedTools(tools); }

  std::string GetType() const override { return "OpenAI"; }
  bool IsCallbacksEnabled() const override { return true; }

 private:
  ClientPtr cli_;
};

// Builds the HTTP client (the configured one, or a new one with Timeout) and
// the Client beneath. A null config fails with
// "OpenAI client config cannot be nil".
Result<std::shared_ptr<ChatModel>> NewChatModel(const Context& ctx,
                                                std::shared_ptr<const ChatModelConfig> config);
inline Result<std::shared_ptr<ChatModel>> NewChatModel(const Context& ctx, const ChatModelConfig& config) {
  return NewChatModel(ctx, std::make_shared<const ChatModelConfig>(config));
}

// The reasoning text of a message this model produced: {text, true} when the
// extra key "reasoning-content" holds a text.
std::pair<std::string, bool> GetReasoningContent(const schema::Message& msg);

}  // namespace ravo::openai
