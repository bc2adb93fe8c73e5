/*
 * Builds and serves the graph in which a chat model and its tools take turns. The pre-handlers
 * wired by newReact do the bookkeeping in one shared State: the model's handler adds its input and
 * passes on the whole conversation, the tools' handler adds the model's answer and marks a
 * return-directly call. The branches then only choose the next node, one from the answer's chunks,
 * the other from that mark. Running tools reach the same State through their context, where
 * SendToolGenAction leaves an action and popToolGenAction takes it out.
 */
#include "ravo/framework/adk/react.h"

#include <mutex>
#include <set>
#include <string>

#include "ravo/framework/compose/graph_state.h"
#include "ravo/framework/compose/runnable.h"
#include "ravo/framework/schema/register.h"
#include "ravo/framework/schema/stream.h"
#include "ravo/platform/panic.h"

namespace ravo::adk {

const Error ErrExceedMaxIterations = Error::New("exceeds max iterations");

namespace {

constexpr int kDefaultMaxIterations = 20;

using Messages = std::vector<MessagePtr>;

// The model step: spends one unit of the budget and hands the model the
// whole conversation with the new input appended.
Result<Messages> modelPreHandler(const Context&, Messages input, const StatePtr& st) {
  // Testing before spending lets a budget of 1 through once (1 to 0) and refuses the second call,
  // whose input is then not added to the conversation.
  if (st->RemainingIterations <= 0) return ErrExceedMaxIterations;
  --st->RemainingIterations;
  // The input is only the new part: the caller's messages at first, a batch of tool results later.
  // The answer in between was added by the tools node's pre-handler.
  st->Messages.insert(st->Messages.end(), input.begin(), input.end());
  return st->Messages;
}

// Goes to the tools as soon as one chunk carries tool calls.
Result<std::string> branchAfterModel(const Context&, schema::StreamReader<MessagePtr> sr) {
  // Closes the reader on every way out, including the early return that leaves chunks unread.
  struct closer {
    schema::StreamReader<MessagePtr>& sr;
    ~closer() { sr.Close(); }
  } c{sr};
  for (;;) {
    auto [msg, err] = sr.Recv();
    // The end of the stream also arrives as an error, so it is tested before the general case.
    // Reaching it means no chunk had tool calls, so a plain text answer is read to its end before
    // the branch decides.
    if (Is(err, ErrEOF)) return std::string(compose::END);
    if (err) return err;
    if (msg && !msg->ToolCalls.empty()) return std::string(reactToolNode);
  }
}

}  // namespace

// One tool that fails to describe itself fails the whole list, and with it newReact.
Result<std::vector<schema::ToolInfo>> genToolInfos(const Context& ctx, const compose::ToolsNodeConfig& config) {
  std::vector<schema::ToolInfo> infos;
  infos.reserve(config.Tools.size());
  for (const auto& t : config.Tools) {
    auto info = t->Info(ctx);
    if (!info.ok()) return info.error();
    infos.push_back(std::move(info).value());
  }
  return infos;
}

Result<std::shared_ptr<reactGraph>> newReact(const Context& ctx, const reactConfig& config) {
  RegisterReactTypes();
  // The state generator below runs after newReact has returned, when config may be gone, so it
  // captures copies of the name and the budget.
  std::string agentName = config.agentName;
  int budget = config.maxIterations > 0 ? config.maxIterations : kDefaultMaxIterations;
  auto g = compose::NewGraph<Messages, MessagePtr>(
      {compose::WithGenLocalState<StatePtr>([agentName, budget](const Context&) {
        auto st = std::make_shared<State>();
        st->AgentName = agentName;
        st->RemainingIterations = budget;
        return st;
      })});

  // A null toolsConfig counts as an empty one: the model is bound to an empty tool list and the
  // tools node is still built.
  compose::ToolsNodeConfig toolsConfig = config.toolsConfig ? *config.toolsConfig : compose::ToolsNodeConfig{};
  auto infos = genToolInfos(ctx, toolsConfig);
  if (!infos.ok()) return infos.error();
  // The graph must use the model returned here, as that is the one that carries the tools.
  auto bound = config.model->WithTools(std::move(infos).value());
  if (!bound.ok()) return bound.error();
  auto toolsNode = compose::NewToolNode(ctx, toolsConfig);
  if (!toolsNode.ok()) return toolsNode.error();

  // Only the tools flagged true return directly; an entry set to false is
  // the same as no entry.
  std::set<std::string> returnDirectly;
  for (const auto& [name, flagged] : config.toolsReturnDirectly) {
    if (flagged) returnDirectly.insert(name);
  }
  g->AddChatModelNode(reactChatModelNode, *bound,
                      {compose::WithStatePreHandler<Messages, StatePtr>(modelPreHandler),
                       compose::WithNodeName(reactChatModelNode)});
  g->AddToolsNode(
      reactToolNode, *toolsNode,
      {compose::WithStatePreHandler<MessagePtr, StatePtr>(
           [returnDirectly](const Context&, MessagePtr input, StatePtr st) -> Result<MessagePtr> {
             // With a null input nothing is added, and the tools get the last message already in
             // State.
             if (input) st->Messages.push_back(input);
             if (st->Messages.empty()) return MessagePtr{};
             MessagePtr last = st->Messages.back();
             if (!returnDirectly.empty() && last) {
               // The loop does not stop at a match, so the last flagged call wins: with calls ca
               // and cb both flagged, cb is the ID that stays.
               for (const auto& tc : last->ToolCalls) {
                 if (returnDirectly.count(tc.Function.Name) > 0) {
                   st->ReturnDirectlyToolCallID = tc.ID;
                   st->HasReturnDirectly = true;
                 }
               }
             }
             return last;
           }),
       compose::WithNodeName(reactToolNode)});
  g->AddEdge(compose::START, reactChatModelNode);
  g->AddBranch(reactChatModelNode,
               compose::NewStreamGraphBranch<MessagePtr>(branchAfterModel,
                                                         {{std::string(compose::END), true}, {reactToolNode, true}}));

  // The converter node and the branch to it exist only when some tool is flagged; otherwise a
  // plain edge leads back to the model.
  if (!returnDirectly.empty()) {
    g->AddLambdaNode(
        reactConverterNode,
        compose::TransformableLambda<Messages, MessagePtr>(
            [](const Context& ctx, schema::StreamReader<Messages> sr) -> Result<schema::StreamReader<MessagePtr>> {
              // The ID is read once and captured by value, so the conversion itself needs neither
              // the context nor State.
              std::string id = getReturnDirectlyToolCallID(ctx).first;
              return schema::StreamReaderWithConvert(std::move(sr), [id](Messages msgs) -> Result<MessagePtr> {
                for (const auto& m : msgs) {
                  if (m && m->ToolCallID == id) return m;
                }
                // A list without the wanted result yields ErrNoValue rather than a null message.
                return schema::ErrNoValue;
              });
            }));
    g->AddEdge(reactConverterNode, compose::END);
    g->AddBranch(reactToolNode,
                 compose::NewStreamGraphBranch<Messages>(
                     [](const Context& ctx, schema::StreamReader<Messages> sr) -> Result<std::string> {
                       // The choice rests on State alone, so the results are closed unread.
                       sr.Close();
                       if (getReturnDirectlyToolCallID(ctx).second) return std::string(reactConverterNode);
                       return std::string(reactChatModelNode);
                     },
                     {{reactConverterNode, true}, {reactChatModelNode, true}}));
  } else {
    g->AddEdge(reactToolNode, reactChatModelNode);
  }
  return g;
}

Error SendToolGenAction(const Context& ctx, const std::string& toolName, std::shared_ptr<AgentAction> action) {
  return compose::ProcessState<StatePtr>(ctx, [&](const Context&, StatePtr st) -> Error {
    // A second action for the same tool name replaces the first.
    st->ToolGenActions[toolName] = action;
    return nullptr;
  });
}

std::shared_ptr<AgentAction> popToolGenAction(const Context& ctx, const std::string& toolName) {
  std::shared_ptr<AgentAction> action;
  Error err = compose::ProcessState<StatePtr>(ctx, [&](const Context&, StatePtr st) -> Error {
    // Finding and erasing happen within one state access, so an action is handed out once and a
    // repeated pop gives null.
    auto it = st->ToolGenActions.find(toolName);
    if (it != st->ToolGenActions.end()) {
      action = it->second;
      st->ToolGenActions.erase(it);
    }
    return nullptr;
  });
  // Called only from callbacks of tools inside the graph, which always see
  // the graph's state.
  if (err) throw Panic(std::string("impossible"));
  return action;
}

std::pair<std::string, bool> getReturnDirectlyToolCallID(const Context& ctx) {
  // If the state cannot be reached, the pair stays as it starts here: an empty ID and false.
  std::pair<std::string, bool> out;
  compose::ProcessState<StatePtr>(ctx, [&](const Context&, StatePtr st) -> Error {
    out = {st->ReturnDirectlyToolCallID, st->HasReturnDirectly};
    return nullptr;
  });
  return out;
}

void RegisterReactTypes() {
  static std::once_flag once;
  // The calls from newReact, from the initialiser below and from the header all meet here; the
  // flag keeps the name from being registered twice.
  std::call_once(once, [] { schema::RegisterName<State>("_ravo_adk_react_state"); });
}

namespace {
// The comma expression does the registering while namespace-scope objects are initialised; the
// value itself is not read.
[[maybe_unused]] const bool kRegistered = (RegisterReactTypes(), true);
}  // namespace

}  // namespace ravo::adk
