// Configuration and per-call options of the Zel chat model.
//
// `ChatModelConfig` says how to reach the service (transport, credentials),
// what to ask for (model and sampling settings) and which of the service's
// two interfaces answers by default (`Cache.APIType`: "context_api", the
// chat-completions interface with server-side contexts, or "responses_api",
// the responses interface with server-side session caching).
//
// Per-call options (made by the With... functions below, read with
// model::GetImplSpecificOptions) start from the configured custom headers,
// thinking and reasoning effort, and a call's options override them; the
// cache option of a call overrides the configured cache field by field.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ravo/ext/libs/zel/chat.h"
#include "ravo/framework/components/model/option.h"
#include "ravo/framework/schema/jsonschema.h"
#include "ravo/framework/schema/message.h"
#include "ravo/platform/types.h"

namespace ravo::zel {

// Which interface of the service answers.
RAVO_NAMED_SCALAR(APIType, std::string);

inline const APIType ContextAPI{"context_api"};
inline const APIType ResponsesAPI{"responses_api"};

// Server-side caching of responses in the responses interface.
struct SessionCacheConfig {
  bool EnableCache = false;
  int64_t TTL = 0;  // seconds; 0: the service's default (3 days)
};
RAVO_DESCRIBE(SessionCacheConfig, RAVO_FIELD(EnableCache, R"(json:"enable_cache")"),
              RAVO_FIELD(TTL, R"(json:"ttl")"))

struct CacheConfig {
  std::optional<zel::APIType> APIType;
  std::shared_ptr<SessionCacheConfig> SessionCache;
};
RAVO_DESCRIBE(CacheConfig, RAVO_FIELD(APIType, R"(json:"api_type,omitempty")"),
              RAVO_FIELD(SessionCache, R"(json:"session_cache,omitempty")"))

struct ResponseFormatJSONSchemaParam {
  std::string Name;
  std::string Description;
  jsonschema::SchemaPtr Schema;
  bool Strict = false;
};

struct ResponseFormat {
  std::string Type;  // "text", "json_object" or "json_schema"
  std::shared_ptr<ResponseFormatJSONSchemaParam> JSONSchema;
};

using Thinking = api::Thinking;

struct ChatModelConfig {
  // Transport.
  std::optional<std::chrono::milliseconds> Timeout;  // absent: 10 minutes
  std::optional<int> RetryTimes;                     // absent: 2
  std::string BaseURL;                               // empty: the region's default endpoint
  std::string Region;                                // empty: "cn-beijing"
  // The first wait before a retry, doubling afterwards.
  std::chrono::milliseconds RetryBackoff{500};

  // Credentials: an API key, or an access key and a secret key.
  std::string APIKey;
  std::string AccessKey;
  std::string SecretKey;

  // Model and sampling.
  std::string Model;
  std::optional<int> MaxTokens;
  std::optional<float> Temperature;
  std::optional<float> TopP;
  std::vector<std::string> Stop;
  std::optional<float> FrequencyPenalty;
  std::map<std::string, int> LogitBias;
  std::optional<float> PresencePenalty;
  // HTTP headers added to every request.
  std::map<std::string, std::string> CustomHeader;
  bool LogProbs = false;
  int TopLogProbs = 0;
  std::shared_ptr<zel::ResponseFormat> ResponseFormat;
  std::shared_ptr<zel::Thinking> Thinking;
  std::optional<std::string> ServiceTier;
  std::optional<std::string> ReasoningEffort;

  std::shared_ptr<CacheConfig> Cache;
};

// The cache settings of one call.
struct CacheOption {
  zel::APIType APIType;  // empty: keep the configured one
  std::optional<std::string> ContextID;
  std::optional<std::string> HeadPreviousResponseID;
  std::shared_ptr<SessionCacheConfig> SessionCache;  // null: keep the configured one
};

// The implementation-specific option record of the Zel chat model.
struct Options {
  std::map<std::string, std::string> CustomHeaders;
  std::optional<std::string> ReasoningEffort;
  std::shared_ptr<zel::Thinking> Thinking;
  std::shared_ptr<CacheOption> Cache;
};

// Headers added to this call's request (replacing the configured set).
model::Option WithCustomHeader(std::map<std::string, std::string> headers);
model::Option WithReasoningEffort(std::string effort);
model::Option WithThinking(zel::Thinking thinking);
model::Option WithCache(CacheOption cache);

// What CreatePrefixCache and CreateSessionCache return.
struct CacheInfo {
  std::string ContextID;
  schema::TokenUsage Usage;
};

}  // namespace ravo::zel
