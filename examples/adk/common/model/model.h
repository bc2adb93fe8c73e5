// The console program's chat model, chosen from the environment.
//
//   auto cm = model::NewChatModel();   // never null; failures end the process
//
// MODEL_TYPE lowered to small letters and equal to "zel" selects the Zel
// client, configured from ZEL_API_KEY, ZEL_MODEL and ZEL_BASE_URL with
// thinking turned off ("disabled"). Any other value (unset, "zel " with a
// blank, "openai") selects the OpenAI-compatible client, configured from
// OPENAI_API_KEY, OPENAI_MODEL and OPENAI_BASE_URL as
// openai::ChatModelConfigFromEnv does (an unset OPENAI_MODEL gives the
// client's default model, since a request without a model is refused);
// OPENAI_BY_AZURE turns on the Azure flavour only when it is exactly "true".
// Other unset variables read as empty and are passed on as they are; every
// other client setting keeps its default, but for the time-out of one model
// call: TICKET_BOOKER_TIMEOUT seconds (a positive number; default 120), for
// either client. A streamed call fails when the service sends nothing for
// that long.
//
// A client that cannot be built ends the process through the process logger
// (examples/internal/logs): "zel.NewChatModel failed: <error>" or
// "openai.NewChatModel failed: <error>"; a TICKET_BOOKER_TIMEOUT that is not
// a positive number ends it the same way, naming the variable.
//
// `SettingsFromEnvironment` is the choice alone, over any variable lookup, so
// that it can be checked without building a client.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "ravo/ext/components/model/openai/chatmodel.h"
#include "ravo/ext/components/model/zel/config.h"
#include "ravo/framework/components/model/interface.h"

namespace ravo::examples::model {

// Looks up one environment variable; an unset variable gives "".
using EnvLookup = std::function<std::string(const char* name)>;

// The process environment.
std::string ProcessEnv(const char* name);

struct ChatModelSettings {
  bool UseZel = false;  // which of the two configurations is used
  openai::ChatModelConfig OpenAI;
  zel::ChatModelConfig Zel;
  std::string Problem;  // a variable that could not be read; NewChatModel fails with it
};

// The time-out of one model call when TICKET_BOOKER_TIMEOUT is unset.
inline constexpr std::chrono::seconds kDefaultCallTimeout{120};

ChatModelSettings SettingsFromEnvironment(const EnvLookup& env);

// Builds the chosen client, or ends the process as described above.
std::shared_ptr<ravo::model::ToolCallingChatModel> NewChatModel(const ChatModelSettings& settings);

// NewChatModel(SettingsFromEnvironment(ProcessEnv)).
std::shared_ptr<ravo::model::ToolCallingChatModel> NewChatModel();

}  // namespace ravo::examples::model
