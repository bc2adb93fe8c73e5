// The two inner models of the Zel chat model, one per interface of the
// service. Not part of the API: chat_model.h is.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ravo/ext/components/model/zel/config.h"
#include "ravo/ext/libs/zel/chat.h"
#include "ravo/ext/libs/zel/client.h"
#include "ravo/ext/libs/zel/responses.h"
#include "ravo/framework/components/model/callback_extra.h"
#include "ravo/framework/components/model/option.h"
#include "ravo/framework/schema/message.h"
#include "ravo/framework/schema/stream.h"
#include "ravo/framework/schema/tool.h"
#include "ravo/platform/context.h"
#include "ravo/platform/error.h"

namespace ravo::zel::zel_internal {

// The chat-completions interface ("context_api").
struct CompletionsModel {
  std::shared_ptr<const ChatModelConfig> config;
  std::shared_ptr<const api::Client> client;
  std::vector<api::Tool> tools;              // the bound tools, converted
  std::vector<schema::ToolInfo> raw_tools;   // the same, for callbacks

  Result<schema::MessagePtr> Generate(const Context& ctx, const std::vector<schema::MessagePtr>& input,
                                      const std::vector<model::Option>& opts, const CacheOption& cache) const;
  Result<schema::StreamReader<schema::MessagePtr>> Stream(const Context& ctx,
                                                          const std::vector<schema::MessagePtr>& input,
                                                          const std::vector<model::Option>& opts,
                                                          const CacheOption& cache) const;
  Error BindTools(const std::vector<schema::ToolInfo>& tools);
  Result<CacheInfo> CreateContext(const Context& ctx, const std::vector<schema::MessagePtr>& prefix, int ttl,
                                  const std::string& mode,
                                  std::shared_ptr<api::TruncationStrategy> truncation) const;
};

// The responses interface ("responses_api").
struct ResponsesModel {
  std::shared_ptr<const ChatModelConfig> config;
  std::shared_ptr<const responses::Client> client;
  std::vector<responses::Tool> tools;
  std::vector<schema::ToolInfo> raw_tools;

  Result<schema::MessagePtr> Generate(const Context& ctx, const std::vector<schema::MessagePtr>& input,
                                      const std::vector<model::Option>& opts, const CacheOption& cache) const;
  Result<schema::StreamReader<schema::MessagePtr>> Stream(const Context& ctx,
                                                          const std::vector<schema::MessagePtr>& input,
                                                          const std::vector<model::Option>& opts,
                                                          const CacheOption& cache) const;
  Error BindTools(const std::vector<schema::ToolInfo>& tools);
};

// ---- shared by both ----

// The option record a call starts from: the configured custom headers,
// thinking and reasoning effort.
Options ConfiguredOptions(const ChatModelConfig& config);
// The common options a call starts from.
model::Options ConfiguredCommonOptions(const ChatModelConfig& config);

// The callback config of what is sent (0 for absent numbers).
std::shared_ptr<model::Config> CallbackConfig(const model::Options& common);
// The callback extra {"thinking": thinking}.
std::map<std::string, Any> ThinkingExtra(const std::shared_ptr<Thinking>& thinking);

// A callback output for one answer or chunk.
Any MakeCallbackOutput(const schema::MessagePtr& msg, const std::shared_ptr<model::Config>& config,
                       const std::map<std::string, Any>& extra);

// Hands a stream of callback outputs to the end-with-stream callbacks and
// turns what they return back into messages, dropping outputs without one.
schema::StreamReader<schema::MessagePtr> FinishStream(const Context& ctx, schema::StreamReader<Any> outputs);

// "data:<mime>;base64,<data>", with the two checks of a data URL.
Result<std::string> DataURL(const std::string& base64, const std::string& mime);

// Writes a warning line to standard error, stamped like the process logger.
void LogWarning(const std::string& text);

}  // namespace ravo::zel::zel_internal
