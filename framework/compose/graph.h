// Typed graphs of components: building, checking and compiling.
//
// A `Graph<I, O>` wires components (chat models, tools nodes, lambdas, other
// graphs, passthroughs, templates and document components) into a directed
// graph that runs from the virtual entry `START` to the virtual exit `END`:
//
//   auto g = NewGraph<std::vector<schema::MessagePtr>, schema::MessagePtr>();
//   g->AddChatModelNode("ChatModel", model);
//   g->AddEdge(START, "ChatModel");
//   g->AddEdge("ChatModel", END);
//   Result<RunnablePtr<...>> r = g->Compile(ctx, {WithGraphName("react")});
//
// Building. Every add operation checks its arguments and the static types of
// the two ends of each edge (`AddEdge`, `AddBranch`); a passthrough node takes
// the type of the first typed neighbour it touches. A value whose type only
// may fit (an interface output feeding a concrete input) is checked on every
// value at run time instead. The first failing add operation's error is
// sticky: every later add operation and `Compile` return it, so a builder may
// look at `Compile`'s error alone.
//
// Compiling freezes the graph (`ErrGraphCompiled` afterwards), picks the run
// mode and returns a `Runnable<I, O>`:
//   - Pregel (the default): a node runs in the step after any predecessor
//     wrote to it; cycles are allowed, bounded by the step limit (number of
//     nodes + 10 unless set).
//   - DAG (`WithNodeTriggerMode(AllPredecessor)`): a node runs once all its
//     predecessors are done or skipped; loops are rejected, no step limit.
// DAG runs are eager (the next step is computed after each completion);
// Pregel runs go in supersteps. `WithEagerExecutionDisabled` turns eagerness
// off.
//
// A compiled graph is immutable and may run many times, also at once; each
// run has its own channels and tasks. A graph added as a node of another is
// compiled with the outer one, with the options given to that node
// (`WithGraphCompileOptions`).
//
// Thread-safety: build and compile on one thread; the compiled runnable is
// thread-safe.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "ravo/framework/components/component.h"
#include "ravo/framework/components/model/interface.h"
#include "ravo/framework/components/prompt/interface.h"
#include "ravo/framework/compose/document_components.h"
#include "ravo/framework/compose/field_mapping.h"
#include "ravo/framework/compose/generic_helper.h"
#include "ravo/framework/compose/node_meta.h"
#include "ravo/framework/compose/option.h"
#include "ravo/framework/compose/runnable.h"
#include "ravo/framework/compose/stream_reader.h"
#include "ravo/framework/compose/tool_node.h"
#include "ravo/framework/internal/core/checkpoint_store.h"
#include "ravo/framework/schema/message.h"
#include "ravo/framework/schema/stream.h"
#include "ravo/platform/any.h"
#include "ravo/platform/context.h"
#include "ravo/platform/error.h"

namespace ravo::compose {

// Registers the function that joins streamed chunks of T into one value,
// replacing an earlier one. The graph joins a stream with it wherever a node
// that takes one value is fed a stream (and when a stream is stored in a
// checkpoint); register before the first run.
using internal::RegisterStreamChunkConcatFunc;

// The virtual entry and exit nodes.
inline const std::string START = "start";
inline const std::string END = "end";

// "graph has been compiled, cannot be modified"
extern const Error ErrGraphCompiled;
// "DAG is invalid, has loop"
extern const Error DAGInvalidLoopErr;
// "exceeds max steps"
extern const Error ErrExceedMaxSteps;

// ---- branches ----

// Chooses the nodes that run after a node, from its output. Build one with
// NewStreamGraphBranch / NewStreamGraphMultiBranch.
struct GraphBranch {
  std::function<Result<std::vector<std::string>>(const Context&, const Any&)> invoke;
  std::function<Result<std::vector<std::string>>(const Context&, streamReader)> collect;
  const Type* inputType = nullptr;
  genericHelperPtr genericHelper;
  // The keys the branch may choose (mapped to true).
  std::map<std::string, bool> endNodes;
  // Position among the branches of the same start node; set when added.
  int idx = 0;
  // The branch only decides who runs; it carries no value.
  bool noDataFlow = false;

  const std::map<std::string, bool>& GetEndNode() const { return endNodes; }
};
using GraphBranchPtr = std::shared_ptr<GraphBranch>;

template <typename T>
using StreamGraphBranchCondition = std::function<Result<std::string>(const Context&, schema::StreamReader<T>)>;
template <typename T>
using StreamGraphMultiBranchCondition =
    std::function<Result<std::map<std::string, bool>>(const Context&, schema::StreamReader<T>)>;

// Every key of the condition's map (whatever its value) is chosen; one outside
// `endNodes` fails with "branch invocation returns unintended end node: %s".
template <typename T>
GraphBranchPtr NewStreamGraphMultiBranch(StreamGraphMultiBranchCondition<T> condition,
                                         std::map<std::string, bool> endNodes);
// A multi-branch choosing exactly the key the condition returns.
template <typename T>
GraphBranchPtr NewStreamGraphBranch(StreamGraphBranchCondition<T> condition, std::map<std::string, bool> endNodes);

// Branches whose condition takes the node's output as one value, for
// decisions that need the whole output anyway: a streamed output is joined
// first (as a Collect of the stream would), a whole one is passed as it is.
// The chosen keys are checked as for the stream forms.
//
//   g->AddBranch("classify", NewGraphBranch<std::string>(
//       [](const Context&, const std::string& label) -> Result<std::string> {
//         return label == "urgent" ? "page" : "queue";
//       }, {{"page", true}, {"queue", true}}));
template <typename T>
using GraphBranchCondition = std::function<Result<std::string>(const Context&, const T&)>;
template <typename T>
using GraphMultiBranchCondition = std::function<Result<std::map<std::string, bool>>(const Context&, const T&)>;

template <typename T>
GraphBranchPtr NewGraphMultiBranch(GraphMultiBranchCondition<T> condition, std::map<std::string, bool> endNodes);
template <typename T>
GraphBranchPtr NewGraphBranch(GraphBranchCondition<T> condition, std::map<std::string, bool> endNodes);

// ---- compile options ----

using NodeTriggerMode = std::string;
// Pregel mode (the default).
inline const NodeTriggerMode AnyPredecessor = "any_predecessor";
// DAG mode.
inline const NodeTriggerMode AllPredecessor = "all_predecessor";

struct FanInMergeConfig {
  // Streams merged into a node report the end of each predecessor's stream
  // as a SourceEOF element naming it.
  bool StreamMergeWithSourceEOF = false;
};

// How checkpoints are turned into bytes and back.
class Serializer {
 public:
  virtual ~Serializer() = default;
  virtual Result<std::string> Marshal(const Any& v) const = 0;
  virtual Error Unmarshal(std::string_view data, ValueRef dst) const = 0;
};
using SerializerPtr = std::shared_ptr<const Serializer>;

struct GraphInfo;
class GraphCompileCallback {
 public:
  virtual ~GraphCompileCallback() = default;
  virtual void OnFinish(const Context& ctx, const GraphInfo* info) = 0;
};
using GraphCompileCallbackPtr = std::shared_ptr<GraphCompileCallback>;

struct graphCompileOptions;
using GraphCompileOption = std::function<void(graphCompileOptions&)>;

struct graphCompileOptions {
  int maxRunSteps = 0;
  std::string graphName;
  NodeTriggerMode nodeTriggerMode;
  std::vector<GraphCompileCallbackPtr> callbacks;
  std::vector<GraphCompileOption> origOpts;
  std::shared_ptr<core::CheckPointStore> checkPointStore;
  SerializerPtr serializer;
  std::vector<std::string> interruptBeforeNodes, interruptAfterNodes;
  bool eagerDisabled = false;
  std::map<std::string, FanInMergeConfig> mergeConfigs;
  // Set by a successful compile: the compiled graph's calls with typed
  // options.
  typedOptionCalls typed;
};

GraphCompileOption WithGraphName(std::string name);
// Pregel mode only; 0 keeps the default.
GraphCompileOption WithMaxRunSteps(int maxSteps);
GraphCompileOption WithCheckPointStore(std::shared_ptr<core::CheckPointStore> store);
GraphCompileOption WithSerializer(SerializerPtr serializer);
// Appends.
GraphCompileOption WithGraphCompileCallbacks(std::vector<GraphCompileCallbackPtr> cbs);
GraphCompileOption WithNodeTriggerMode(NodeTriggerMode mode);
GraphCompileOption WithInterruptBeforeNodes(std::vector<std::string> nodes);
GraphCompileOption WithInterruptAfterNodes(std::vector<std::string> nodes);
GraphCompileOption WithEagerExecutionDisabled();
// Merge settings per node key (replaces earlier ones).
GraphCompileOption WithFanInMergeConfig(std::map<std::string, FanInMergeConfig> configs);

// Compile callbacks put in front of every compile's own; set once at start-up.
void InitGraphCompileCallbacks(std::vector<GraphCompileCallbackPtr> cbs);

// ---- node options ----

struct nodeOptions {
  std::string nodeName, nodeKey, inputKey, outputKey;
  std::vector<GraphCompileOption> graphCompileOption;
};
struct processorOpts {
  composableRunnablePtr statePreHandler;
  const Type* preStateType = nullptr;
  composableRunnablePtr statePostHandler;
  const Type* postStateType = nullptr;
};
struct graphAddNodeOpts {
  std::shared_ptr<::ravo::compose::nodeOptions> nodeOptions;
  std::shared_ptr<processorOpts> processor;
  bool needState = false;
};
using GraphAddNodeOpt = std::function<void(graphAddNodeOpts&)>;

// The node's display name (for callbacks).
GraphAddNodeOpt WithNodeName(std::string name);
// Only for chains (no builder here); any other graph rejects it.
GraphAddNodeOpt WithNodeKey(std::string key);
// The node reads its input from this key of a map of values.
GraphAddNodeOpt WithInputKey(std::string key);
// The node puts its output under this key of a new map.
GraphAddNodeOpt WithOutputKey(std::string key);
// The compile options of a node that is a graph.
GraphAddNodeOpt WithGraphCompileOptions(std::vector<GraphCompileOption> opts);

// ---- graph options ----

struct newGraphOptions {
  // Makes the state of a run (see graph_state.h); absent: no state.
  std::function<Any(const Context&)> withState;
  const Type* stateType = nullptr;
};
using NewGraphOption = std::function<void(newGraphOptions&)>;

// ---- compile results ----

struct GraphNodeInfo {
  components::Component Component;
  // The component as given (a Lambda for lambda nodes); empty for
  // passthroughs.
  std::shared_ptr<void> Instance;
  std::vector<GraphAddNodeOpt> GraphAddNodeOpts;
  const Type* InputType = nullptr;
  const Type* OutputType = nullptr;
  std::string Name, InputKey, OutputKey;
  std::shared_ptr<::ravo::compose::GraphInfo> GraphInfo;
  std::vector<FieldMappingPtr> Mappings;
};

struct GraphInfo {
  std::vector<GraphCompileOption> CompileOptions;
  std::map<std::string, GraphNodeInfo> Nodes;
  std::map<std::string, std::vector<std::string>> Edges;
  std::map<std::string, std::vector<std::string>> DataEdges;
  std::map<std::string, std::vector<GraphBranch>> Branches;
  const Type* InputType = nullptr;
  const Type* OutputType = nullptr;
  std::string Name;
  std::vector<NewGraphOption> NewGraphOptions;
  std::function<Any(const Context&)> GenStateFn;
};

// ---- the graph ----

// What AddGraphNode takes: a graph that can be compiled as a node.
class AnyGraph {
 public:
  virtual ~AnyGraph() = default;
  virtual Result<composableRunnablePtr> compile(const Context& ctx, graphCompileOptions* opts) = 0;
  virtual components::Component component() const = 0;
  virtual genericHelperPtr getGenericHelper() const = 0;
  virtual const Type* inputType() const = 0;
  virtual const Type* outputType() const = 0;
};
using AnyGraphPtr = std::shared_ptr<AnyGraph>;

namespace graph_internal {
struct graphNode;
struct pendingEdge;
}  // namespace graph_internal

// The untyped core of Graph<I, O>.
class graph : public AnyGraph {
 public:
  ~graph() override;

  Error AddChatModelNode(const std::string& key, std::shared_ptr<model::BaseChatModel> node,
                         std::vector<GraphAddNodeOpt> opts = {});
  Error AddToolsNode(const std::string& key, std::shared_ptr<ToolsNode> node, std::vector<GraphAddNodeOpt> opts = {});
  Error AddLambdaNode(const std::string& key, const Lambda& node, std::vector<GraphAddNodeOpt> opts = {});
  Error AddGraphNode(const std::string& key, AnyGraphPtr node, std::vector<GraphAddNodeOpt> opts = {});
  Error AddPassthroughNode(const std::string& key, std::vector<GraphAddNodeOpt> opts = {});
  Error AddChatTemplateNode(const std::string& key, std::shared_ptr<prompt::ChatTemplate> node,
                            std::vector<GraphAddNodeOpt> opts = {});
  Error AddEmbeddingNode(const std::string& key, std::shared_ptr<Embedder> node,
                         std::vector<GraphAddNodeOpt> opts = {});
  Error AddRetrieverNode(const std::string& key, std::shared_ptr<Retriever> node,
                         std::vector<GraphAddNodeOpt> opts = {});
  Error AddLoaderNode(const std::string& key, std::shared_ptr<Loader> node, std::vector<GraphAddNodeOpt> opts = {});
  Error AddIndexerNode(const std::string& key, std::shared_ptr<Indexer> node, std::vector<GraphAddNodeOpt> opts = {});
  Error AddDocumentTransformerNode(const std::string& key, std::shared_ptr<DocumentTransformer> node,
                                   std::vector<GraphAddNodeOpt> opts = {});

  Error AddBranch(const std::string& startNode, GraphBranchPtr branch);

  // The common edge operation: a control edge unless noControl, a data edge
  // (carrying `mappings`) unless noData.
  Error addEdgeWithMappings(const std::string& startNode, const std::string& endNode, bool noControl, bool noData,
                            std::vector<FieldMappingPtr> mappings);
  // The common branch operation; with skipData the branch only controls.
  Error addBranch(const std::string& startNode, GraphBranchPtr branch, bool skipData);

  // The graph's implementation name: empty.
  std::string GetType() const { return ""; }

  Result<composableRunnablePtr> compile(const Context& ctx, graphCompileOptions* opts) override;
  components::Component component() const override { return cmp_; }
  genericHelperPtr getGenericHelper() const override { return genericHelper_; }
  const Type* inputType() const override { return expectedInputType_; }
  const Type* outputType() const override { return expectedOutputType_; }

 protected:
  graph(const Type* in, const Type* out, genericHelperPtr helper, components::Component cmp,
        std::vector<NewGraphOption> opts);

  // The top-level compile shared by every typed graph: global callbacks,
  // option application, compile, and the graph's own run information.
  // `typed`, when given, receives the compiled graph's calls with typed
  // options.
  Result<composableRunnablePtr> compileAnyGraph(const Context& ctx, const std::vector<GraphCompileOption>& opts,
                                                std::string* graphName, typedOptionCalls* typed = nullptr);

 private:
  Error addNode(const std::string& key, std::shared_ptr<graph_internal::graphNode> node);
  Error record(Error err);
  Error updateToValidateMap();
  const Type* nodeInputType(const std::string& key) const;
  const Type* nodeOutputType(const std::string& key) const;
  // The type adapter of a node; START's has the graph's input side on both
  // sides (it passes the graph's input on), END's the output side.
  const genericHelperPtr& nodeHelper(const std::string& key) const;
  std::shared_ptr<GraphInfo> toGraphInfo(const graphCompileOptions& opts,
                                         const std::map<std::string, std::shared_ptr<GraphInfo>>& subs) const;

  std::map<std::string, std::shared_ptr<graph_internal::graphNode>> nodes_;
  std::map<std::string, std::vector<std::string>> controlEdges_;
  std::map<std::string, std::vector<std::string>> dataEdges_;
  std::map<std::string, std::vector<GraphBranchPtr>> branches_;
  std::vector<std::string> startNodes_, endNodes_;
  std::map<std::string, std::vector<graph_internal::pendingEdge>> toValidateMap_;
  std::vector<NewGraphOption> newOpts_;
  const Type* stateType_ = nullptr;
  std::function<Any(const Context&)> stateGenerator_;
  const Type* expectedInputType_;
  const Type* expectedOutputType_;
  genericHelperPtr genericHelper_;
  genericHelperPtr startHelper_, endHelper_;
  std::map<std::string, std::vector<FieldMappingPtr>> fieldMappingRecords_;
  Error buildError_;
  components::Component cmp_;
  bool compiled_ = false;
  std::map<std::string, std::map<std::string, std::vector<handlerPair>>> handlerOnEdges_;
  std::map<std::string, std::vector<handlerPair>> handlerPreNode_;
  std::map<std::string, std::vector<std::vector<handlerPair>>> handlerPreBranch_;
};

template <typename I, typename O>
class Graph : public graph {
 public:
  explicit Graph(std::vector<NewGraphOption> opts = {})
      : graph(TypeOf<I>(), TypeOf<O>(), newGenericHelper<I, O>(), components::Component{"Graph"}, std::move(opts)) {}

  Error AddEdge(const std::string& startNode, const std::string& endNode) {
    return addEdgeWithMappings(startNode, endNode, false, false, {});
  }

  Result<RunnablePtr<I, O>> Compile(const Context& ctx, std::vector<GraphCompileOption> opts = {});
};

// A new graph; WithGenLocalState (graph_state.h) gives it a local state.
template <typename I, typename O>
std::shared_ptr<Graph<I, O>> NewGraph(std::vector<NewGraphOption> opts = {}) {
  return std::make_shared<Graph<I, O>>(std::move(opts));
}

// ---- run errors ----

// A run failure: "[NodeRunError] cause" with the node path (outermost first)
// on a line of its own, or "[GraphRunError] cause" for the run itself.
class internalError : public ErrorRecord {
 public:
  internalError(std::string typ, std::vector<std::string> path, Error cause)
      : typ(std::move(typ)), nodePath{std::move(path)}, origError(std::move(cause)) {}
  std::string Message() const override;
  Error Cause() const override { return origError; }

  std::string typ;
  NodePath nodePath;
  Error origError;
};

// ---- stopping a run from outside ----

// `cancel(timeout)` makes the graph runs under the context stop once their
// running tasks finish; with a timeout, at the latest that long after the
// call, dropping the tasks still running then. A stopped run returns an
// interrupt.
using GraphCancelFunc = std::function<void(std::optional<std::chrono::milliseconds> timeout)>;
std::pair<Context, GraphCancelFunc> WithGraphCancel(const Context& ctx);

// ---- implementation ----

namespace graph_internal {

Error unintendedEndNode(const std::string& key);
// The graph's compiled runnable typed as I -> O, with the graph-level
// callbacks and address prepared on every call.
contextPreparer graphContextPreparer(composableRunnablePtr cr, std::string graphName);

}  // namespace graph_internal

namespace graph_internal {

// The keys a branch condition chose, each checked against `ends`.
Result<std::vector<std::string>> chosenKeys(const std::map<std::string, bool>& chosen,
                                            const std::map<std::string, bool>& ends);

// A branch over the runnable form of its condition.
template <typename T>
GraphBranchPtr branchOf(runnablePackerPtr<T, std::vector<std::string>, unreachableOption> packer,
                        std::map<std::string, bool> endNodes) {
  using Keys = std::vector<std::string>;
  auto b = std::make_shared<GraphBranch>();
  b->invoke = [packer](const Context& ctx, const Any& v) -> Result<Keys> {
    return runnable_internal::withTyped<T>(v, [&](const T& in) { return packer->i(ctx, in, {}); });
  };
  b->collect = [packer](const Context& ctx, streamReader sr) -> Result<Keys> {
    auto [typed, ok] = unpackStreamReader<T>(sr);
    if (!ok) {
      const Type* got = sr.getType();
      sr.close();
      runnable_internal::panicInputType(TypeOf<T>(), got);
    }
    return packer->c(ctx, std::move(typed), {});
  };
  b->inputType = TypeOf<T>();
  b->genericHelper = newGenericHelper<T, T>();
  b->endNodes = std::move(endNodes);
  return b;
}

}  // namespace graph_internal

template <typename T>
GraphBranchPtr NewStreamGraphMultiBranch(StreamGraphMultiBranchCondition<T> condition,
                                         std::map<std::string, bool> endNodes) {
  using Keys = std::vector<std::string>;
  auto ends = std::make_shared<const std::map<std::string, bool>>(endNodes);
  collectFn<T, Keys, unreachableOption> c = [condition = std::move(condition), ends](
                                                const Context& ctx, schema::StreamReader<T> in,
                                                const std::vector<unreachableOption>&) -> Result<Keys> {
    Result<std::map<std::string, bool>> r = condition(ctx, std::move(in));
    if (!r.ok()) return r.error();
    return graph_internal::chosenKeys(r.value(), *ends);
  };
  return graph_internal::branchOf<T>(
      newRunnablePacker<T, Keys, unreachableOption>(nullptr, nullptr, std::move(c), nullptr, false),
      std::move(endNodes));
}

template <typename T>
GraphBranchPtr NewGraphMultiBranch(GraphMultiBranchCondition<T> condition, std::map<std::string, bool> endNodes) {
  using Keys = std::vector<std::string>;
  auto ends = std::make_shared<const std::map<std::string, bool>>(endNodes);
  invokeFn<T, Keys, unreachableOption> i = [condition = std::move(condition), ends](
                                               const Context& ctx, const T& in,
                                               const std::vector<unreachableOption>&) -> Result<Keys> {
    Result<std::map<std::string, bool>> r = condition(ctx, in);
    if (!r.ok()) return r.error();
    return graph_internal::chosenKeys(r.value(), *ends);
  };
  return graph_internal::branchOf<T>(
      newRunnablePacker<T, Keys, unreachableOption>(std::move(i), nullptr, nullptr, nullptr, false),
      std::move(endNodes));
}

template <typename T>
GraphBranchPtr NewGraphBranch(GraphBranchCondition<T> condition, std::map<std::string, bool> endNodes) {
  return NewGraphMultiBranch<T>(
      [condition = std::move(condition)](const Context& ctx, const T& in) -> Result<std::map<std::string, bool>> {
        Result<std::string> r = condition(ctx, in);
        if (!r.ok()) return r.error();
        return std::map<std::string, bool>{{r.value(), true}};
      },
      std::move(endNodes));
}

template <typename T>
GraphBranchPtr NewStreamGraphBranch(StreamGraphBranchCondition<T> condition, std::map<std::string, bool> endNodes) {
  return NewStreamGraphMultiBranch<T>(
      [condition = std::move(condition)](const Context& ctx,
                                         schema::StreamReader<T> in) -> Result<std::map<std::string, bool>> {
        Result<std::string> r = condition(ctx, std::move(in));
        if (!r.ok()) return r.error();
        return std::map<std::string, bool>{{r.value(), true}};
      },
      std::move(endNodes));
}

template <typename I, typename O>
Result<RunnablePtr<I, O>> Graph<I, O>::Compile(const Context& ctx, std::vector<GraphCompileOption> opts) {
  std::string name;
  typedOptionCalls typed;
  Result<composableRunnablePtr> cr = compileAnyGraph(ctx, opts, &name, &typed);
  if (!cr.ok()) return cr.error();
  composableRunnablePtr r = std::move(cr).value();
  return toGenericRunnable<I, O>(r, graph_internal::graphContextPreparer(r, std::move(name)), std::move(typed));
}

}  // namespace ravo::compose
