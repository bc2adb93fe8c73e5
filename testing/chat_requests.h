// What a chat-completions request that a test's scripted server received
// tells the model, read from its JSON body.
//
//   json request = json::parse((*srv)->Requests().back().body, nullptr, false);
//   auto replies = ravo::testing::ToolMessages(request);   // {{"call_1", "booked"}}
#pragma once

#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace ravo::testing {

// The tool messages of a request, in order: {tool call ID, content}.
inline std::vector<std::pair<std::string, std::string>> ToolMessages(const nlohmann::json& request) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& m : request.value("messages", nlohmann::json::array())) {
    if (m.value("role", "") == "tool") out.emplace_back(m.value("tool_call_id", ""), m.value("content", ""));
  }
  return out;
}

}  // namespace ravo::testing
