/*
 * Turns environment variables into settings for one of two chat clients, then builds that client.
 * Reading and building are separate steps joined by ChatModelSettings: a bad time-out is only
 * recorded in Problem while reading, and ends the process when the client is about to be built.
 * Both configurations receive the time-out, but only the chosen one receives its other variables.
 */
#include "ravo/examples/adk/common/model/model.h"

#include <cmath>
#include <cstdlib>

#include "ravo/examples/internal/logs/logs.h"
#include "ravo/ext/components/model/openai/env.h"
#include "ravo/ext/components/model/zel/chat_model.h"
#include "ravo/platform/format.h"

namespace ravo::examples::model {
namespace {

// Changes ASCII letters only, so the result does not depend on the process locale.
std::string Lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

// TICKET_BOOKER_TIMEOUT as a duration; `problem` says why a value is refused.
std::chrono::milliseconds CallTimeout(const std::string& text, std::string* problem) {
  if (text.empty()) return kDefaultCallTimeout;
  char* end = nullptr;
  const double seconds = std::strtod(text.c_str(), &end);
  // The end pointer catches text with no number and trailing text such as "12s"; strtod also
  // accepts "inf" and "nan", which isfinite refuses. The upper bound keeps the conversion to
  // milliseconds well within int64_t.
  if (end == text.c_str() || *end != '\0' || !std::isfinite(seconds) || seconds <= 0 || seconds > 1e6) {
    *problem = Sprintf("TICKET_BOOKER_TIMEOUT must be a positive number of seconds, not %q", text);
    return kDefaultCallTimeout;
  }
  // Rounds up so that a tiny positive value does not become zero: 0.0001 seconds gives 1 ms.
  return std::chrono::milliseconds(static_cast<int64_t>(std::ceil(seconds * 1000)));
}

}  // namespace

std::string ProcessEnv(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string() : std::string(v);
}

ChatModelSettings SettingsFromEnvironment(const EnvLookup& env) {
  ChatModelSettings s;
  const std::chrono::milliseconds timeout = CallTimeout(env("TICKET_BOOKER_TIMEOUT"), &s.Problem);
  s.OpenAI.Timeout = timeout;
  s.Zel.Timeout = timeout;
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
  // The assignment above replaced the whole configuration, including the time-out set earlier, so
  // it is set again.
  s.OpenAI.Timeout = timeout;
  return s;
}

std::shared_ptr<ravo::model::ToolCallingChatModel> NewChatModel(const ChatModelSettings& settings) {
  const Context ctx;
  if (!settings.Problem.empty()) logs::LogFatalf("%s", settings.Problem);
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
