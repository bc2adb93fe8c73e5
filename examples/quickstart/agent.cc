// Quick start 1: an agent with one function tool, run by the runner.
//
// The model comes from the environment (OPENAI_API_KEY, OPENAI_BASE_URL,
// OPENAI_MODEL). The agent may call get_weather; the runner runs the tool and
// hands its result back to the model; every message of the run is printed.
#include <iostream>
#include <string>

#include "ravo/ext/components/model/openai/env.h"
#include "ravo/framework/adk/chatmodel.h"
#include "ravo/framework/adk/runner.h"
#include "ravo/framework/components/tool/utils/invokable_func.h"

// The tool's arguments: the description tells the model what to send.
struct WeatherQuery {
  std::string City;
};
RAVO_DESCRIBE(WeatherQuery, RAVO_FIELD(City, R"(json:"city" jsonschema:"description=the city to look up")"))

int main() {
  using namespace ravo;
  const Context ctx;

  auto model = openai::NewChatModel(ctx, openai::ChatModelConfigFromEnv());
  if (!model.ok()) {
    std::cerr << model.error().message() << "\n";
    return 1;
  }
  auto weather = tool::utils::InferTool<WeatherQuery, std::string>(
      "get_weather", "tells the weather of a city",
      [](const Context&, WeatherQuery q) -> Result<std::string> { return "sunny, 24 degrees in " + q.City; });
  if (!weather.ok()) {
    std::cerr << weather.error().message() << "\n";
    return 1;
  }

  adk::ChatModelAgentConfig config;
  config.Name = "weather";
  config.Description = "answers questions about the weather";
  config.Instruction = "Use get_weather to answer.";
  config.Model = *model;
  config.ToolsConfig.Tools = {*weather};
  auto agent = adk::NewChatModelAgent(ctx, config);
  if (!agent.ok()) {
    std::cerr << agent.error().message() << "\n";
    return 1;
  }

  auto runner = adk::NewRunner(ctx, {*agent, false, nullptr});
  adk::AgentEventIterator events = runner->Query(ctx, "What is the weather in Paris?");
  for (auto [event, ok] = events.Next(); ok; std::tie(event, ok) = events.Next()) {
    if (event->Err) {
      std::cerr << event->Err.message() << "\n";
      return 1;
    }
    if (!event->Output || !event->Output->MessageOutput) continue;
    auto message = event->Output->MessageOutput->GetMessage();
    if (!message.ok()) continue;
    const schema::Message& m = **message;
    std::cout << m.Role.value << ": " << m.Content;
    for (const schema::ToolCall& call : m.ToolCalls) {
      std::cout << "[calls " << call.Function.Name << " " << call.Function.Arguments << "]";
    }
    std::cout << "\n";
  }
  return 0;
}
