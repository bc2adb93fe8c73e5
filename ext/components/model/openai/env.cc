/*
 * Builds the chat-model configuration from four variables read through a lookup function, which by
 * default is the process environment.
 */
#include "ravo/ext/components/model/openai/env.h"

#include <cstdlib>

namespace ravo::openai {

ChatModelConfig ChatModelConfigFromEnv() {
  return ChatModelConfigFromEnv([](const char* name) -> std::string {
    const char* v = std::getenv(name);
    // getenv returns null for an unset variable, which std::string cannot be built from.
    return v ? v : "";
  });
}

ChatModelConfig ChatModelConfigFromEnv(const EnvLookup& env) {
  ChatModelConfig cfg;
  cfg.APIKey = env("OPENAI_API_KEY");
  cfg.BaseURL = env("OPENAI_BASE_URL");
  cfg.Model = env("OPENAI_MODEL");
  if (cfg.Model.empty()) cfg.Model = kDefaultModel;
  cfg.ByAzure = env("OPENAI_BY_AZURE") == "true";
  return cfg;
}

}  // namespace ravo::openai
