// Call options of the OpenAI-compatible chat model beyond the common ones.
//
//   model->Generate(ctx, msgs, {openai::WithExtraFields({{"n", Any(2)}}),
//                               openai::WithExtraHeader({{"X-Trace", "1"}})});
//
// Each option replaces the configured value for one call: `WithExtraFields`
// replaces the whole configured map of extra body fields,
// `WithReasoningEffort` the configured reasoning effort. `WithExtraHeader`
// adds HTTP headers to the request, `WithRequestBodyModifier` rewrites the
// request body bytes just before they are sent (an error fails the call),
// and `WithMaxCompletionTokens` sets "max_completion_tokens".
//
// Options for other implementations are ignored; the last option of a kind
// wins.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>

#include "ravo/framework/components/model/option.h"
#include "ravo/platform/any.h"
#include "ravo/platform/error.h"

namespace ravo::openai {

// Rewrites the raw request body.
using RequestBodyModifier = std::function<Result<std::string>(std::string rawBody)>;

// The implementation-specific option record (see GetImplSpecificOptions).
struct RequestOptions {
  std::map<std::string, Any> ExtraFields;
  std::string ReasoningEffort;
  std::map<std::string, std::string> ExtraHeader;
  openai::RequestBodyModifier RequestBodyModifier;
  std::optional<int> MaxCompletionTokens;
};

model::Option WithExtraFields(std::map<std::string, Any> extraFields);
model::Option WithReasoningEffort(std::string effort);
model::Option WithExtraHeader(std::map<std::string, std::string> header);
model::Option WithRequestBodyModifier(RequestBodyModifier modifier);
model::Option WithMaxCompletionTokens(int maxCompletionTokens);

}  // namespace ravo::openai
