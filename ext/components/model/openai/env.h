// The OpenAI-compatible chat model configured from the environment.
//
//   auto cm = openai::NewChatModel(ctx, openai::ChatModelConfigFromEnv());
//
// The variables read:
//   OPENAI_API_KEY   the key, sent as a bearer token
//   OPENAI_BASE_URL  the service's base URL (http:// or https://); unset or
//                    empty: the public service
//   OPENAI_MODEL     the model; unset or empty: kDefaultModel
//   OPENAI_BY_AZURE  exactly "true": an Azure deployment (the base URL is
//                    then required)
// Every other setting keeps its default; a program may change the returned
// record before it builds the model.
#pragma once

#include <functional>
#include <string>

#include "ravo/ext/components/model/openai/chatmodel.h"

namespace ravo::openai {

// The model used when OPENAI_MODEL is unset or empty.
inline constexpr const char* kDefaultModel = "gpt-4o-mini";

// Looks up one environment variable; an unset variable gives "".
using EnvLookup = std::function<std::string(const char* name)>;

// The configuration from the process environment.
ChatModelConfig ChatModelConfigFromEnv();
// The same over any lookup (a test's table, a configuration file).
ChatModelConfig ChatModelConfigFromEnv(const EnvLookup& env);

}  // namespace ravo::openai
