// What a chat model reports to callbacks.
//
// A chat model that runs its own callbacks passes `CallbackInput` at its
// start and `CallbackOutput` at its end (one per chunk when streaming), as
// `std::shared_ptr`s. Handlers read the generic payloads back with
// `ConvCallbackInput` / `ConvCallbackOutput`, which also accept the plain
// values the graph engine reports for models that do not run their own
// callbacks (a message list in, a message out).
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ravo/framework/schema/message.h"
#include "ravo/framework/schema/tool.h"
#include "ravo/platform/any.h"
#include "ravo/platform/types.h"

namespace ravo::model {

// The token counts of one answer.
struct TokenUsage {
  int PromptTokens = 0;
  schema::PromptTokenDetails PromptTokenDetails;
  int CompletionTokens = 0;
  int TotalTokens = 0;
};
RAVO_DESCRIBE(TokenUsage, RAVO_FIELD(PromptTokens), RAVO_FIELD(PromptTokenDetails),
              RAVO_FIELD(CompletionTokens), RAVO_FIELD(TotalTokens))

// The settings actually sent to the service.
struct Config {
  std::string Model;
  int MaxTokens = 0;
  float Temperature = 0;
  float TopP = 0;
  std::vector<std::string> Stop;
};
RAVO_DESCRIBE(Config, RAVO_FIELD(Model), RAVO_FIELD(MaxTokens), RAVO_FIELD(Temperature), RAVO_FIELD(TopP),
              RAVO_FIELD(Stop))

struct CallbackInput {
  std::vector<schema::MessagePtr> Messages;
  std::vector<schema::ToolInfo> Tools;  // the tools in effect for the call
  std::optional<schema::ToolChoice> ToolChoice;
  std::shared_ptr<::ravo::model::Config> Config;
  std::map<std::string, Any> Extra;
};
RAVO_DESCRIBE(CallbackInput, RAVO_FIELD(Messages), RAVO_FIELD(Tools), RAVO_FIELD(ToolChoice),
              RAVO_FIELD(Config), RAVO_FIELD(Extra))

struct CallbackOutput {
  schema::MessagePtr Message;  // the answer, or one chunk of it
  std::shared_ptr<::ravo::model::Config> Config;
  std::shared_ptr<::ravo::model::TokenUsage> TokenUsage;
  std::map<std::string, Any> Extra;
};
RAVO_DESCRIBE(CallbackOutput, RAVO_FIELD(Message), RAVO_FIELD(Config), RAVO_FIELD(TokenUsage),
              RAVO_FIELD(Extra))

// The payload as a model callback input: the record itself (a reference, or
// a value, which is copied), a message list as {Messages}, else nullptr.
std::shared_ptr<CallbackInput> ConvCallbackInput(const Any& src);
// The payload as a model callback output: the record itself, a message as
// {Message}, else nullptr.
std::shared_ptr<CallbackOutput> ConvCallbackOutput(const Any& src);

}  // namespace ravo::model
