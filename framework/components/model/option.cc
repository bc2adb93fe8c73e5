/*
 * Builds the common chat-model options as deferred setters and replays them over a set of
 * defaults. Each With function captures its value in a closure, and nothing is changed until
 * GetCommonOptions runs the closures in list order.
 */
#include "ravo/framework/components/model/option.h"

#include <utility>

namespace ravo::model {

namespace {

Option Common(std::function<void(Options*)> fn) {
  Option o;
  o.apply = std::move(fn);
  return o;
}

}  // namespace

Option WithTemperature(float temperature) {
  return Common([temperature](Options* o) { o->Temperature = temperature; });
}

Option WithMaxTokens(int maxTokens) {
  return Common([maxTokens](Options* o) { o->MaxTokens = maxTokens; });
}

Option WithModel(std::string name) {
  // Assigns a copy and keeps the captured name intact, so the same option can be applied again.
  return Common([name = std::move(name)](Options* o) { o->Model = name; });
}

Option WithTopP(float topP) {
  return Common([topP](Options* o) { o->TopP = topP; });
}

Option WithStop(std::vector<std::string> stop) {
  return Common([stop = std::move(stop)](Options* o) { o->Stop = stop; });
}

Option WithTools(std::vector<schema::ToolInfo> tools) {
  return Common([tools = std::move(tools)](Options* o) { o->Tools = tools; });
}

Option WithToolChoice(schema::ToolChoice toolChoice) {
  return Common([toolChoice = std::move(toolChoice)](Options* o) { o->ToolChoice = toolChoice; });
}

Options GetCommonOptions(Options base, const std::vector<Option>& opts) {
  for (const Option& o : opts) {
    // Implementation-specific options leave apply empty, and calling an empty std::function would
    // throw std::bad_function_call.
    if (o.apply) o.apply(&base);
  }
  return base;
}

}  // namespace ravo::model
