/*
 * Builds a graph of typed nodes, joined by edges and branches, and compiles it into a runnable.
 * The add methods wrap a component, nested graph or passthrough as a node, check types at once
 * where both sides are known, and leave the rest in a pending list until a neighbour supplies a
 * type. The first recorded build error sticks and blocks later additions and compiling. Compiling
 * turns the collected tables into a runner, compiles nested graphs on the way, rejects loops in
 * DAG mode and then closes the graph to changes. The callables it returns share ownership of the
 * runner, so they do not depend on the graph object.
 */
#include "ravo/framework/compose/graph.h"

#include <cxxabi.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <typeinfo>

#include "ravo/framework/compose/checkpoint.h"
#include "ravo/framework/compose/graph_run.h"
#include "ravo/framework/compose/graph_state.h"
#include "ravo/framework/internal/callbacks/manager.h"
#include "ravo/framework/internal/core/resume.h"
#include "ravo/platform/format.h"

namespace ravo::compose {

// The add methods return this without recording it, so a refused late change does not set
// buildError_ and the graph can still be compiled again.
const Error ErrGraphCompiled = Error::New("graph has been compiled, cannot be modified");
// validateDAG wraps this with the text of the loops it found.
const Error DAGInvalidLoopErr = Error::New("DAG is invalid, has loop");
const Error ErrExceedMaxSteps = Error::New("exceeds max steps");

// With a path of a and b, the text ends in a second block reading "node path: [a, b]". An empty
// path leaves just the first line, and a null origError leaves nothing after the bracketed type.
std::string internalError::Message() const {
  std::string out = "[" + typ + "] " + (origError ? origError.message() : std::string());
  if (!nodePath.path.empty()) {
    out += "\n------------------------\nnode path: [";
    for (size_t i = 0; i < nodePath.path.size(); ++i) {
      if (i > 0) out += ", ";
      out += nodePath.path[i];
    }
    out += "]";
  }
  return out;
}

// ---- options ----

GraphCompileOption WithGraphName(std::string name) {
  // The captured value is copied out rather than moved, because one option object may be applied
  // to several option structs. The same holds for the setters below. They assign, so the last one
  // applied wins.
  return [name = std::move(name)](graphCompileOptions& o) { o.graphName = name; };
}
// Leaving the value at zero lets compile choose a limit outside DAG mode. In DAG mode a positive
// value makes compile fail.
GraphCompileOption WithMaxRunSteps(int maxSteps) {
  return [maxSteps](graphCompileOptions& o) { o.maxRunSteps = maxSteps; };
}
GraphCompileOption WithCheckPointStore(std::shared_ptr<core::CheckPointStore> store) {
  return [store = std::move(store)](graphCompileOptions& o) { o.checkPointStore = store; };
}
// A null serializer is accepted here, and compile then falls back to InternalSerializerAdapter.
GraphCompileOption WithSerializer(SerializerPtr serializer) {
  return [serializer = std::move(serializer)](graphCompileOptions& o) { o.serializer = serializer; };
}
namespace {

// The compile-callbacks option is a named type so that the copy of the
// options kept in a GraphInfo can hold the callbacks weakly: a callback that
// keeps the GraphInfo it is handed would otherwise own itself through that
// copy and never be freed.
struct compileCallbacksOption {
  std::vector<GraphCompileCallbackPtr> cbs;
  // Appends where the other options overwrite, so the process-wide callbacks and those given for
  // one compile add up instead of replacing each other.
  void operator()(graphCompileOptions& o) const { o.callbacks.insert(o.callbacks.end(), cbs.begin(), cbs.end()); }
};

struct weakCompileCallbacksOption {
  std::vector<std::weak_ptr<GraphCompileCallback>> cbs;
  // A callback that has already been destroyed fails to lock and is skipped, so applying this copy
  // of the options later may add fewer callbacks than the original did.
  void operator()(graphCompileOptions& o) const {
    for (const auto& w : cbs) {
      if (GraphCompileCallbackPtr cb = w.lock()) o.callbacks.push_back(std::move(cb));
    }
  }
};

// Gives back the same options in the same order, with strong callback holders swapped for weak
// ones. The swap relies on target(), which matches the exact stored type, so
// WithGraphCompileCallbacks has to return the named struct and not a lambda or a wrapper.
std::vector<GraphCompileOption> optionsForInfo(const std::vector<GraphCompileOption>& opts) {
  std::vector<GraphCompileOption> out;
  out.reserve(opts.size());
  for (const GraphCompileOption& f : opts) {
    if (const auto* c = f.target<compileCallbacksOption>()) {
      out.push_back(weakCompileCallbacksOption{{c->cbs.begin(), c->cbs.end()}});
    } else {
      out.push_back(f);
    }
  }
  return out;
}

}  // namespace

GraphCompileOption WithGraphCompileCallbacks(std::vector<GraphCompileCallbackPtr> cbs) {
  return compileCallbacksOption{std::move(cbs)};
}
// compile rejects a non-empty mode for the Chain and Workflow components. AllPredecessor is the
// value that switches other graphs to DAG mode.
GraphCompileOption WithNodeTriggerMode(NodeTriggerMode mode) {
  return [mode = std::move(mode)](graphCompileOptions& o) { o.nodeTriggerMode = mode; };
}
GraphCompileOption WithInterruptBeforeNodes(std::vector<std::string> nodes) {
  return [nodes = std::move(nodes)](graphCompileOptions& o) { o.interruptBeforeNodes = nodes; };
}
GraphCompileOption WithInterruptAfterNodes(std::vector<std::string> nodes) {
  return [nodes = std::move(nodes)](graphCompileOptions& o) { o.interruptAfterNodes = nodes; };
}
// Has an effect in DAG mode alone, since compile turns eager running on just for that mode.
GraphCompileOption WithEagerExecutionDisabled() {
  return [](graphCompileOptions& o) { o.eagerDisabled = true; };
}
GraphCompileOption WithFanInMergeConfig(std::map<std::string, FanInMergeConfig> configs) {
  return [configs = std::move(configs)](graphCompileOptions& o) { o.mergeConfigs = configs; };
}

namespace {

// A function-local static is built on first use and its initialisation is thread-safe, so code
// running during static initialisation elsewhere can already take this lock.
std::mutex& globalCallbacksMu() {
  static std::mutex mu;
  return mu;
}
// Hold globalCallbacksMu while reading or writing the returned list, as both users in this code
// do.
std::vector<GraphCompileCallbackPtr>& globalGraphCompileCallbacks() {
  static std::vector<GraphCompileCallbackPtr> cbs;
  return cbs;
}

}  // namespace

// Replaces the whole list, so a second call drops what the first one set. Compiles that have
// already taken their copy in compileAnyGraph are not affected.
void InitGraphCompileCallbacks(std::vector<GraphCompileCallbackPtr> cbs) {
  std::lock_guard<std::mutex> lk(globalCallbacksMu());
  globalGraphCompileCallbacks() = std::move(cbs);
}

// The node options write through o.nodeOptions without testing it, so addNode has to allocate that
// struct before it applies them.
GraphAddNodeOpt WithNodeName(std::string name) {
  return [name = std::move(name)](graphAddNodeOpts& o) { o.nodeOptions->nodeName = name; };
}
// addNode rejects a non-empty key unless the graph's component is Chain.
GraphAddNodeOpt WithNodeKey(std::string key) {
  return [key = std::move(key)](graphAddNodeOpts& o) { o.nodeOptions->nodeKey = key; };
}
// Changes the type that neighbours see: the node then takes an AnyMap, and compile wraps its
// runnable with the key.
GraphAddNodeOpt WithInputKey(std::string key) {
  return [key = std::move(key)](graphAddNodeOpts& o) { o.nodeOptions->inputKey = key; };
}
GraphAddNodeOpt WithOutputKey(std::string key) {
  return [key = std::move(key)](graphAddNodeOpts& o) { o.nodeOptions->outputKey = key; };
}
// These are meant for a nested graph. addNode applies them to the node's own compile options, and
// compile passes a copy of those to the child.
GraphAddNodeOpt WithGraphCompileOptions(std::vector<GraphCompileOption> opts) {
  return [opts = std::move(opts)](graphAddNodeOpts& o) { o.nodeOptions->graphCompileOption = opts; };
}

// ---- nodes ----

namespace graph_internal {

// compile's runCtx stores a fresh internalState in the context under this key, so code that reads
// the state has to look it up with this same object.
const ContextKey<std::shared_ptr<internalState>> stateKey;

Error noStateError() { return Error::New("have not set state"); }
// Either type may be null and is then printed as <nil>.
Error stateTypeError(const Type* expected, const Type* actual) {
  return Errorf("unexpected state type. expected: %v, got: %v", expected ? expected->String() : "<nil>",
                actual ? actual->String() : "<nil>");
}
Error getStateFailError(const Error& err) { return Errorf("get state from context fail: %w", err); }

// Returns the chosen keys in sorted order, since they come from a std::map. The bool stored in
// chosen is ignored, but the one in ends must be true: chosen {a} with ends {a: true, b: true}
// gives [a], while a key missing from ends, or false there, fails the whole call.
Result<std::vector<std::string>> chosenKeys(const std::map<std::string, bool>& chosen,
                                            const std::map<std::string, bool>& ends) {
  std::vector<std::string> out;
  out.reserve(chosen.size());
  for (const auto& [key, _] : chosen) {
    auto it = ends.find(key);
    if (it == ends.end() || !it->second) return unintendedEndNode(key);
    out.push_back(key);
  }
  return out;
}

Error unintendedEndNode(const std::string& key) {
  return Errorf("branch invocation returns unintended end node: %s", key);
}

// A data edge or branch end waiting for updateToValidateMap. It stays queued while the types on
// both sides are unknown. Branch ends carry no mappings.
struct pendingEdge {
  std::string endNode;
  std::vector<FieldMappingPtr> mappings;
};

std::string ToString(const pendingEdge& e) { return e.endNode; }

// A node runs either cr or, for a nested graph, g. One with neither can still be added, but
// compile refuses it. The opts are kept as given for GraphInfo, while applied holds the result of
// running them.
struct graphNode {
  composableRunnablePtr cr;
  AnyGraphPtr g;
  std::shared_ptr<nodeInfo> info;
  std::shared_ptr<executorMeta> meta;
  std::shared_ptr<void> instance;
  std::vector<GraphAddNodeOpt> opts;
  graphAddNodeOpts applied;
  // The node's types and adapters as seen by its neighbours (after keys and
  // passthrough inference); null types for an uninferred passthrough.
  const Type* inType = nullptr;
  const Type* outType = nullptr;
  // Stays null for a passthrough until a neighbour or branch gives it a type, and is set together
  // with inType and outType at that point.
  genericHelperPtr helper;
};

namespace {

// The last name of a C++ type: namespaces and template arguments dropped.
std::string lastName(const char* mangled) {
  int status = 0;
  // The demangler returns a malloc'ed buffer, hence the free below, which is harmless on null. If
  // demangling fails, the mangled name is used as it is.
  char* d = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
  std::string s = (status == 0 && d != nullptr) ? std::string(d) : std::string(mangled);
  std::free(d);
  // Template arguments go first because they may contain "::" themselves. For a::Box<b::C> the cut
  // gives a::Box and then Box, whereas searching for the last "::" first would land inside the
  // argument.
  size_t lt = s.find('<');
  if (lt != std::string::npos) s.resize(lt);
  size_t colon = s.rfind("::");
  if (colon != std::string::npos) s = s.substr(colon + 2);
  // Anonymous functions and unnamed types have no usable name.
  auto allDigits = [](const std::string& t) {
    return !t.empty() && std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  // For names starting with func, just the fifth character is tested: func1 and func12 give an
  // empty name, while function is kept.
  if (s.rfind("{lambda", 0) == 0 || s.rfind("lambda", 0) == 0 || allDigits(s) ||
      (s.rfind("func", 0) == 0 && s.size() > 4 && allDigits(s.substr(4, 1)))) {
    return "";
  }
  return s;
}

// A type name reported by the component wins. Otherwise the name comes from typeid on the object,
// which for a polymorphic class is the dynamic type and not the declared C. A null component with
// no reported name leaves the name unset.
template <typename C>
std::shared_ptr<executorMeta> metaOf(const std::shared_ptr<C>& c, const components::Component& kind) {
  auto m = std::make_shared<executorMeta>();
  m->component = kind;
  auto [name, ok] = components::GetType(c);
  if (ok) {
    m->componentImplType = name;
  } else if (c) {
    m->componentImplType = lastName(typeid(*c).name());
  }
  m->isComponentCallbackEnabled = components::IsCallbacksEnabled(c);
  return m;
}

// Builds the node of a component from its invoke function and an optional stream function. The
// meta has to be filled first, because the last argument of runnableLambda is the negated callback
// flag read from it.
template <typename I, typename O, typename TOption, typename C>
std::shared_ptr<graphNode> componentNode(const std::shared_ptr<C>& c, const components::Component& kind,
                                         invokeFn<I, O, TOption> i, streamFn<I, O, TOption> s) {
  auto n = std::make_shared<graphNode>();
  n->meta = metaOf(c, kind);
  n->cr = runnableLambda<I, O, TOption>(std::move(i), std::move(s), nullptr, nullptr,
                                        !n->meta->isComponentCallbackEnabled);
  // A shared_ptr<void> cannot take a pointer to const, so the const is cast away. The result
  // shares ownership with c and keeps the component alive for GraphInfo.
  n->instance = std::const_pointer_cast<std::remove_const_t<C>>(c);
  return n;
}

}  // namespace

}  // namespace graph_internal

using graph_internal::graphNode;
using graph_internal::pendingEdge;

// startHelper_ and endHelper_ are derived from genericHelper_, so that member must be declared
// before them in the class, as members are initialised in declaration order. The helper is
// dereferenced here and must not be null.
graph::graph(const Type* in, const Type* out, genericHelperPtr helper, components::Component cmp,
             std::vector<NewGraphOption> opts)
    : newOpts_(std::move(opts)),
      expectedInputType_(in),
      expectedOutputType_(out),
      genericHelper_(std::move(helper)),
      startHelper_(genericHelper_->forSuccessorPassthrough()),
      endHelper_(genericHelper_->forPredecessorPassthrough()),
      cmp_(std::move(cmp)) {
  newGraphOptions o;
  // Loops over the member because opts has already been moved into it. newOpts_ is kept so that
  // GraphInfo can report the options later.
  for (const NewGraphOption& f : newOpts_) f(o);
  stateGenerator_ = std::move(o.withState);
  stateType_ = o.stateType;
}

graph::~graph() = default;

// Keeps the first error and returns the one it was given, so the failing call reports its own
// problem. From then on the add methods and compile return the stored error before doing anything
// else.
Error graph::record(Error err) {
  if (err && !buildError_) buildError_ = err;
  return err;
}

// Both lambdas own the model through m, so the node does not depend on the caller's pointer. The
// template arguments fix the node's types: a message list goes in and a single message comes out.
// The options are just stored here, and addNode applies them.
Error graph::AddChatModelNode(const std::string& key, std::shared_ptr<model::BaseChatModel> node,
                              std::vector<GraphAddNodeOpt> opts) {
  using In = std::vector<schema::MessagePtr>;
  auto m = node;
  auto n = graph_internal::componentNode<In, schema::MessagePtr, model::Option>(
      node, components::ComponentOfChatModel,
      [m](const Context& ctx, const In& in, const std::vector<model::Option>& o) { return m->Generate(ctx, in, o); },
      [m](const Context& ctx, const In& in, const std::vector<model::Option>& o) { return m->Stream(ctx, in, o); });
  n->opts = std::move(opts);
  return addNode(key, std::move(n));
}

// The types mirror those of the chat model node: it takes the single message such a node produces,
// and its message list fits a chat model's input, so the two can be joined without key options.
Error graph::AddToolsNode(const std::string& key, std::shared_ptr<ToolsNode> node, std::vector<GraphAddNodeOpt> opts) {
  using Out = std::vector<schema::MessagePtr>;
  auto t = node;
  auto n = graph_internal::componentNode<schema::MessagePtr, Out, ToolsNodeOption>(
      node, components::Component{"ToolsNode"},
      [t](const Context& ctx, const schema::MessagePtr& in, const std::vector<ToolsNodeOption>& o) {
        return t->Invoke(ctx, in, o);
      },
      [t](const Context& ctx, const schema::MessagePtr& in, const std::vector<ToolsNodeOption>& o) {
        return t->Stream(ctx, in, o);
      });
  n->opts = std::move(opts);
  return addNode(key, std::move(n));
}

// The meta is copied, so this node's record stays separate from the Lambda's own. A Lambda without
// an executor is accepted at this point, and compile later rejects it because the node has neither
// a runnable nor a graph.
Error graph::AddLambdaNode(const std::string& key, const Lambda& node, std::vector<GraphAddNodeOpt> opts) {
  auto n = std::make_shared<graphNode>();
  n->cr = node.executor;
  n->meta = node.executor && node.executor->meta ? std::make_shared<executorMeta>(*node.executor->meta)
                                                 : std::make_shared<executorMeta>();
  n->instance = std::make_shared<Lambda>(node);
  n->opts = std::move(opts);
  return addNode(key, std::move(n));
}

// The child is not compiled here. addNode reads its input and output types, and compile builds it
// when the parent is compiled. The instance pointer is set before the move, which would otherwise
// leave it null.
Error graph::AddGraphNode(const std::string& key, AnyGraphPtr node, std::vector<GraphAddNodeOpt> opts) {
  auto n = std::make_shared<graphNode>();
  n->meta = std::make_shared<executorMeta>();
  if (node) n->meta->component = node->component();
  n->instance = node;
  n->g = std::move(node);
  n->opts = std::move(opts);
  return addNode(key, std::move(n));
}

// Starts with null types, since a passthrough takes its type from a neighbour or a branch.
// Component and type name are set by hand because there is no component object to ask.
Error graph::AddPassthroughNode(const std::string& key, std::vector<GraphAddNodeOpt> opts) {
  auto n = std::make_shared<graphNode>();
  n->cr = newPassthroughRunnable();
  n->meta = std::make_shared<executorMeta>();
  n->meta->component = components::Component{"Passthrough"};
  n->meta->componentImplType = "Passthrough";
  n->opts = std::move(opts);
  return addNode(key, std::move(n));
}

// No stream function is passed, so runnableLambda receives just the invoke form. The embedding and
// document nodes below do the same.
Error graph::AddChatTemplateNode(const std::string& key, std::shared_ptr<prompt::ChatTemplate> node,
                                 std::vector<GraphAddNodeOpt> opts) {
  using Out = std::vector<schema::MessagePtr>;
  auto t = node;
  auto n = graph_internal::componentNode<AnyMap, Out, prompt::Option>(
      node, components::ComponentOfChatTemplate,
      [t](const Context& ctx, const AnyMap& in, const std::vector<prompt::Option>& o) { return t->Format(ctx, in, o); },
      nullptr);
  n->opts = std::move(opts);
  return addNode(key, std::move(n));
}

Error graph::AddEmbeddingNode(const std::string& key, std::shared_ptr<Embedder> node,
                              std::vector<GraphAddNodeOpt> opts) {
  using In = std::vector<std::string>;
  using Out = std::vector<std::vector<double>>;
  auto e = node;
  auto n = graph_internal::componentNode<In, Out, DocumentComponentOption>(
      node, components::ComponentOfEmbedding,
      [e](const Context& ctx, const In& in, const std::vector<DocumentComponentOption>& o) {
        return e->EmbedStrings(ctx, in, o);
      },
      nullptr);
  n->opts = std::move(opts);
  return addNode(key, std::move(n));
}

Error graph::AddRetrieverNode(const std::string& key, std::shared_ptr<Retriever> node,
                              std::vector<GraphAddNodeOpt> opts) {
  using Out = std::vector<DocumentPtr>;
  auto r = node;
  auto n = graph_internal::componentNode<std::string, Out, DocumentComponentOption>(
      node, components::ComponentOfRetriever,
      [r](const Context& ctx, const std::string& in, const std::vector<DocumentComponentOption>& o) {
        return r->Retrieve(ctx, in, o);
      },
      nullptr);
  n->opts = std::move(opts);
  return addNode(key, std::move(n));
}

Error graph::AddLoaderNode(const std::string& key, std::shared_ptr<Loader> node, std::vector<GraphAddNodeOpt> opts) {
  using Out = std::vector<DocumentPtr>;
  auto l = node;
  auto n = graph_internal::componentNode<document::Source, Out, DocumentComponentOption>(
      node, components::ComponentOfLoader,
      [l](const Context& ctx, const document::Source& in, const std::vector<DocumentComponentOption>& o) {
        return l->Load(ctx, in, o);
      },
      nullptr);
  n->opts = std::move(opts);
  return addNode(key, std::move(n));
}

Error graph::AddIndexerNode(const std::string& key, std::shared_ptr<Indexer> node, std::vector<GraphAddNodeOpt> opts) {
  using In = std::vector<DocumentPtr>;
  auto x = node;
  auto n = graph_internal::componentNode<In, std::vector<std::string>, DocumentComponentOption>(
      node, components::ComponentOfIndexer,
      [x](const Context& ctx, const In& in, const std::vector<DocumentComponentOption>& o) {
        return x->Store(ctx, in, o);
      },
      nullptr);
  n->opts = std::move(opts);
  return addNode(key, std::move(n));
}

// Input and output are the same document list, which is also what the loader node produces and the
// indexer node takes, so transformers can be chained between those two without changing types.
Error graph::AddDocumentTransformerNode(const std::string& key, std::shared_ptr<DocumentTransformer> node,
                                        std::vector<GraphAddNodeOpt> opts) {
  using In = std::vector<DocumentPtr>;
  auto x = node;
  auto n = graph_internal::componentNode<In, In, DocumentComponentOption>(
      node, components::ComponentOfTransformer,
      [x](const Context& ctx, const In& in, const std::vector<DocumentComponentOption>& o) {
        return x->Transform(ctx, in, o);
      },
      nullptr);
  n->opts = std::move(opts);
  return addNode(key, std::move(n));
}

namespace {

std::string typeText(const Type* t) { return t ? t->String() : std::string("<nil>"); }

// A value of type `from` fits `to` without a check but must be converted on
// the way: a reference passed to an interface it implements.
bool needsConversion(const Type* from, const Type* to) { return from != to && to != TypeOf<Any>(); }

}  // namespace

// Applies the options to fresh structs, works out the types neighbours will see, checks them, and
// inserts the node as the last step. A rejected node therefore does not reach nodes_, though its
// recorded error makes the whole graph unusable.
Error graph::addNode(const std::string& key, std::shared_ptr<graphNode> node) {
  if (buildError_) return buildError_;
  if (compiled_) return ErrGraphCompiled;

  graphAddNodeOpts& o = node->applied;
  // Both structs must exist before the loop below, because the options write straight through
  // these pointers.
  o.nodeOptions = std::make_shared<nodeOptions>();
  o.processor = std::make_shared<processorOpts>();
  for (const GraphAddNodeOpt& opt : node->opts) opt(o);

  auto info = std::make_shared<nodeInfo>();
  info->name = o.nodeOptions->nodeName;
  info->inputKey = o.nodeOptions->inputKey;
  info->outputKey = o.nodeOptions->outputKey;
  info->preProcessor = o.processor->statePreHandler;
  info->postProcessor = o.processor->statePostHandler;
  info->compileOption = std::make_shared<graphCompileOptions>();
  for (const GraphCompileOption& c : o.nodeOptions->graphCompileOption) c(*info->compileOption);
  // The raw options are kept beside the applied ones because the child's GraphInfo is built from
  // the raw list.
  info->compileOption->origOpts = o.nodeOptions->graphCompileOption;
  node->info = info;

  if (key == END || key == START) return record(Errorf("node '%s' is reserved, cannot add manually", key));
  if (nodes_.count(key) != 0) return record(Errorf("node '%s' already present", key));
  // Tested after the options have run, since it is an option that sets needState.
  if (o.needState && !stateGenerator_) {
    return record(Errorf("node '%s' needs state but graph state is not enabled", key));
  }
  if (!o.nodeOptions->nodeKey.empty() && cmp_ != components::Component{"Chain"}) {
    return record(Error::New("only chain support node key option"));
  }

  // The types neighbours see.
  if (node->g) {
    node->inType = node->g->inputType();
    node->outType = node->g->outputType();
    node->helper = node->g->getGenericHelper();
  } else if (node->cr && !node->cr->isPassthrough) {
    // A passthrough enters neither branch and keeps null types, which marks it as not yet
    // inferred.
    node->inType = node->cr->inputType;
    node->outType = node->cr->outputType;
    node->helper = node->cr->genericHelper;
  }
  // The keys override the types set above, so this has to come after them. A node that takes a
  // string but has an input key shows an AnyMap to its neighbours, and its helper is changed to
  // match.
  if (!info->inputKey.empty()) {
    node->inType = TypeOf<AnyMap>();
    if (node->helper) node->helper = node->helper->forMapInput();
  }
  if (!info->outputKey.empty()) {
    node->outType = TypeOf<AnyMap>();
    if (node->helper) node->helper = node->helper->forMapOutput();
  }

  // Types are compared by identity, not by assignability. The handler's output must equal the
  // input type after keys are applied, so with an input key it has to produce an AnyMap. A
  // passthrough of unknown type accepts just a handler typed Any.
  if (const composableRunnablePtr& pre = o.processor->statePreHandler) {
    if (o.processor->preStateType != stateType_) {
      return record(Errorf("node[%s]'s pre handler state type[%v] is different from graph[%v]", key,
                           typeText(o.processor->preStateType), typeText(stateType_)));
    }
    if (node->inType == nullptr) {
      if (pre->outputType != TypeOf<Any>()) {
        return record(Errorf("passthrough node[%s]'s pre handler type isn't any", key));
      }
    } else if (pre->outputType != node->inType) {
      return record(Errorf("node[%s]'s pre handler type[%v] is different from its input type[%v]", key,
                           typeText(pre->outputType), typeText(node->inType)));
    }
  }
  // The mirror of the check above: what the post handler takes must equal the node's output type,
  // with an output key already counted.
  if (const composableRunnablePtr& post = o.processor->statePostHandler) {
    if (o.processor->postStateType != stateType_) {
      return record(Errorf("node[%s]'s post handler state type[%v] is different from graph[%v]", key,
                           typeText(o.processor->postStateType), typeText(stateType_)));
    }
    if (node->outType == nullptr) {
      if (post->inputType != TypeOf<Any>()) {
        return record(Errorf("passthrough node[%s]'s post handler type isn't any", key));
      }
    } else if (post->inputType != node->outType) {
      return record(Errorf("node[%s]'s post handler type[%v] is different from its output type[%v]", key,
                           typeText(post->inputType), typeText(node->outType)));
    }
  }
  nodes_[key] = std::move(node);
  return nullptr;
}

// START and END stand for the graph's own boundary: START has the graph's input type and END its
// output type, here and in nodeOutputType alike. Null means either an unknown key or a passthrough
// not yet inferred, so callers check that the node exists first.
const Type* graph::nodeInputType(const std::string& key) const {
  if (key == START) return expectedInputType_;
  if (key == END) return expectedOutputType_;
  auto it = nodes_.find(key);
  return it == nodes_.end() ? nullptr : it->second->inType;
}

// Unlike the type lookups this throws for an unknown key, because at() is used. The result may be
// a null helper while a passthrough is still untyped.
const genericHelperPtr& graph::nodeHelper(const std::string& key) const {
  if (key == START) return startHelper_;
  if (key == END) return endHelper_;
  return nodes_.at(key)->helper;
}

const Type* graph::nodeOutputType(const std::string& key) const {
  if (key == START) return expectedInputType_;
  if (key == END) return expectedOutputType_;
  auto it = nodes_.find(key);
  return it == nodes_.end() ? nullptr : it->second->outType;
}

namespace {

bool contains(const std::vector<std::string>& v, const std::string& k) {
  return std::find(v.begin(), v.end(), k) != v.end();
}

}  // namespace

// An edge has two independent halves: control, which orders nodes, and data, which carries values.
// Each can be left out but not both. The type check and the mappings belong to the data half.
Error graph::addEdgeWithMappings(const std::string& startNode, const std::string& endNode, bool noControl,
                                 bool noData, std::vector<FieldMappingPtr> mappings) {
  if (buildError_) return buildError_;
  if (compiled_) return ErrGraphCompiled;
  // Returned without record, since nothing has been changed yet, so the graph can still be built
  // after this mistake.
  if (noControl && noData) {
    return Errorf("edge[%s]-[%s] cannot be both noDirectDependency and noDataFlow", startNode, endNode);
  }
  if (startNode == END) return record(Error::New("END cannot be a start node"));
  if (endNode == START) return record(Error::New("START cannot be an end node"));
  if (startNode != START && nodes_.count(startNode) == 0) {
    return record(Errorf("edge start node '%s' needs to be added to graph first", startNode));
  }
  if (endNode != END && nodes_.count(endNode) == 0) {
    return record(Errorf("edge end node '%s' needs to be added to graph first", endNode));
  }
  // A pair may be joined in two calls, one for control and one for data. Repeating the same half
  // is the error.
  if (!noControl) {
    std::vector<std::string>& ends = controlEdges_[startNode];
    if (contains(ends, endNode)) {
      return record(Errorf("control edge[%s]-[%s] have been added yet", startNode, endNode));
    }
    ends.push_back(endNode);
    // Start and end nodes are noted for control edges and branches, not for data edges. A graph
    // tied to START or END by data alone is therefore refused by compile.
    if (startNode == START) startNodes_.push_back(endNode);
    if (endNode == END) endNodes_.push_back(startNode);
  }
  if (!noData) {
    std::vector<std::string>& ends = dataEdges_[startNode];
    if (contains(ends, endNode)) {
      return record(Errorf("data edge[%s]-[%s] have been added yet", startNode, endNode));
    }
    // Queued first because updateToValidateMap works on the queue. It may settle this edge and
    // older ones that were waiting for the same type. dataEdges_ gets the edge after that has
    // succeeded.
    toValidateMap_[startNode].push_back(pendingEdge{endNode, std::move(mappings)});
    if (Error err = updateToValidateMap()) return record(err);
    dataEdges_[startNode].push_back(endNode);
  }
  return nullptr;
}

Error graph::AddBranch(const std::string& startNode, GraphBranchPtr branch) {
  return addBranch(startNode, std::move(branch), false);
}

// skipData selects a branch that steers control but carries no value. Its end nodes are then noted
// without being queued for a type check against the start node.
Error graph::addBranch(const std::string& startNode, GraphBranchPtr branch, bool skipData) {
  if (buildError_) return buildError_;
  if (compiled_) return ErrGraphCompiled;
  if (startNode == END) return record(Error::New("END cannot be a start node"));
  if (startNode != START && nodes_.count(startNode) == 0) {
    return record(Errorf("branch start node '%s' needs to be added to graph first", startNode));
  }
  std::vector<std::vector<handlerPair>>& pre = handlerPreBranch_[startNode];
  // The index is the branch's position among those leaving this node. One entry is added to pre
  // below for each accepted branch, so idx also selects the branch's handlers in
  // handlerPreBranch_.
  branch->idx = static_cast<int>(pre.size());

  if (startNode != START) {
    graphNode& n = *nodes_[startNode];
    if (n.cr && n.cr->isPassthrough && n.inType == nullptr) {
      // An untyped passthrough takes the branch's input type for both sides. This must happen
      // before its output type is read below. Edges waiting on this node are settled when
      // updateToValidateMap next runs.
      n.inType = branch->inputType;
      n.outType = branch->inputType;
      n.helper = branch->genericHelper->forSuccessorPassthrough();
    }
  }
  const Type* out = nodeOutputType(startNode);
  switch (checkAssignable(out, branch->inputType)) {
    case assignable::mustNot:
      return record(Errorf("condition's input type[%s] and start node[%s]'s output type[%s] are mismatched",
                           typeText(branch->inputType), startNode, typeText(out)));
    // Whether the value fits is known just at run time, so the branch's converter is put in front
    // of its condition.
    case assignable::may: pre.push_back({branch->genericHelper->inputConverter}); break;
    case assignable::must:
      if (needsConversion(out, branch->inputType)) {
        pre.push_back({branch->genericHelper->inputConverter});
      } else {
        // An empty entry still fills the slot. Leaving it out would shift the handlers of later
        // branches away from their idx.
        pre.emplace_back();
      }
      break;
  }

  auto bookkeep = [&](const std::string& key) {
    if (startNode == START) startNodes_.push_back(key);
    if (key == END) endNodes_.push_back(startNode);
  };
  if (skipData) {
    for (const auto& [key, _] : branch->endNodes) bookkeep(key);
    // compile reads this flag and leaves the branch's end nodes out of dataPredecessors, while
    // still counting them as control successors.
    branch->noDataFlow = true;
  } else {
    for (const auto& [key, _] : branch->endNodes) {
      if (key != END && nodes_.count(key) == 0) {
        return record(Errorf("branch end node '%s' needs to be added to graph first", key));
      }
      // A branch end is checked like a data edge without mappings, against the output type of the
      // start node. A converter it needs is stored in handlerOnEdges_ under the same pair of keys.
      toValidateMap_[startNode].push_back(pendingEdge{key, {}});
      if (Error err = updateToValidateMap()) return record(err);
      bookkeep(key);
    }
  }
  branches_[startNode].push_back(std::move(branch));
  return nullptr;
}

// Settles queued edges until a full round changes nothing, because typing one passthrough can
// unlock others. Say p1->p2 is queued with both untyped and START->p1 is then added on a graph
// taking strings: p1 becomes string, and p2 follows in the second round at the latest. Edges
// untyped on both sides stay queued.
Error graph::updateToValidateMap() {
  for (bool changed = true; changed;) {
    changed = false;
    for (auto it = toValidateMap_.begin(); it != toValidateMap_.end();) {
      const std::string start = it->first;
      std::vector<pendingEdge>& items = it->second;
      for (size_t i = 0; i < items.size();) {
        // Copied rather than referenced, since the entry is erased from the vector further down
        // while the key is still needed.
        const std::string endKey = items[i].endNode;
        const Type* a = nodeOutputType(start);
        const Type* b = nodeInputType(endKey);
        if (a == nullptr && b == nullptr) {
          // Nothing is known on either side, so the edge keeps its place for a later round or a
          // later call.
          ++i;
          continue;
        }
        std::vector<FieldMappingPtr> mappings = std::move(items[i].mappings);
        items.erase(items.begin() + static_cast<std::ptrdiff_t>(i));
        changed = true;
        if (a != nullptr && b == nullptr) {
          graphNode& e = *nodes_[endKey];
          // A passthrough hands on what it receives, so one known side fixes both of its types.
          // The helper comes from the neighbour that supplied the type.
          e.inType = a;
          e.outType = a;
          e.helper = nodeHelper(start)->forPredecessorPassthrough();
        } else if (a == nullptr && b != nullptr) {
          graphNode& s = *nodes_[start];
          s.inType = b;
          s.outType = b;
          s.helper = nodeHelper(endKey)->forSuccessorPassthrough();
        } else if (mappings.empty()) {
          switch (checkAssignable(a, b)) {
            case assignable::mustNot:
              return Errorf(
                  "graph edge[%s]-[%s]: start node's output type[%s] and end node's input type[%s] mismatch", start,
                  endKey, typeText(a), typeText(b));
            case assignable::may:
              // The static types leave the outcome open, so the end node's converter is placed on
              // the edge to decide for each value.
              handlerOnEdges_[start][endKey].push_back(nodeHelper(endKey)->inputConverter);
              break;
            case assignable::must:
              // A reference handed to an interface it implements is
              // converted to the interface type on the edge.
              if (needsConversion(a, b))
                handlerOnEdges_[start][endKey].push_back(nodeHelper(endKey)->inputConverter);
              break;
          }
        }
        if (!mappings.empty()) {
          // Collected per end node over its incoming edges, so that compile can check the targets
          // together and add the node's mapping converter once.
          std::vector<FieldMappingPtr>& recs = fieldMappingRecords_[endKey];
          recs.insert(recs.end(), mappings.begin(), mappings.end());
          // The types are looked up again because a and b were read before the inference above,
          // which may just have filled in one side.
          Result<fieldMappingValidation> v =
              validateFieldMapping(nodeOutputType(start), nodeInputType(endKey), mappings);
          if (!v.ok()) return v.error();
          std::vector<handlerPair>& hs = handlerOnEdges_[start][endKey];
          hs.push_back(fieldMappingEdgeConverter(mappings, v.value().unchecked));
          // The checker is optional and goes behind the converter in the edge's handler list.
          if (v.value().checker) hs.push_back(*v.value().checker);
        }
      }
      if (items.empty()) {
        // Emptied entries must go, because compile takes a non-empty map as proof that some types
        // could not be inferred. erase returns the next iterator, which keeps the loop valid.
        it = toValidateMap_.erase(it);
      } else {
        ++it;
      }
    }
  }
  return nullptr;
}

// ---- compile ----

namespace {

// The loop check of DAG mode.
Error validateDAG(const std::map<std::string, std::vector<std::string>>& controlPredecessors,
                  const std::map<std::string, graph_internal::chanCall>& calls) {
  // Follows control edges and branch ends, not data-only edges. These are the sources
  // controlPredecessors is filled from, with the same repeats, so a node reached by both an edge
  // and a branch is counted twice and also released twice.
  auto successorsOf = [&](const std::string& key) {
    std::vector<std::string> out;
    auto it = calls.find(key);
    if (it == calls.end()) return out;
    for (const std::string& c : it->second.controls) out.push_back(c);
    for (const GraphBranchPtr& b : it->second.writeToBranches) {
      for (const auto& [k, _] : b->endNodes) out.push_back(k);
    }
    return out;
  };
  std::map<std::string, int> inDegree;
  for (const auto& [key, _] : calls) {
    int d = 0;
    auto it = controlPredecessors.find(key);
    if (it != controlPredecessors.end()) {
      for (const std::string& p : it->second) {
        // START has no entry in calls and is not released by the loop below, so counting it would
        // leave its successors stuck and reported as a loop.
        if (p != START) ++d;
      }
    }
    inDegree[key] = d;
  }
  // Releases nodes with no open predecessors and lowers the count of their successors until
  // nothing moves. With START->a, a->b, b->c and c->b the counts are a 0, b 2, c 1. Releasing a
  // brings b to 1, and there it stops, so b and c reveal the loop.
  for (bool changed = true; changed;) {
    changed = false;
    for (auto& [key, d] : inDegree) {
      if (d != 0) continue;
      // Marks the node as released, so later rounds do not release it again and lower its
      // successors twice.
      d = -1;
      changed = true;
      for (const std::string& s : successorsOf(key)) {
        if (s == END) continue;
        auto it = inDegree.find(s);
        if (it != inDegree.end()) --it->second;
      }
    }
  }
  std::string cycles;
  std::set<std::string> visited;
  std::function<void(const std::string&, std::vector<std::string>&)> dfs = [&](const std::string& key,
                                                                               std::vector<std::string>& path) {
    // This test has to come before the visited test, since the node that closes a loop has been
    // visited already and would otherwise return unreported. Reaching b again with the path b, c
    // adds "[b->c->b]".
    auto at = std::find(path.begin(), path.end(), key);
    if (at != path.end()) {
      cycles += "[";
      for (auto p = at; p != path.end(); ++p) cycles += *p + "->";
      cycles += key + "]";
      return;
    }
    if (!visited.insert(key).second) return;
    path.push_back(key);
    for (const std::string& s : successorsOf(key)) {
      if (s != END) dfs(s, path);
    }
    path.pop_back();
  };
  bool loop = false;
  for (const auto& [key, d] : inDegree) {
    // What remains above zero is on a loop or behind one. The walk starts from such nodes, and the
    // shared visited set stops it from repeating parts seen from an earlier start.
    if (d <= 0) continue;
    loop = true;
    std::vector<std::string> path;
    dfs(key, path);
  }
  if (!loop) return nullptr;
  return Errorf("%w: %s", DAGInvalidLoopErr, cycles);
}

// Added to a nested graph's callbacks so that its GraphInfo lands in the parent's table under the
// node key.
class subGraphInfoRecorder : public GraphCompileCallback {
 public:
  subGraphInfoRecorder(std::shared_ptr<std::map<std::string, std::shared_ptr<GraphInfo>>> table, std::string key)
      : table_(std::move(table)), key_(std::move(key)) {}
  void OnFinish(const Context&, const GraphInfo* info) override {
    // Stores a copy, because the info is passed as a raw pointer to an object owned by the child's
    // compile call.
    if (info) (*table_)[key_] = std::make_shared<GraphInfo>(*info);
  }

 private:
  std::shared_ptr<std::map<std::string, std::shared_ptr<GraphInfo>>> table_;
  std::string key_;
};

}  // namespace

// Copies the build tables into a description for the compile callbacks. The options go through
// optionsForInfo, so this copy does not own the callbacks it is handed to. The branches are copied
// as objects, not as shared pointers.
std::shared_ptr<GraphInfo> graph::toGraphInfo(const graphCompileOptions& opts,
                                              const std::map<std::string, std::shared_ptr<GraphInfo>>& subs) const {
  auto info = std::make_shared<GraphInfo>();
  info->CompileOptions = optionsForInfo(opts.origOpts);
  info->Edges = controlEdges_;
  info->DataEdges = dataEdges_;
  for (const auto& [k, bs] : branches_) {
    for (const GraphBranchPtr& b : bs) info->Branches[k].push_back(*b);
  }
  info->InputType = expectedInputType_;
  info->OutputType = expectedOutputType_;
  info->Name = opts.graphName;
  info->GenStateFn = stateGenerator_;
  info->NewGraphOptions = newOpts_;
  for (const auto& [key, n] : nodes_) {
    GraphNodeInfo gi;
    gi.Component = n->meta->component;
    gi.GraphAddNodeOpts = n->opts;
    gi.InputType = n->inType;
    gi.OutputType = n->outType;
    gi.Name = n->info->name;
    gi.InputKey = n->info->inputKey;
    gi.OutputKey = n->info->outputKey;
    // Passthrough nodes report types and keys but no instance, mappings or nested info.
    if (!(n->cr && n->cr->isPassthrough)) {
      gi.Instance = n->instance;
      auto m = fieldMappingRecords_.find(key);
      if (m != fieldMappingRecords_.end()) gi.Mappings = m->second;
      auto s = subs.find(key);
      if (s != subs.end()) gi.GraphInfo = s->second;
    }
    info->Nodes[key] = std::move(gi);
  }
  return info;
}

// Turns the build tables into a new runner. compiled_ is not tested, so a graph can be compiled
// repeatedly, and the tables are copied into the runner rather than moved. opts also carries
// results back, as the typed callables are written into it. With null opts they go to a local
// struct and are dropped.
Result<composableRunnablePtr> graph::compile(const Context& ctx, graphCompileOptions* opts) {
  if (buildError_) return buildError_;
  graphCompileOptions empty;
  graphCompileOptions& o = opts ? *opts : empty;
  // These two fix their own mode: Workflow is treated as DAG below, and Chain is not. An explicit
  // mode is refused rather than ignored.
  if ((cmp_ == components::Component{"Chain"} || cmp_ == components::Component{"Workflow"}) &&
      !o.nodeTriggerMode.empty()) {
    return Errorf("%s doesn't support node trigger mode option", cmp_.get());
  }
  auto r = std::make_shared<graph_internal::runner>();
  bool dag = o.nodeTriggerMode == AllPredecessor || cmp_ == components::Component{"Workflow"};
  r->dagChannels = dag;
  r->eager = dag && !o.eagerDisabled;
  if (startNodes_.empty()) return Error::New("start node not set");
  if (endNodes_.empty()) return Error::New("end node not set");
  // Edges still queued have no known type on either side, so no converter could be chosen for
  // them. One waiting edge from p1 to p2 is printed as map[p1:[{p2 []}]].
  if (!toValidateMap_.empty()) {
    std::string table = "map[";
    bool first = true;
    for (const auto& [k, items] : toValidateMap_) {
      if (!first) table += " ";
      first = false;
      table += k + ":[";
      for (size_t i = 0; i < items.size(); ++i) {
        if (i > 0) table += " ";
        table += "{" + items[i].endNode + " []}";
      }
      table += "]";
    }
    table += "]";
    return Errorf("some node's input or output types cannot be inferred: %v", table);
  }
  // Works on a copy, because adding the mapping converters to the member would add them again on
  // each further compile.
  std::map<std::string, std::vector<handlerPair>> preNode = handlerPreNode_;
  for (const auto& [key, mappings] : fieldMappingRecords_) {
    if (Error err = checkMappingTargets(key, mappings)) return err;
    preNode[key].push_back(nodeHelper(key)->inputFieldMappingConverter);
  }

  auto subInfos = std::make_shared<std::map<std::string, std::shared_ptr<GraphInfo>>>();
  bool withCallbacks = !o.callbacks.empty();

  for (const auto& [key, n] : nodes_) {
    composableRunnablePtr cr;
    if (n->g) {
      // The child gets a copy, since compile writes its typed callables into the struct and a
      // recorder may be appended. Neither should remain in the node's stored options.
      graphCompileOptions sub = *n->info->compileOption;
      // The child is compiled before this graph's info is built, so subInfos is filled by the time
      // toGraphInfo reads it. Without callbacks nobody reads it, and no recorder is added.
      if (withCallbacks) sub.callbacks.push_back(std::make_shared<subGraphInfoRecorder>(subInfos, key));
      Result<composableRunnablePtr> c = n->g->compile(ctx, &sub);
      if (!c.ok()) return c.error();
      cr = std::move(c).value();
    } else if (n->cr) {
      cr = n->cr;
    } else {
      return Error::New("no graph or component provided");
    }
    // One runnable can back several nodes, for example when the same Lambda is added twice. Meta
    // and node info differ per node, so they are set on a copy.
    auto withMeta = std::make_shared<composableRunnable>(*cr);
    withMeta->meta = n->meta;
    withMeta->nodeInfo = n->info;
    // The passthrough's own runnable was made without a type, so it takes the helper that
    // inference chose for this node.
    if (cr->isPassthrough) withMeta->genericHelper = n->helper;
    cr = withMeta;
    // The key wrappers go around the copy that already has its meta, with the input wrapper
    // outermost.
    if (!n->info->outputKey.empty()) cr = outputKeyedComposableRunnable(n->info->outputKey, cr);
    if (!n->info->inputKey.empty()) cr = inputKeyedComposableRunnable(n->info->inputKey, cr);

    graph_internal::chanCall& call = r->chanSubscribeTo[key];
    call.action = cr;
    auto d = dataEdges_.find(key);
    if (d != dataEdges_.end()) call.writeTo = d->second;
    auto b = branches_.find(key);
    if (b != branches_.end()) call.writeToBranches = b->second;
    auto c = controlEdges_.find(key);
    if (c != controlEdges_.end()) call.controls = c->second;
    call.preProcessor = n->info->preProcessor;
    call.postProcessor = n->info->postProcessor;
    call.isGraph = n->g != nullptr;
  }

  for (const auto& [s, ends] : controlEdges_) {
    for (const std::string& e : ends) r->controlPredecessors[e].push_back(s);
  }
  for (const auto& [s, ends] : dataEdges_) {
    for (const std::string& e : ends) r->dataPredecessors[e].push_back(s);
  }
  for (const auto& [s, bs] : branches_) {
    for (const GraphBranchPtr& br : bs) {
      for (const auto& [e, _] : br->endNodes) {
        // Each possible end counts as a control successor of the branch's start, whichever one is
        // chosen at run time. The data table leaves out branches without data flow.
        r->controlPredecessors[e].push_back(s);
        if (!br->noDataFlow) r->dataPredecessors[e].push_back(s);
      }
    }
  }
  {
    // START is not in nodes_ and has no action to run, so its outgoing edges and branches are kept
    // apart in inputChannels.
    auto d = dataEdges_.find(START);
    if (d != dataEdges_.end()) r->inputChannels.writeTo = d->second;
    auto c = controlEdges_.find(START);
    if (c != controlEdges_.end()) r->inputChannels.controls = c->second;
    auto b = branches_.find(START);
    if (b != branches_.end()) r->inputChannels.writeToBranches = b->second;
  }
  r->mergeConfigs = o.mergeConfigs;
  r->options = o;
  // Compile callbacks are done with once compiling ends; the runner does not
  // keep them (nor what they recorded) alive.
  r->options.callbacks.clear();
  r->inputType = expectedInputType_;
  r->outputType = expectedOutputType_;
  r->genericHelper = genericHelper_;
  r->handlerOnEdges = handlerOnEdges_;
  r->handlerPreNode = std::move(preNode);
  r->handlerPreBranch = handlerPreBranch_;
  // Joins data edges, control edges and branch ends without removing repeats: a plain edge from a
  // to b has both halves and so lists b twice. START gets no entry here.
  for (const auto& [key, call] : r->chanSubscribeTo) {
    std::vector<std::string>& succ = r->successors[key];
    succ = call.writeTo;
    succ.insert(succ.end(), call.controls.begin(), call.controls.end());
    for (const GraphBranchPtr& br : call.writeToBranches) {
      for (const auto& [e, _] : br->endNodes) succ.push_back(e);
    }
  }
  if (stateGenerator_) {
    // The generator is captured by copy, so the runner does not refer back to the graph. It runs
    // on each call of runCtx, which gives each prepared context its own internalState.
    auto gen = stateGenerator_;
    r->runCtx = [gen](const Context& c) {
      auto st = std::make_shared<internalState>();
      st->state = gen(c);
      return WithValue(c, graph_internal::stateKey, std::move(st));
    };
  }
  if (dag) {
    // Needs the predecessor table and the subscriptions complete, so it cannot move above the
    // loops that fill them.
    if (Error err = validateDAG(r->controlPredecessors, r->chanSubscribeTo)) return err;
    r->dag = true;
  }
  r->checkPointStore = o.checkPointStore;
  r->serializer = o.serializer ? o.serializer : std::make_shared<InternalSerializerAdapter>();
  r->interruptBeforeNodes = o.interruptBeforeNodes;
  r->interruptAfterNodes = o.interruptAfterNodes;
  if (dag && o.maxRunSteps > 0) return Error::New("cannot set max run steps in dag mode");
  // The default limit grows with the graph: 5 nodes give 15 steps. It is written to the runner's
  // copy, so the caller's options keep their zero.
  if (!dag && o.maxRunSteps == 0) r->options.maxRunSteps = static_cast<int>(nodes_.size()) + 10;
  // plan takes no arguments and can work just from what is already in the runner, so it stays
  // behind the assignments above.
  r->plan();

  // Set after the last step that can fail, so a failed compile leaves this graph open to changes.
  // Nested graphs that compiled before the failure are already closed.
  compiled_ = true;
  if (withCallbacks) {
    // Uses o and not r->options, whose callbacks have been cleared by now.
    std::shared_ptr<GraphInfo> info = toGraphInfo(o, *subInfos);
    for (const GraphCompileCallbackPtr& cb : o.callbacks) cb->OnFinish(ctx, info.get());
  }

  // The callables below share this one runner through a const pointer, which keeps it alive for as
  // long as one of them exists.
  std::shared_ptr<const graph_internal::runner> run = r;
  auto out = std::make_shared<composableRunnable>();
  // The options are checked once and then read in place, not copied.
  out->i = [run](const Context& c, const Any& in, const std::vector<Any>& os) -> Result<Any> {
    for (const Any& a : os) {
      if (a.As<Option>() == nullptr) return runnable_internal::optionTypeError(TypeOf<Option>(), a.type());
    }
    return run->invoke(c, in, graph_internal::optionList::boxed(os));
  };
  out->t = [run](const Context& c, streamReader in, const std::vector<Any>& os) -> Result<streamReader> {
    for (const Any& a : os) {
      if (a.As<Option>() == nullptr) {
        // The stream was handed over to this call and will not reach the runner, so it has to be
        // closed here before returning the error.
        in.close();
        return runnable_internal::optionTypeError(TypeOf<Option>(), a.type());
      }
    }
    return run->transform(c, std::move(in), graph_internal::optionList::boxed(os));
  };
  out->inputType = expectedInputType_;
  out->outputType = expectedOutputType_;
  out->genericHelper = genericHelper_;
  // The same calls for a typed caller, whose options need no boxing.
  o.typed.i = [run](const Context& c, const Any& in, const std::vector<Option>& os) -> Result<Any> {
    return run->invoke(c, in, os);
  };
  o.typed.t = [run](const Context& c, streamReader in, const std::vector<Option>& os) -> Result<streamReader> {
    return run->transform(c, std::move(in), os);
  };
  return composableRunnablePtr(std::move(out));
}

// Compiles a graph as the outermost one. It merges the process-wide callbacks with the given
// options and adds the meta and name that a nested graph would get from its node. graphName is
// written without a test and must not be null, while typed may be.
Result<composableRunnablePtr> graph::compileAnyGraph(const Context& ctx, const std::vector<GraphCompileOption>& opts,
                                                     std::string* graphName, typedOptionCalls* typed) {
  std::vector<GraphCompileOption> all;
  {
    // The lock covers just the copying of the list. Callbacks run later without it, so one of them
    // may call InitGraphCompileCallbacks without deadlocking.
    std::lock_guard<std::mutex> lk(globalCallbacksMu());
    if (!globalGraphCompileCallbacks().empty()) all.push_back(WithGraphCompileCallbacks(globalGraphCompileCallbacks()));
  }
  // The process-wide callbacks stand first, so they are called before those passed for this
  // compile.
  all.insert(all.end(), opts.begin(), opts.end());
  graphCompileOptions o;
  for (const GraphCompileOption& f : all) f(o);
  o.origOpts = all;
  Result<composableRunnablePtr> cr = compile(ctx, &o);
  if (!cr.ok()) return cr.error();
  // compile leaves meta and node info unset on its result, so they are added to a copy here.
  auto out = std::make_shared<composableRunnable>(*cr.value());
  auto meta = std::make_shared<executorMeta>();
  meta->component = cmp_;
  meta->isComponentCallbackEnabled = true;
  out->meta = std::move(meta);
  auto info = std::make_shared<nodeInfo>();
  info->name = o.graphName;
  out->nodeInfo = std::move(info);
  *graphName = o.graphName;
  if (typed != nullptr) *typed = std::move(o.typed);
  return composableRunnablePtr(std::move(out));
}

namespace graph_internal {

// Returns a function that prepares the context of one run. The run info is built once and shared
// by later calls. A runnable without meta is reported as a Graph component.
contextPreparer graphContextPreparer(composableRunnablePtr cr, std::string graphName) {
  auto runInfo = std::make_shared<internal::callbacks::RunInfo>();
  runInfo->Name = graphName;
  runInfo->Component = cr->meta ? cr->meta->component : components::Component{"Graph"};
  return [runInfo, graphName](const Context& ctx, const std::vector<Option>& opts) -> Context {
    // The address segment is added first, so the callback setup below works on a context that
    // already includes this graph.
    Context c = core::AppendAddressSegment(ctx, core::AddressSegmentRunnable, graphName);
    std::vector<internal::callbacks::HandlerPtr> hs;
    for (const Option& o : opts) {
      // Options with paths are aimed at particular nodes, so their handlers are left out here.
      // Just those without a path apply to the graph as a whole.
      if (o.paths.empty()) hs.insert(hs.end(), o.handler.begin(), o.handler.end());
    }
    // With no new handlers the existing ones are reused under this run info. Otherwise they are
    // appended to a manager already in the context, as in a nested call, or a new one is set up
    // when there is none.
    if (hs.empty()) return internal::callbacks::ReuseHandlers(c, runInfo);
    if (internal::callbacks::HasManager(c)) return internal::callbacks::AppendHandlers(c, runInfo, std::move(hs));
    return internal::callbacks::InitCallbacks(c, runInfo, std::move(hs));
  };
}

}  // namespace graph_internal

}  // namespace ravo::compose
