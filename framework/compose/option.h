// Call options of a compiled graph.
//
// Every call of a graph's `Runnable` takes a list of `Option` records. One
// record carries component options (chat-model options, tools-node options
// ...), callback handlers, a step limit and checkpoint settings, and is aimed
// at the whole graph (no paths) or at nodes named by paths of node keys, from
// the outer graph inwards:
//
//   g->Invoke(ctx, in, {compose::WithChatModelOption(model::WithTemperature(0.2f)),
//                       compose::WithCallbacks(h).DesignateNode({"ChatModel"}),
//                       compose::WithCheckPointID("1")});
//
// Each constructor returns a fresh record with only its own field set.
// `DesignateNode` / `DesignateNodeWithPath` return a copy with paths
// appended; the record they are called on is unchanged.
//
// Thread-safety: records are plain values; copies are independent (the
// `NodePath` references are shared and never changed after construction).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "ravo/framework/components/model/option.h"
#include "ravo/framework/compose/tools_node_option.h"
#include "ravo/framework/internal/callbacks/interface.h"
#include "ravo/platform/any.h"
#include "ravo/platform/context.h"
#include "ravo/platform/error.h"

namespace ravo::compose {

// A path of node keys, from the outer graph inwards.
struct NodePath {
  std::vector<std::string> path;

  const std::vector<std::string>& GetPath() const { return path; }
  // The keys joined as "[a b c]".
  std::string String() const;
};
std::string ToString(const NodePath& p);

NodePath NewNodePath(std::vector<std::string> keys);
template <typename... Keys>
  requires(sizeof...(Keys) > 0 && (std::is_convertible_v<Keys, std::string_view> && ...))
NodePath NewNodePath(Keys&&... keys) {
  return NodePath{std::vector<std::string>{std::string(std::forward<Keys>(keys))...}};
}

// Changes a restored graph state before the run goes on.
using StateModifier = std::function<Error(const Context& ctx, const NodePath& path, Any state)>;

struct Option {
  // Component options; each value must be of the option type of the node
  // that receives it.
  std::vector<Any> options;
  std::vector<internal::callbacks::HandlerPtr> handler;
  // The nodes it is aimed at; empty = the whole graph.
  std::vector<std::shared_ptr<NodePath>> paths;
  // 0 = not set.
  int maxRunSteps = 0;
  std::optional<std::string> checkPointID;
  std::optional<std::string> writeToCheckPointID;
  bool forceNewRun = false;
  std::optional<StateModifier> stateModifier;

  // A copy with one one-key path per key appended.
  Option DesignateNode(const std::vector<std::string>& keys) const;
  template <typename... Keys>
    requires(sizeof...(Keys) > 0 && (std::is_convertible_v<Keys, std::string_view> && ...))
  Option DesignateNode(Keys&&... keys)
  const { return DesignateNode(std::vector<std::string>{std::string(std::forward<Keys>(keys))...}); }
  // A copy with the given paths appended.
  Option DesignateNodeWithPath(const std::vector<NodePath>& paths) const;
  template <typename... Paths>
  Option DesignateNodeWithPath(const NodePath& first, const Paths&... rest) const {
    return DesignateNodeWithPath(std::vector<NodePath>{first, rest...});
  }
};

Option WithChatModelOption(std::vector<model::Option> opts);
template <typename... Opts>
Option WithChatModelOption(model::Option first, Opts... rest) {
  return WithChatModelOption(std::vector<model::Option>{std::move(first), std::move(rest)...});
}

Option WithToolsNodeOption(std::vector<ToolsNodeOption> opts);
template <typename... Opts>
Option WithToolsNodeOption(ToolsNodeOption first, Opts... rest) {
  return WithToolsNodeOption(std::vector<ToolsNodeOption>{std::move(first), std::move(rest)...});
}

// An option carrying only callback handlers.
Option WithCallbacks(std::vector<internal::callbacks::HandlerPtr> handlers);
template <typename... Hs>
Option WithCallbacks(internal::callbacks::HandlerPtr first, Hs... rest) {
  return WithCallbacks(std::vector<internal::callbacks::HandlerPtr>{std::move(first), std::move(rest)...});
}

// An option carrying only a step limit (Pregel mode).
Option WithRuntimeMaxSteps(int maxSteps);
Option WithCheckPointID(std::string checkPointID);
Option WithWriteToCheckPointID(std::string checkPointID);
Option WithForceNewRun();
Option WithStateModifier(StateModifier sm);

}  // namespace ravo::compose
