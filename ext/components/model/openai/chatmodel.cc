/*
 * Puts the framework's chat-model interface in front of the OpenAI client. Construction copies the
 * public configuration into the client's own record and builds the client from it. Generate and
 * Stream then pass straight through to that client, with run information added to the context for
 * its callbacks. Binding tools makes a second client and wraps it in a new model, so the client
 * pointer is the only state a model holds.
 */
#include "ravo/ext/components/model/openai/chatmodel.h"

#include "ravo/framework/callbacks/interface.h"

namespace ravo::openai {
namespace {

Context WithRunInfo(const Context& ctx) {
  return callbacks::EnsureRunInfo(ctx, "OpenAI", components::ComponentOfChatModel);
}

}  // namespace

Result<std::shared_ptr<ChatModel>> NewChatModel(const Context& ctx,
                                                std::shared_ptr<const ChatModelConfig> config) {
  // Stays null for a null config, so NewClient is the one place that refuses it and words the
  // error.
  std::shared_ptr<Config> cc;
  if (config) {
    cc = std::make_shared<Config>();
    cc->APIKey = config->APIKey;
    // A caller's HTTP client is used as it is, and Timeout then has no effect; it counts only for
    // the client made here.
    cc->HTTPClient = config->HTTPClient ? config->HTTPClient
                                        : std::make_shared<const acl::openai::HTTPClient>(config->Timeout);
    cc->ByAzure = config->ByAzure;
    cc->AzureModelMapperFunc = config->AzureModelMapperFunc;
    cc->BaseURL = config->BaseURL;
    cc->APIVersion = config->APIVersion;
    cc->Model = config->Model;
    cc->MaxTokens = config->MaxTokens;
    cc->Temperature = config->Temperature;
    cc->TopP = config->TopP;
    cc->Stop = config->Stop;
    cc->PresencePenalty = config->PresencePenalty;
    cc->ResponseFormat = config->ResponseFormat;
    cc->Seed = config->Seed;
    cc->FrequencyPenalty = config->FrequencyPenalty;
    cc->LogitBias = config->LogitBias;
    cc->User = config->User;
    cc->ExtraFields = config->ExtraFields;
    cc->ReasoningEffort = config->ReasoningEffort;
  }
  Result<ClientPtr> cli = NewClient(ctx, std::move(cc));
  if (!cli.ok()) return cli.error();
  return std::make_shared<ChatModel>(std::move(*cli));
}

Result<schema::MessagePtr> ChatModel::Generate(const Context& ctx, const std::vector<schema::MessagePtr>& in,
                                               const std::vector<model::Option>& opts) {
  return cli_->Generate(WithRunInfo(ctx), in, opts);
}

Result<schema::StreamReader<schema::MessagePtr>> ChatModel::Stream(const Context& ctx,
                                                                   const std::vector<schema::MessagePtr>& in,
                                                                   const std::vector<model::Option>& opts) {
  return cli_->Stream(WithRunInfo(ctx), in, opts);
}

Result<std::shared_ptr<model::ToolCallingChatModel>> ChatModel::WithTools(
    std::vector<schema::ToolInfo> tools) const {
  Result<ClientPtr> next = cli_->WithToolsForClient(tools);
  if (!next.ok()) return next.error();
  return std::shared_ptr<model::ToolCallingChatModel>(std::make_shared<ChatModel>(std::move(*next)));
}

std::pair<std::string, bool> GetReasoningContent(const schema::Message& msg) {
  // A missing key and a value that is not a text both give false. An empty text under the key
  // still gives true, so callers must test the flag and not the string.
  auto it = msg.Extra.find("reasoning-content");
  if (it == msg.Extra.end()) return {std::string(), false};
  if (const std::string* s = it->second.As<std::string>()) return {*s, true};
  return {std::string(), false};
}

}  // namespace ravo::openai
