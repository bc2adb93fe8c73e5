// One option of a tools-node call. The record it changes, `ToolsNodeOptions`,
// is defined with the tools node (tool_node.h); this header stays light so
// that the graph call options can carry tools-node options without pulling in
// the tools node.
#pragma once

#include <functional>

namespace ravo::compose {

struct ToolsNodeOptions;

struct ToolsNodeOption {
  std::function<void(ToolsNodeOptions&)> apply;
};

}  // namespace ravo::compose
