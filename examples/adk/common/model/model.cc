#include "examples/adk/common/model/model.h"

#include <cstdlib>

#include "examples/internal/logs/logs.h"
#include "ext/components/model/openai/env.h"
#include "ext/components/model/zel/chat_model.h"

namespace ravo::examples::model {
namespace {

std::string Lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

}  // namespace

std::string ProcessEnv(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string() : std::string(v);
}

ChatModelSettings SettingsFromEnvironment(const EnvLookup& env) {
  ChatModelSettings s;
  if (Lower(env("MODEL_TYPE")) == "zel") {
    s.UseZel = true;
    s.Zel.APIKey = env("ZEL_API_KEY");
    s.Zel.Model = env("ZEL_MODEL");
    s.Zel.BaseURL = env("ZEL_BASE_URL");
    s.Zel.Thinking = std::make_shared<zel::Thinking>();
    s.Zel.Thinking->Type = "disabled";
    return s;
  }
  s.OpenAI = openai::ChatModelConfigFromEnv(env);
  return s;
}

std::shared_ptr<ravo::model::ToolCallingChatModel> NewChatModel(const ChatModelSettings& settings) {
  const Context ctx;
  if (settings.UseZel) {
    auto cm = zel::NewChatModel(ctx, std::make_shared<const zel::ChatModelConfig>(settings.Zel));
    if (!cm.ok()) logs::LogFatalf("zel.NewChatModel failed: %v", cm.error());
    return *cm;
  }
  auto cm = openai::NewChatModel(ctx, settings.OpenAI);
  if (!cm.ok()) logs::LogFatalf("openai.NewChatModel failed: %v", cm.error());
  return *cm;
}

std::shared_ptr<ravo::model::ToolCallingChatModel> NewChatModel() {
  return NewChatModel(SettingsFromEnvironment(ProcessEnv));
}

}  // namespace ravo::examples::model
