// The run loop of a compiled graph (internal to the graph engine).
//
// `compile` fills one immutable `runner` per graph; every run builds its own
// channels, task manager and routing tables from it, so a runner may serve
// any number of runs at once.
//
// Nodes are numbered once at compile time: 0..n-1 for the graph's nodes, n
// for END and n+1 for START; the step loop works on these numbers and looks
// keys up only for texts, options and contexts.
//
// A run proceeds in steps: the ready nodes get a task each, the tasks run
// (the first on the caller's thread when nothing else is in flight, the
// others on their own concurrent tasks), their outputs go along data edges
// and branches into per-node channels, and each channel says by the graph's
// mode whether its node is ready and merges what it received into the node's
// input. The run ends when END becomes ready.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ravo/framework/compose/graph.h"
#include "ravo/framework/internal/callbacks/interface.h"

namespace ravo::compose::graph_internal {

struct chanCall {
  composableRunnablePtr action;
  std::vector<std::string> writeTo;
  std::vector<GraphBranchPtr> writeToBranches;
  std::vector<std::string> controls;
  composableRunnablePtr preProcessor, postProcessor;
  // The node is a nested graph (gets its sub-checkpoint on restore).
  bool isGraph = false;
};

// One branch of a node with its end keys as node numbers.
struct branchPlan {
  GraphBranchPtr branch;
  std::vector<int> ends;
  std::vector<handlerPair> preHandlers;
};

// Everything the loop needs about one node (or END), by number.
struct nodePlan {
  std::string key;
  const chanCall* call = nullptr;  // null for END
  internal::callbacks::RunInfoPtr runInfo;
  std::vector<int> dataPreds, controlPreds;
  std::vector<int> writeTo, controls, successors;
  std::vector<branchPlan> branches;
  // Edge converters by position in dataPreds (null: none).
  std::vector<const std::vector<handlerPair>*> edgeHandlers;
  const std::vector<handlerPair>* preNodeHandlers = nullptr;
  FanInMergeConfig mergeConfig;
  std::function<Any()> zeroValue;
  std::function<streamReader()> emptyStream;
  // The zero input as a one-chunk stream: the input of a node run again on a
  // stream-mode resume, which has no stored input.
  std::function<streamReader()> zeroStream;
  bool hasOptionType = false;
  bool isGraph = false;
  bool interruptBefore = false, interruptAfter = false;
};

// The options of one run, read where they are: a typed list, or the boxed
// list of a generic call whose elements were all checked to hold an Option.
// Neither is copied; the list must outlive the run.
class optionList {
 public:
  // Implicit, so that typed lists are passed as they are.
  optionList(const std::vector<Option>& typed) : typed_(&typed), n_(typed.size()) {}
  // REQUIRES: every element holds an Option.
  static optionList boxed(const std::vector<Any>& opts) { return optionList(&opts); }

  size_t size() const { return n_; }
  bool empty() const { return n_ == 0; }
  const Option& operator[](size_t i) const { return typed_ ? (*typed_)[i] : *(*boxed_)[i].As<Option>(); }

  class iterator {
   public:
    iterator(const optionList* l, size_t i) : l_(l), i_(i) {}
    const Option& operator*() const { return (*l_)[i_]; }
    iterator& operator++() {
      ++i_;
      return *this;
    }
    bool operator!=(const iterator& o) const { return i_ != o.i_; }

   private:
    const optionList* l_;
    size_t i_;
  };
  iterator begin() const { return iterator(this, 0); }
  iterator end() const { return iterator(this, n_); }

 private:
  explicit optionList(const std::vector<Any>* boxed) : boxed_(boxed), n_(boxed->size()) {}

  const std::vector<Option>* typed_ = nullptr;
  const std::vector<Any>* boxed_ = nullptr;
  size_t n_ = 0;
};

struct runner {
  std::map<std::string, chanCall> chanSubscribeTo;
  std::map<std::string, std::vector<std::string>> successors, dataPredecessors, controlPredecessors;
  chanCall inputChannels;
  bool dagChannels = false;
  bool eager = false;
  bool dag = false;
  // Prepares the call context of a run (installs the graph state); may be
  // absent.
  std::function<Context(const Context&)> runCtx;
  graphCompileOptions options;
  const Type* inputType = nullptr;
  const Type* outputType = nullptr;
  genericHelperPtr genericHelper;
  std::map<std::string, std::map<std::string, std::vector<handlerPair>>> handlerOnEdges;
  std::map<std::string, std::vector<handlerPair>> handlerPreNode;
  std::map<std::string, std::vector<std::vector<handlerPair>>> handlerPreBranch;
  std::vector<std::string> interruptBeforeNodes, interruptAfterNodes;
  std::map<std::string, FanInMergeConfig> mergeConfigs;
  // Checkpoints: the store (may be absent) and the serializer (never null).
  std::shared_ptr<core::CheckPointStore> checkPointStore;
  SerializerPtr serializer;

  // Built by `plan()` from the tables above.
  std::vector<nodePlan> nodes;  // n nodes, then END
  std::map<std::string, int> index;
  int endIdx = 0, startIdx = 0;
  std::vector<int> startWriteTo, startControls;
  std::vector<branchPlan> startBranches;

  // Numbers the nodes and builds the per-node plans; call once after the
  // tables are filled.
  void plan();

  // The key of node number i (START included).
  const std::string& keyOf(int i) const { return i == startIdx ? START : nodes[static_cast<size_t>(i)].key; }

  Result<Any> invoke(const Context& ctx, const Any& input, const optionList& opts) const;
  Result<streamReader> transform(const Context& ctx, streamReader input, const optionList& opts) const;

  // The loop shared by both modes; `input` holds a streamReader in stream
  // mode.
  Result<Any> run(const Context& ctx, bool isStream, Any input, const optionList& opts) const;
};

// Interrupts pass unchanged; an internalError from a nested graph gets `key`
// put in front of its path; anything else becomes a "NodeRunError" at [key].
Error wrapGraphNodeError(const std::string& key, const Error& err);

// A "GraphRunError" with no path.
Error newGraphRunError(const Error& cause);

struct mergeOptions {
  bool streamMergeWithSourceEOF = false;
  std::vector<std::string> names;
};
// The fan-in merge of two or more values (maps, or streams holding
// streamReaders).
Result<Any> mergeValues(std::vector<Any> vs, const mergeOptions* opts);

// Splits the call options per node: node key -> the values its task gets.
Result<std::map<std::string, std::vector<Any>>> extractOption(const std::map<std::string, chanCall>& nodes,
                                                              const std::vector<Option>& opts);

}  // namespace ravo::compose::graph_internal
