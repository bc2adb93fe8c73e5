// The service metadata the Zel chat model attaches to its answers, under
// message extra keys.
//
//   key                            value type              chunks join to
//   "zel-request-id"               RequestID               the last value
//   "zel-model-name"               ModelName               the last value
//   "zel-service-tier"             ServiceTier             the last value
//   "zel-context-id"               ContextID               the first non-empty
//   "zel-response-id"              ResponseID              the first non-empty
//   "zel-response-cache-expire-at" ResponseCacheExpireAt   the last value
//   "zel-reasoning-content"        std::string             the texts joined
//
// The values are distinct named types so that joining streamed chunks
// (framework/internal/concat.h) applies the rules above, and each is
// registered with the checkpoint type registry under
// "_ravo_ext_zel_request_id", "_ravo_ext_zel_model_name",
// "_ravo_ext_zel_service_tier", "_ravo_ext_zel_context_id",
// "_ravo_ext_zel_response_id" and "_ravo_ext_zel_response_cache_expire_at".
// `RegisterTypes` does both, once; it also runs before main in any program
// that links this module, and every entry point of the chat model calls it.
//
// A video part may carry "zel-model-video-url-fps" (a double): the frame rate
// sent with the video.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "ravo/framework/schema/message.h"
#include "ravo/platform/types.h"

namespace ravo::zel {

RAVO_NAMED_SCALAR(RequestID, std::string);
RAVO_NAMED_SCALAR(ModelName, std::string);
RAVO_NAMED_SCALAR(ServiceTier, std::string);
RAVO_NAMED_SCALAR(ContextID, std::string);
RAVO_NAMED_SCALAR(ResponseID, std::string);
// Unix seconds after which the service forgets a cached response.
RAVO_NAMED_SCALAR(ResponseCacheExpireAt, int64_t);

inline const char kExtraRequestID[] = "zel-request-id";
inline const char kExtraModelName[] = "zel-model-name";
inline const char kExtraServiceTier[] = "zel-service-tier";
inline const char kExtraContextID[] = "zel-context-id";
inline const char kExtraResponseID[] = "zel-response-id";
inline const char kExtraResponseCacheExpireAt[] = "zel-response-cache-expire-at";
inline const char kExtraReasoningContent[] = "zel-reasoning-content";
inline const char kExtraVideoURLFPS[] = "zel-model-video-url-fps";

// Registers the extra value types and their concat functions. Runs once.
void RegisterTypes();

// The response id of a message: the typed value or a plain text under
// "zel-response-id". {"", false} when there is none (or the message is null).
std::pair<std::string, bool> GetResponseID(const schema::MessagePtr& msg);
// The cache expiry of a message: the typed value or a plain 64-bit integer
// under "zel-response-cache-expire-at".
std::pair<int64_t, bool> GetCacheExpireAt(const schema::MessagePtr& msg);
// The request id of a message (typed value or plain text).
std::pair<std::string, bool> GetRequestID(const schema::MessagePtr& msg);

// Registered for checkpoints in every program that includes this header.
RAVO_REGISTER_ON_INCLUDE(RegisterTypes)

}  // namespace ravo::zel
