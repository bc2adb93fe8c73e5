// What a graph node knows about itself besides its runnable: the kind of
// component it runs (for callbacks) and its settings from graph building.
// Graph construction fills and extends these records; the runnable layer
// only carries them and reads the node name for its error texts.
#pragma once

#include <memory>
#include <string>

#include "ravo/framework/components/component.h"

namespace ravo::compose {

struct composableRunnable;
struct graphCompileOptions;

struct executorMeta {
  // The kind of component the node runs ("Lambda", "ChatModel", ...).
  components::Component component;
  // Whether the component reports its own callbacks (then the node does not
  // wrap it).
  bool isComponentCallbackEnabled = false;
  // The implementation's type name, for run information.
  std::string componentImplType;
};

struct nodeInfo {
  // The node's display name.
  std::string name;
  // The map keys the node reads its input from and writes its output to.
  std::string inputKey;
  std::string outputKey;
  // The state handlers run before and after the node (absent when none).
  std::shared_ptr<const composableRunnable> preProcessor, postProcessor;
  // The compile options of a node that is a graph.
  std::shared_ptr<graphCompileOptions> compileOption;
};

}  // namespace ravo::compose
