// The ReAct graph that a chat-model agent with tools runs.
//
//   start -> ChatModel -(tool calls?)-> ToolNode -> ChatModel -> ... -> end
//
// The model is called with the whole conversation kept in the graph's local
// `State`; an answer that calls tools goes to the tools node, whose results
// go back to the model. When a tool flagged to return directly has run, the
// graph ends with that tool's result (through "ToolNodeToEndConverter")
// instead. Every model call spends one unit of the iteration budget; a call
// beyond it fails with `ErrExceedMaxIterations`.
//
// The state is saved in the graph's checkpoint when the run is interrupted,
// so the conversation and the remaining budget span an interrupt.
//
// Tools running inside the graph attach an action to their event with
// `SendToolGenAction` (the transfer tool does so).
//
// Thread-safety: the state is reached only through the engine's state
// access, which serialises the handlers of one run.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "ravo/framework/adk/interface.h"
#include "ravo/framework/components/model/interface.h"
#include "ravo/framework/compose/graph.h"
#include "ravo/framework/compose/tool_node.h"
#include "ravo/framework/schema/tool.h"
#include "ravo/platform/context.h"
#include "ravo/platform/error.h"
#include "ravo/platform/types.h"

namespace ravo::adk {

// The local state of one ReAct graph run.
struct State {
  std::vector<MessagePtr> Messages;  // model input, then every answer and batch of tool results
  bool HasReturnDirectly = false;
  std::string ReturnDirectlyToolCallID;
  std::map<std::string, std::shared_ptr<AgentAction>> ToolGenActions;  // by tool name
  std::string AgentName;
  int RemainingIterations = 0;
};
RAVO_DESCRIBE(State, RAVO_FIELD(Messages), RAVO_FIELD(HasReturnDirectly), RAVO_FIELD(ReturnDirectlyToolCallID),
              RAVO_FIELD(ToolGenActions), RAVO_FIELD(AgentName), RAVO_FIELD(RemainingIterations))
using StatePtr = std::shared_ptr<State>;

// "exceeds max iterations"
extern const Error ErrExceedMaxIterations;

inline constexpr const char* reactChatModelNode = "ChatModel";
inline constexpr const char* reactToolNode = "ToolNode";
inline constexpr const char* reactConverterNode = "ToolNodeToEndConverter";

struct reactConfig {
  std::shared_ptr<model::ToolCallingChatModel> model;
  std::shared_ptr<compose::ToolsNodeConfig> toolsConfig;
  std::map<std::string, bool> toolsReturnDirectly;
  std::string agentName;
  int maxIterations = 0;  // 0 or less means 20
};

using reactGraph = compose::Graph<std::vector<MessagePtr>, MessagePtr>;

Result<std::shared_ptr<reactGraph>> newReact(const Context& ctx, const reactConfig& config);

// The description of every tool, in order; the first failure as it is.
Result<std::vector<schema::ToolInfo>> genToolInfos(const Context& ctx, const compose::ToolsNodeConfig& config);

// Records `action` for the tool `toolName` running inside a ReAct graph; the
// agent's event for that tool carries it. Fails outside such a graph.
Error SendToolGenAction(const Context& ctx, const std::string& toolName, std::shared_ptr<AgentAction> action);

// The action recorded for `toolName`, removed from the state; null if none.
std::shared_ptr<AgentAction> popToolGenAction(const Context& ctx, const std::string& toolName);

// The pending return-directly call's ID and whether there is one.
std::pair<std::string, bool> getReturnDirectlyToolCallID(const Context& ctx);

// Registers State for checkpoints ("_ravo_adk_react_state"). Runs once;
// also before main in any program that links the kit.
void RegisterReactTypes();

// Registered for checkpoints in every program that includes this header.
RAVO_REGISTER_ON_INCLUDE(RegisterReactTypes)

}  // namespace ravo::adk
