/*
 * Builds call options as plain values. Each `With...` function starts from a default `Option` and
 * fills one field, while the designate methods copy an existing record and append paths to the
 * copy, so a base option can be aimed at different nodes without the calls affecting each other.
 */
#include "ravo/framework/compose/option.h"

namespace ravo::compose {

std::string NodePath::String() const {
  std::string out = "[";
  for (size_t i = 0; i < path.size(); ++i) {
    // The separator goes before every key but the first, so no keys give "[]". Keys are not
    // escaped: {"a b"} and {"a", "b"} both print as "[a b]".
    if (i > 0) out += ' ';
    out += path[i];
  }
  out += ']';
  return out;
}

std::string ToString(const NodePath& p) { return p.String(); }

NodePath NewNodePath(std::vector<std::string> keys) { return NodePath{std::move(keys)}; }

Option Option::DesignateNode(const std::vector<std::string>& keys) const {
  Option o = *this;
  o.paths.reserve(o.paths.size() + keys.size());
  // Each key becomes its own path: {"x", "y"} aims at nodes x and y, not at y inside x.
  for (const std::string& k : keys) o.paths.push_back(std::make_shared<NodePath>(NodePath{{k}}));
  return o;
}

Option Option::DesignateNodeWithPath(const std::vector<NodePath>& paths) const {
  Option o = *this;
  o.paths.reserve(o.paths.size() + paths.size());
  for (const NodePath& p : paths) o.paths.push_back(std::make_shared<NodePath>(p));
  return o;
}

Option WithChatModelOption(std::vector<model::Option> opts) {
  Option o;
  o.options.reserve(opts.size());
  for (model::Option& m : opts) o.options.emplace_back(std::move(m));
  return o;
}

Option WithToolsNodeOption(std::vector<ToolsNodeOption> opts) {
  Option o;
  o.options.reserve(opts.size());
  for (ToolsNodeOption& t : opts) o.options.emplace_back(std::move(t));
  return o;
}

Option WithCallbacks(std::vector<internal::callbacks::HandlerPtr> handlers) {
  Option o;
  o.handler = std::move(handlers);
  return o;
}

Option WithRuntimeMaxSteps(int maxSteps) {
  Option o;
  o.maxRunSteps = maxSteps;
  return o;
}

Option WithCheckPointID(std::string checkPointID) {
  Option o;
  o.checkPointID = std::move(checkPointID);
  return o;
}

Option WithWriteToCheckPointID(std::string checkPointID) {
  Option o;
  o.writeToCheckPointID = std::move(checkPointID);
  return o;
}

Option WithForceNewRun() {
  Option o;
  o.forceNewRun = true;
  return o;
}

Option WithStateModifier(StateModifier sm) {
  Option o;
  o.stateModifier = std::move(sm);
  return o;
}

}  // namespace ravo::compose
