/*
 * Puts one chat model in front of two backends, completions and responses, and picks one of them
 * for each call. Generate and Stream merge the configured cache settings with those of the call;
 * the resulting API type decides the backend, with completions as the default. NewChatModel builds
 * both backends over the same configuration, and tool binding converts the tools for both, so a
 * call can go to either one.
 */
#include "ravo/ext/components/model/zel/chat_model.h"

#include <cstdio>
#include <ctime>
#include <utility>

#include "ravo/ext/components/model/zel/chat_model_internal.h"
#include "ravo/framework/callbacks/interface.h"
#include "ravo/platform/format.h"

namespace ravo::zel {

using zel_internal::CompletionsModel;
using zel_internal::ResponsesModel;

model::Option WithCustomHeader(std::map<std::string, std::string> headers) {
  return model::WrapImplSpecificOptFn<Options>(
      [headers = std::move(headers)](Options* o) { o->CustomHeaders = headers; });
}

model::Option WithReasoningEffort(std::string effort) {
  return model::WrapImplSpecificOptFn<Options>(
      [effort = std::move(effort)](Options* o) { o->ReasoningEffort = effort; });
}

model::Option WithThinking(zel::Thinking thinking) {
  // A new object is made at each application, so a change made through one call's Options reaches
  // neither the option nor another call.
  return model::WrapImplSpecificOptFn<Options>(
      [thinking = std::move(thinking)](Options* o) { o->Thinking = std::make_shared<zel::Thinking>(thinking); });
}

model::Option WithCache(CacheOption cache) {
  return model::WrapImplSpecificOptFn<Options>(
      [cache = std::move(cache)](Options* o) { o->Cache = std::make_shared<CacheOption>(cache); });
}

namespace zel_internal {

// Cache stays unset here, because EffectiveCache merges the configured cache itself. Thinking
// shares the configured object instead of copying it, so writing through the result would alter
// the configuration.
Options ConfiguredOptions(const ChatModelConfig& config) {
  Options o;
  o.CustomHeaders = config.CustomHeader;
  o.ReasoningEffort = config.ReasoningEffort;
  o.Thinking = config.Thinking;
  return o;
}

model::Options ConfiguredCommonOptions(const ChatModelConfig& config) {
  model::Options o;
  o.Temperature = config.Temperature;
  o.MaxTokens = config.MaxTokens;
  // An empty model or stop list leaves the optional unset, so later code can tell "not configured"
  // from a value.
  if (!config.Model.empty()) o.Model = config.Model;
  o.TopP = config.TopP;
  if (!config.Stop.empty()) o.Stop = config.Stop;
  return o;
}

// Flattens the optionals into plain values: an absent temperature and an explicit 0 both become 0,
// so the record cannot tell them apart.
std::shared_ptr<model::Config> CallbackConfig(const model::Options& common) {
  auto c = std::make_shared<model::Config>();
  c->Model = common.Model.value_or("");
  c->MaxTokens = common.MaxTokens.value_or(0);
  c->Temperature = common.Temperature.value_or(0);
  c->TopP = common.TopP.value_or(0);
  c->Stop = common.Stop.value_or(std::vector<std::string>{});
  return c;
}

std::map<std::string, Any> ThinkingExtra(const std::shared_ptr<Thinking>& thinking) {
  // The key is present even for a null pointer, so a reader must test the pointer it holds and not
  // just look for the key.
  return {{"thinking", Any(thinking)}};
}

Any MakeCallbackOutput(const schema::MessagePtr& msg, const std::shared_ptr<model::Config>& config,
                       const std::map<std::string, Any>& extra) {
  auto out = std::make_shared<model::CallbackOutput>();
  out->Message = msg;
  out->Config = config;
  // Usage is optional at two levels, the metadata and the usage inside it; if either is null,
  // TokenUsage stays null instead of reporting zero tokens.
  if (msg && msg->ResponseMeta && msg->ResponseMeta->Usage) {
    const schema::TokenUsage& u = *msg->ResponseMeta->Usage;
    auto usage = std::make_shared<model::TokenUsage>();
    usage->PromptTokens = u.PromptTokens;
    usage->PromptTokenDetails = u.PromptTokenDetails;
    usage->CompletionTokens = u.CompletionTokens;
    usage->TotalTokens = u.TotalTokens;
    out->TokenUsage = usage;
  }
  out->Extra = extra;
  return Any(out);
}

// Passes the callback outputs through the end callbacks first and converts the stream those hand
// back, so the caller reads the messages from what the callbacks return and not from the original
// stream.
schema::StreamReader<schema::MessagePtr> FinishStream(const Context& ctx, schema::StreamReader<Any> outputs) {
  auto [ctx2, returned] = callbacks::OnEndWithStreamOutput(ctx, std::move(outputs));
  (void)ctx2;
  return schema::StreamReaderWithConvert(std::move(returned), [](const Any& a) -> Result<schema::MessagePtr> {
    std::shared_ptr<model::CallbackOutput> out = model::ConvCallbackOutput(a);
    // An element that is no callback output, or has no message, gives ErrNoValue, so a null
    // message is not handed on as a value.
    if (!out || !out->Message) return schema::ErrNoValue;
    return out->Message;
  });
}

Result<std::string> DataURL(const std::string& base64, const std::string& mime) {
  // rfind with position 0 is a prefix test. A string that is already a data URL would otherwise
  // get a second header. For example, "aGk=" with "image/png" gives "data:image/png;base64,aGk=".
  // The base64 text itself is not validated.
  if (base64.rfind("data:", 0) == 0) {
    return Error::New("base64Data field must be a raw base64 string, but got a string with prefix 'data:'");
  }
  if (mime.empty()) return Error::New("mimeType field is required");
  return Sprintf("data:%s;base64,%s", mime, base64);
}

void LogWarning(const std::string& text) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &tm);
  // The whole line is built first and written with one fwrite, so that lines from several threads
  // do not mix as they could with separate writes.
  std::string line = std::string(stamp) + " " + text + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace zel_internal

namespace {

// The cache settings of a call: the configured ones, overridden field by
// field by the call's cache option.
CacheOption EffectiveCache(const ChatModelConfig& config, const std::vector<model::Option>& opts,
                           bool* has_cache) {
  // The configuration can supply just the API type and the session cache; ContextID and
  // HeadPreviousResponseID come from the call alone.
  CacheOption cache;
  *has_cache = false;
  if (config.Cache) {
    *has_cache = true;
    if (config.Cache->APIType) cache.APIType = *config.Cache->APIType;
    cache.SessionCache = config.Cache->SessionCache;
  }
  // Starting from empty Options means a cache found here was given by the call itself.
  Options call = model::GetImplSpecificOptions(Options{}, opts);
  if (call.Cache) {
    *has_cache = true;
    // An empty type does not override: with ResponsesAPI configured, a call cache that sets only
    // HeadPreviousResponseID still goes to the responses backend.
    if (!call.Cache->APIType.empty()) cache.APIType = call.Cache->APIType;
    if (call.Cache->ContextID) cache.ContextID = call.Cache->ContextID;
    if (call.Cache->HeadPreviousResponseID) cache.HeadPreviousResponseID = call.Cache->HeadPreviousResponseID;
    if (call.Cache->SessionCache) cache.SessionCache = call.Cache->SessionCache;
  }
  // Applied last, once both sources have had their say; a cache setting without a type therefore
  // means ContextAPI and not an invalid type.
  if (cache.APIType.empty()) cache.APIType = ContextAPI;
  return cache;
}

// Tests the settings in order and stops at the first unsupported one, so a configuration with
// several of them reports one per attempt.
Error CheckResponsesConfig(const ChatModelConfig& c) {
  if (!c.Region.empty()) return Error::New("'Region' is not supported by ResponsesAPI");
  // Access and secret keys are refused only when there is no API key. With one set they may stay,
  // since NewResponsesClient passes on the API key alone.
  if (c.APIKey.empty() && !c.AccessKey.empty()) return Error::New("'AccessKey' is not supported by ResponsesAPI");
  if (c.APIKey.empty() && !c.SecretKey.empty()) return Error::New("'SecretKey' is not supported by ResponsesAPI");
  if (!c.Stop.empty()) return Error::New("'Stop' is not supported by ResponsesAPI");
  if (c.FrequencyPenalty) return Error::New("'FrequencyPenalty' is not supported by ResponsesAPI");
  if (!c.LogitBias.empty()) return Error::New("'LogitBias' is not supported by ResponsesAPI");
  if (c.PresencePenalty) return Error::New("'PresencePenalty' is not supported by ResponsesAPI");
  if (c.LogProbs) return Error::New("'LogProbs' is not supported by ResponsesAPI");
  if (c.TopLogProbs > 0) return Error::New("'TopLogProbs' is not supported by ResponsesAPI");
  // Only a format carrying a JSON schema is refused; other response formats pass this check.
  if (c.ResponseFormat && c.ResponseFormat->JSONSchema) {
    return Error::New("'ResponseFormat.JSONSchema' is not supported by ResponsesAPI");
  }
  return nullptr;
}

std::shared_ptr<const responses::Client> NewResponsesClient(const ChatModelConfig& c) {
  std::vector<responses::RequestOption> opts;
  opts.push_back(responses::WithTimeout(c.Timeout.value_or(std::chrono::milliseconds(api::kDefaultTimeout))));
  // The region matters here only for choosing the default address; an explicit base URL takes
  // precedence over it.
  opts.push_back(responses::WithBaseURL(c.BaseURL.empty() ? api::DefaultBaseURL(c.Region) : c.BaseURL));
  opts.push_back(responses::WithMaxRetries(c.RetryTimes.value_or(api::kDefaultRetryTimes)));
  opts.push_back(responses::WithRetryBackoff(c.RetryBackoff));
  opts.push_back(responses::WithAPIKey(c.APIKey));
  return std::make_shared<const responses::Client>(std::move(opts));
}

}  // namespace

ChatModel::ChatModel(std::shared_ptr<const ChatModelConfig> config, std::shared_ptr<CompletionsModel> completions,
                     std::shared_ptr<ResponsesModel> responses)
    : config_(std::move(config)), completions_(std::move(completions)), responses_(std::move(responses)) {}

Result<std::shared_ptr<ChatModel>> NewChatModel(const Context& ctx, std::shared_ptr<const ChatModelConfig> config) {
  (void)ctx;
  RegisterTypes();
  // A null configuration stands for a default one, which lets the code below and the later calls
  // dereference it without a check.
  if (!config) config = std::make_shared<const ChatModelConfig>();
  // Both the cache and its type may be absent, so they are tested before the comparison. The check
  // runs before a client is built, so an unsupported setting fails early.
  if (config->Cache && config->Cache->APIType && *config->Cache->APIType == ResponsesAPI) {
    if (Error err = CheckResponsesConfig(*config)) return err;
  }
  api::Config client_cfg;
  client_cfg.BaseURL = config->BaseURL;
  client_cfg.Region = config->Region;
  client_cfg.APIKey = config->APIKey;
  client_cfg.AccessKey = config->AccessKey;
  client_cfg.SecretKey = config->SecretKey;
  client_cfg.Timeout = config->Timeout;
  client_cfg.RetryTimes = config->RetryTimes;
  client_cfg.RetryBackoff = config->RetryBackoff;
  Result<std::shared_ptr<api::Client>> client = api::NewClient(client_cfg);
  if (!client.ok()) return client.error();

  // Both backends are built whatever the configuration says, because a call's cache option can
  // choose the other one. They share the same read-only configuration.
  auto completions = std::make_shared<CompletionsModel>();
  completions->config = config;
  completions->client = *client;
  auto responses = std::make_shared<ResponsesModel>();
  responses->config = config;
  responses->client = NewResponsesClient(*config);
  return std::make_shared<ChatModel>(config, std::move(completions), std::move(responses));
}

Result<schema::MessagePtr> ChatModel::Generate(const Context& ctx, const std::vector<schema::MessagePtr>& input,
                                               const std::vector<model::Option>& opts) {
  // The backends get this context and not the caller's, so the run info ensured for this model
  // reaches them.
  Context c = callbacks::EnsureRunInfo(ctx, GetType(), components::ComponentOfChatModel);
  bool has_cache = false;
  CacheOption cache = EffectiveCache(*config_, opts, &has_cache);
  if (!has_cache || cache.APIType == ContextAPI) return completions_->Generate(c, input, opts, cache);
  if (cache.APIType == ResponsesAPI) return responses_->Generate(c, input, opts, cache);
  // NewChatModel does not reject unknown types, so a configured type such as "foo" surfaces here,
  // as "invalid api type: foo".
  return Errorf("invalid api type: %s", cache.APIType.value);
}

Result<schema::StreamReader<schema::MessagePtr>> ChatModel::Stream(const Context& ctx,
                                                                   const std::vector<schema::MessagePtr>& input,
                                                                   const std::vector<model::Option>& opts) {
  Context c = callbacks::EnsureRunInfo(ctx, GetType(), components::ComponentOfChatModel);
  bool has_cache = false;
  CacheOption cache = EffectiveCache(*config_, opts, &has_cache);
  // Must choose the backend by the same rule as Generate, or the same options would reach
  // different services depending on streaming.
  if (!has_cache || cache.APIType == ContextAPI) return completions_->Stream(c, input, opts, cache);
  if (cache.APIType == ResponsesAPI) return responses_->Stream(c, input, opts, cache);
  return Errorf("invalid api type: %s", cache.APIType.value);
}

// Binds the tools to copies of both backends and wraps them in a new model that shares the
// configuration. This model keeps its own tools, and on failure the copies are simply dropped.
Result<std::shared_ptr<model::ToolCallingChatModel>> ChatModel::WithTools(std::vector<schema::ToolInfo> tools) const {
  if (tools.empty()) return Error::New("no tools to bind");
  auto completions = std::make_shared<CompletionsModel>(*completions_);
  if (Error err = completions->BindTools(tools)) return Errorf("failed to convert to zel tools: %w", err);
  auto responses = std::make_shared<ResponsesModel>(*responses_);
  if (Error err = responses->BindTools(tools)) return Errorf("failed to convert to zel responsesAPI tools: %w", err);
  return std::shared_ptr<model::ToolCallingChatModel>(
      std::make_shared<ChatModel>(config_, std::move(completions), std::move(responses)));
}

// Both conversions must succeed before either backend is overwritten, so the two do not end up
// with different tools. The backends are replaced in place without a lock, so no call may be using
// the model meanwhile.
Error ChatModel::BindTools(std::vector<schema::ToolInfo> tools) {
  if (tools.empty()) return Error::New("no tools to bind");
  // Convert into copies first, so that a failure leaves the bound tools alone.
  CompletionsModel completions = *completions_;
  if (Error err = completions.BindTools(tools)) return Errorf("failed to convert to zel tools: %w", err);
  ResponsesModel responses = *responses_;
  if (Error err = responses.BindTools(tools)) return Errorf("failed to convert to zel responsesAPI tools: %w", err);
  *completions_ = std::move(completions);
  *responses_ = std::move(responses);
  return nullptr;
}

// Looks at the configuration alone; a cache option given to a single call has no influence on the
// cache-creating methods.
bool ChatModel::ConfiguredForResponses() const {
  return config_->Cache && config_->Cache->APIType && *config_->Cache->APIType == ResponsesAPI;
}

Result<CacheInfo> ChatModel::CreatePrefixCache(const Context& ctx, const std::vector<schema::MessagePtr>& prefix,
                                               int ttl) {
  if (ConfiguredForResponses()) return Error::New("CreatePrefixCache is not supported by ResponsesAPI");
  // A common-prefix context takes no truncation strategy, hence the null; a session context passes
  // on the one it is given.
  return completions_->CreateContext(ctx, prefix, ttl, api::kContextModeCommonPrefix, nullptr);
}

Result<CacheInfo> ChatModel::CreateSessionCache(const Context& ctx, const std::vector<schema::MessagePtr>& prefix,
                                                int ttl, std::shared_ptr<api::TruncationStrategy> truncation) {
  if (ConfiguredForResponses()) return Error::New("CreateSessionCache is not supported by ResponsesAPI");
  return completions_->CreateContext(ctx, prefix, ttl, api::kContextModeSession, std::move(truncation));
}

}  // namespace ravo::zel
