#include "ravo/framework/compose/tool_node.h"

#include <cxxabi.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <typeinfo>
#include <unordered_map>
#include <utility>

#include "ravo/framework/callbacks/interface.h"
#include "ravo/framework/compose/generic_helper.h"
#include "ravo/framework/compose/interrupt.h"
#include "ravo/framework/schema/register.h"
#include "ravo/platform/format.h"
#include "ravo/platform/panic.h"
#include "ravo/platform/task.h"

namespace ravo::compose {

namespace tool_node_internal {

using InvokeFn =
    std::function<Result<std::string>(const Context&, const std::string&, const std::vector<tool::Option>&)>;
using StreamFn = std::function<Result<schema::StreamReader<std::string>>(const Context&, const std::string&,
                                                                         const std::vector<tool::Option>&)>;

// The executable form of one tool: both calls present, the missing one
// derived from the other.
struct Executor {
  InvokeFn invoke;
  StreamFn stream;
};

// What callbacks are told about a tool.
struct ExecutorMeta {
  components::Component component;
  std::string implType;
  bool callbacksEnabled = false;
  // The run information of a call of this tool, made once with the table
  // (null for unknown tools, whose calls make their own).
  callbacks::RunInfoPtr runInfo;
};

struct ToolsTuple {
  std::unordered_map<std::string, size_t> indexes;
  std::vector<ExecutorMeta> meta;
  std::vector<std::shared_ptr<const Executor>> rps;
};

}  // namespace tool_node_internal

namespace {

using tool_node_internal::Executor;
using tool_node_internal::ExecutorMeta;
using tool_node_internal::InvokeFn;
using tool_node_internal::StreamFn;
using tool_node_internal::ToolsTuple;

struct ToolCallInfo {
  std::string toolCallID;
};
const ContextKey<ToolCallInfo> kToolCallInfoKey;

// The bare name of the object's dynamic type: namespaces and template
// arguments left out, as run information names an implementation.
std::string DynamicTypeName(const tool::BaseTool& t) {
  const char* mangled = typeid(t).name();
  int status = 0;
  char* readable = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
  std::string full = (status == 0 && readable != nullptr) ? readable : mangled;
  std::free(readable);
  // Cut template arguments, then keep what follows the last "::".
  if (auto lt = full.find('<'); lt != std::string::npos) full.resize(lt);
  if (auto sep = full.rfind("::"); sep != std::string::npos) full = full.substr(sep + 2);
  return full;
}

InvokeFn WrapInvokeWithCallbacks(InvokeFn fn) {
  return [fn = std::move(fn)](const Context& ctx, const std::string& in,
                              const std::vector<tool::Option>& opts) -> Result<std::string> {
    Context c = callbacks::OnStart(ctx, in);
    Result<std::string> out = fn(c, in, opts);
    if (!out.ok()) {
      callbacks::OnError(c, out.error());
      return out;
    }
    callbacks::OnEnd(c, *out);
    return out;
  };
}

StreamFn WrapStreamWithCallbacks(StreamFn fn) {
  return [fn = std::move(fn)](const Context& ctx, const std::string& in,
                              const std::vector<tool::Option>& opts) -> Result<schema::StreamReader<std::string>> {
    Context c = callbacks::OnStart(ctx, in);
    Result<schema::StreamReader<std::string>> out = fn(c, in, opts);
    if (!out.ok()) {
      callbacks::OnError(c, out.error());
      return out;
    }
    return callbacks::OnEndWithStreamOutput(c, std::move(*out)).second;
  };
}

// Fills in the missing call: invoke joins the stream; stream gives a
// one-chunk stream of the whole result.
std::shared_ptr<const Executor> MakeExecutor(InvokeFn invoke, StreamFn stream) {
  auto e = std::make_shared<Executor>();
  if (!invoke) {
    invoke = [stream](const Context& ctx, const std::string& in,
                      const std::vector<tool::Option>& opts) -> Result<std::string> {
      auto sr = stream(ctx, in, opts);
      if (!sr.ok()) return sr.error();
      return defaultImplConcatStreamReader(std::move(*sr));
    };
  }
  if (!stream) {
    stream = [invoke](const Context& ctx, const std::string& in,
                      const std::vector<tool::Option>& opts) -> Result<schema::StreamReader<std::string>> {
      auto out = invoke(ctx, in, opts);
      if (!out.ok()) return out.error();
      return schema::StreamReaderFromArray(std::vector<std::string>{std::move(*out)});
    };
  }
  e->invoke = std::move(invoke);
  e->stream = std::move(stream);
  return e;
}

Result<std::shared_ptr<const ToolsTuple>> ConvTools(const Context& ctx,
                                                     const std::vector<std::shared_ptr<tool::BaseTool>>& tools) {
  auto tuple = std::make_shared<ToolsTuple>();
  tuple->meta.reserve(tools.size());
  tuple->rps.reserve(tools.size());
  for (size_t i = 0; i < tools.size(); ++i) {
    const auto& bt = tools[i];
    if (!bt) {
      return Errorf("(NewToolNode) failed to get tool info at idx= %d: %w", i, Error::New("tool is nil"));
    }
    auto info = bt->Info(ctx);
    if (!info.ok()) return Errorf("(NewToolNode) failed to get tool info at idx= %d: %w", i, info.error());
    const std::string& name = info->Name;

    auto invokable = std::dynamic_pointer_cast<tool::InvokableTool>(bt);
    auto streamable = std::dynamic_pointer_cast<tool::StreamableTool>(bt);
    if (!invokable && !streamable) return Errorf("tool %s is not invokable or streamable", name);

    ExecutorMeta meta;
    meta.component = components::ComponentOfTool;
    auto [typeName, hasType] = components::GetType(bt);
    meta.implType = hasType ? typeName : DynamicTypeName(*bt);
    meta.callbacksEnabled = components::IsCallbacksEnabled(bt);
    meta.runInfo = std::make_shared<callbacks::RunInfo>(callbacks::RunInfo{name, meta.implType, meta.component});

    InvokeFn invoke;
    StreamFn stream;
    if (invokable) {
      invoke = [invokable](const Context& c, const std::string& in, const std::vector<tool::Option>& opts) {
        return invokable->InvokableRun(c, in, opts);
      };
    }
    if (streamable) {
      stream = [streamable](const Context& c, const std::string& in, const std::vector<tool::Option>& opts) {
        return streamable->StreamableRun(c, in, opts);
      };
    }

    tuple->indexes[name] = i;
    tuple->meta.push_back(std::move(meta));
    // The missing call is derived first and both calls are wrapped after, so
    // the streaming call of a tool that only returns whole results still
    // reports the streamed end to callbacks.
    auto executor = MakeExecutor(std::move(invoke), std::move(stream));
    if (!meta.callbacksEnabled) {
      auto wrapped = std::make_shared<Executor>();
      wrapped->invoke = WrapInvokeWithCallbacks(executor->invoke);
      wrapped->stream = WrapStreamWithCallbacks(executor->stream);
      executor = std::move(wrapped);
    }
    tuple->rps.push_back(std::move(executor));
  }
  return std::shared_ptr<const ToolsTuple>(std::move(tuple));
}

// One tool call of one node call. Each task is written only by the thread
// that runs it, and read after all tasks finished.
struct ToolCallTask {
  std::shared_ptr<const Executor> r;
  // The tool's metadata and its arguments are read where they are kept: in
  // the node's tool table and the input message (both held by the call's
  // setup, which outlives the tasks), or in `ownArg` for arguments an
  // arguments handler rewrote. Tasks sit in a list that never grows, so
  // `arg` may point into the task itself.
  const ExecutorMeta* meta = nullptr;
  std::string name;
  const std::string* arg = nullptr;
  std::string ownArg;
  std::string callID;
  bool executed = false;
  std::string output;
  schema::StreamReader<std::string> sOutput;
  Error err;
};

struct CallSetup {
  schema::MessagePtr input;  // the message actually used (the saved one on resume)
  std::map<std::string, std::string> executed;
  std::shared_ptr<const std::vector<tool::Option>> toolOptions;
  std::shared_ptr<const ToolsTuple> tuple;
};

std::shared_ptr<const ToolsInterruptAndRerunState> SavedState(const Context& ctx) {
  auto [wasInterrupted, hasState, state] = core::GetInterruptState<Any>(ctx);
  if (!wasInterrupted || !hasState) return nullptr;
  if (const auto* p = state.As<std::shared_ptr<ToolsInterruptAndRerunState>>()) return *p;
  if (const auto* v = state.As<ToolsInterruptAndRerunState>()) {
    return std::make_shared<const ToolsInterruptAndRerunState>(*v);
  }
  return nullptr;
}

void RunTask(const Context& ctx, ToolCallTask& task, const std::vector<tool::Option>& opts, bool stream) {
  if (task.executed) return;
  Context c = ctx;
  if (callbacks::HasHandlers(c)) {
    c = callbacks::ReuseHandlers(
        c, task.meta->runInfo ? task.meta->runInfo
                              : std::make_shared<callbacks::RunInfo>(callbacks::RunInfo{
                                    task.name, task.meta->implType, components::ComponentOfTool}));
  }
  c = WithValue(c, kToolCallInfoKey, ToolCallInfo{task.callID});
  c = core::AppendAddressSegment(c, core::AddressSegmentTool, task.name, task.callID);
  try {
    if (stream) {
      auto out = task.r->stream(c, *task.arg, opts);
      if (out.ok()) {
        task.sOutput = std::move(*out);
        task.executed = true;
      } else {
        task.err = out.error();
      }
    } else {
      auto out = task.r->invoke(c, *task.arg, opts);
      if (out.ok()) {
        task.output = std::move(*out);
        task.executed = true;
      } else {
        task.err = out.error();
      }
    }
  } catch (...) {
    task.err = PanicErrorFromCurrentException();
  }
}

}  // namespace

void RegisterToolsNodeTypes() {
  static std::once_flag once;
  std::call_once(once, [] {
    schema::RegisterName<ToolsInterruptAndRerunState>("_ravo_compose_tools_interrupt_and_rerun_state");
    schema::RegisterName<ToolsInterruptAndRerunExtra>("_ravo_compose_tools_interrupt_and_rerun_extra");
  });
}

namespace {
// Registration before main, for programs that decode before building a node.
[[maybe_unused]] const bool kRegistered = (RegisterToolsNodeTypes(), true);
}  // namespace

ToolsNodeOption WithToolOption(std::vector<tool::Option> opts) {
  return ToolsNodeOption{[opts = std::move(opts)](ToolsNodeOptions& o) {
    o.ToolOptions.insert(o.ToolOptions.end(), opts.begin(), opts.end());
  }};
}

ToolsNodeOption WithToolList(std::vector<std::shared_ptr<tool::BaseTool>> tools) {
  return ToolsNodeOption{[tools = std::move(tools)](ToolsNodeOptions& o) { o.ToolList = tools; }};
}

std::string GetToolCallID(const Context& ctx) {
  const ToolCallInfo* info = Value(ctx, kToolCallInfoKey);
  return info != nullptr ? info->toolCallID : std::string();
}

Result<std::shared_ptr<ToolsNode>> NewToolNode(const Context& ctx, const ToolsNodeConfig& config) {
  RegisterToolsNodeTypes();
  auto tuple = ConvTools(ctx, config.Tools);
  if (!tuple.ok()) return tuple.error();
  std::shared_ptr<ToolsNode> node(new ToolsNode());
  node->tuple_ = std::move(*tuple);
  node->unknownToolHandler_ = config.UnknownToolsHandler;
  node->executeSequentially_ = config.ExecuteSequentially;
  node->toolArgumentsHandler_ = config.ToolArgumentsHandler;
  return node;
}

namespace {

struct NodeParts {
  const UnknownToolsHandlerFunc& unknown;
  const ToolArgumentsHandlerFunc& args;
  bool sequential;
};

// Options, the table for this call and the input (the saved one on resume).
Result<CallSetup> Prepare(const Context& ctx, const schema::MessagePtr& input,
                          const std::vector<ToolsNodeOption>& opts,
                          const std::shared_ptr<const ToolsTuple>& nodeTuple) {
  ToolsNodeOptions o;
  for (const auto& opt : opts) {
    if (opt.apply) opt.apply(o);
  }
  CallSetup s;
  s.toolOptions = std::make_shared<const std::vector<tool::Option>>(std::move(o.ToolOptions));
  s.tuple = nodeTuple;
  if (o.ToolList) {
    auto t = ConvTools(ctx, *o.ToolList);
    if (!t.ok()) return Errorf("failed to convert tool list from call option: %w", t.error());
    s.tuple = std::move(*t);
  }
  s.input = input;
  if (auto saved = SavedState(ctx)) {
    s.input = saved->Input;
    s.executed = saved->ExecutedTools;
  }
  return s;
}

Result<std::shared_ptr<std::vector<ToolCallTask>>> GenToolCallTasks(const Context& ctx, const CallSetup& s,
                                                                    const NodeParts& parts, bool stream) {
  const schema::MessagePtr& input = s.input;
  const schema::RoleType role = input ? input->Role : schema::RoleType{};
  if (role != schema::Assistant) return Errorf("expected message role is Assistant, got %s", role);
  if (input->ToolCalls.empty()) return Error::New("no tool call found in input message");

  auto tasks = std::make_shared<std::vector<ToolCallTask>>(input->ToolCalls.size());
  for (size_t i = 0; i < input->ToolCalls.size(); ++i) {
    const schema::ToolCall& call = input->ToolCalls[i];
    ToolCallTask& t = (*tasks)[i];
    t.name = call.Function.Name;
    t.callID = call.ID;
    if (auto it = s.executed.find(call.ID); it != s.executed.end()) {
      t.arg = &call.Function.Arguments;
      t.executed = true;
      if (stream) {
        t.sOutput = schema::StreamReaderFromArray(std::vector<std::string>{it->second});
      } else {
        t.output = it->second;
      }
      continue;
    }
    if (auto idx = s.tuple->indexes.find(call.Function.Name); idx != s.tuple->indexes.end()) {
      t.r = s.tuple->rps[idx->second];
      t.meta = &s.tuple->meta[idx->second];
      if (parts.args) {
        // A panic of the user's handler fails the node like its error would.
        Result<std::string> arg = [&]() -> Result<std::string> {
          try {
            return parts.args(ctx, call.Function.Name, call.Function.Arguments);
          } catch (...) {
            return PanicErrorFromCurrentException();
          }
        }();
        if (!arg.ok()) {
          return Errorf("failed to executed tool[name:%s arguments:%s] arguments handler: %w", call.Function.Name,
                        call.Function.Arguments, arg.error());
        }
        t.ownArg = std::move(*arg);
        t.arg = &t.ownArg;
      } else {
        t.arg = &call.Function.Arguments;
      }
      continue;
    }
    if (parts.unknown) {
      UnknownToolsHandlerFunc handler = parts.unknown;
      t.r = MakeExecutor(
          [handler, name = call.Function.Name](const Context& c, const std::string& in,
                                               const std::vector<tool::Option>&) { return handler(c, name, in); },
          nullptr);
      static const ExecutorMeta* const kUnknownToolMeta =
          new ExecutorMeta{components::ComponentOfTool, "UnknownTool", false, nullptr};
      t.meta = kUnknownToolMeta;
      t.arg = &call.Function.Arguments;
      continue;
    }
    return Errorf("tool %s not found in toolsNode indexes", call.Function.Name);
  }
  return tasks;
}

// Out of line, as the tools run below it: what it needs for the calls beyond
// the first is not in the frame of the node's call.
[[gnu::noinline]] void RunTasks(const Context& ctx, const std::shared_ptr<std::vector<ToolCallTask>>& tasks,
                                const std::shared_ptr<const std::vector<tool::Option>>& opts, bool sequential,
                                bool stream) {
  if (sequential) {
    for (ToolCallTask& t : *tasks) RunTask(ctx, t, *opts, stream);
    return;
  }
  if (tasks->size() == 1) {
    RunTask(ctx, (*tasks)[0], *opts, stream);
    return;
  }
  auto wg = std::make_shared<WaitGroup>();
  for (size_t i = 1; i < tasks->size(); ++i) {
    if ((*tasks)[i].executed) continue;
    wg->Add(1);
    if (Error err = Go([ctx, tasks, opts, wg, i, stream] {
          // RunTask catches panics itself; nothing else here can throw.
          RunTask(ctx, (*tasks)[i], *opts, stream);
          wg->Done();
        })) {
      // No thread for the call: it fails like a call whose tool failed.
      (*tasks)[i].err = std::move(err);
      wg->Done();
    }
  }
  RunTask(ctx, (*tasks)[0], *opts, stream);
  wg->Wait();
}

// Records an interrupted call in both records and collects its error at the
// call's address.
void CollectInterrupt(const Context& ctx, const ToolCallTask& t, const Any& info, ToolsInterruptAndRerunExtra& extra,
                      ToolsInterruptAndRerunState& state, std::vector<Error>& errs) {
  extra.RerunTools.push_back(t.callID);
  state.RerunTools.push_back(t.callID);
  if (info.has_value()) extra.RerunExtraMap[t.callID] = info;
  errs.push_back(WrapInterruptAndRerunIfNeeded(ctx, AddressSegment{t.callID, core::AddressSegmentTool, ""}, t.err));
}

// The answer of an Invoke whose calls have run: their tool messages, or the
// composite interrupt of the calls that interrupted. Out of line, so that
// its records are not in the frame the tools run below.
[[gnu::noinline]] Result<std::vector<schema::MessagePtr>> InvokeResult(const Context& ctx,
                                                                      const CallSetup& setup,
                                                                      std::vector<ToolCallTask>& ts) {
  // Every call answered: the messages (the outputs moved into them, the
  // tasks are done with), and none of the records an interrupt keeps.
  if (std::none_of(ts.begin(), ts.end(), [](const ToolCallTask& t) { return static_cast<bool>(t.err); })) {
    std::vector<schema::MessagePtr> out(ts.size());
    for (size_t i = 0; i < ts.size(); ++i) {
      ToolCallTask& t = ts[i];
      if (!t.executed) continue;
      out[i] = schema::ToolMessage(std::move(t.output), t.callID);
      out[i]->ToolName = t.name;
    }
    return out;
  }

  auto extra = std::make_shared<ToolsInterruptAndRerunExtra>();
  extra->ToolCalls = setup.input->ToolCalls;
  auto state = std::make_shared<ToolsInterruptAndRerunState>();
  state->Input = setup.input;
  std::vector<Error> errs;
  for (const ToolCallTask& t : ts) {
    if (t.err) {
      auto [info, st, rerun] = IsInterruptRerunError(t.err);
      if (!rerun) return Errorf("failed to invoke tool[name:%s id:%s]: %w", t.name, t.callID, t.err);
      CollectInterrupt(ctx, t, info, *extra, *state, errs);
      continue;
    }
    if (t.executed) {
      extra->ExecutedTools[t.callID] = t.output;
      state->ExecutedTools[t.callID] = t.output;
    }
  }
  return CompositeInterrupt(ctx, Any(std::move(extra)), Any(std::move(state)), errs);
}

}  // namespace

Result<std::vector<schema::MessagePtr>> ToolsNode::Invoke(const Context& ctx, const schema::MessagePtr& input,
                                                          const std::vector<ToolsNodeOption>& opts) const {
  auto setup = Prepare(ctx, input, opts, tuple_);
  if (!setup.ok()) return setup.error();
  auto tasks = GenToolCallTasks(ctx, *setup, NodeParts{unknownToolHandler_, toolArgumentsHandler_, executeSequentially_},
                                false);
  if (!tasks.ok()) return tasks.error();
  RunTasks(ctx, *tasks, setup->toolOptions, executeSequentially_, false);
  return InvokeResult(ctx, *setup, **tasks);
}

Result<schema::StreamReader<std::vector<schema::MessagePtr>>> ToolsNode::Stream(
    const Context& ctx, const schema::MessagePtr& input, const std::vector<ToolsNodeOption>& opts) const {
  auto setup = Prepare(ctx, input, opts, tuple_);
  if (!setup.ok()) return setup.error();
  auto tasks = GenToolCallTasks(ctx, *setup, NodeParts{unknownToolHandler_, toolArgumentsHandler_, executeSequentially_},
                                true);
  if (!tasks.ok()) return tasks.error();
  RunTasks(ctx, *tasks, setup->toolOptions, executeSequentially_, true);
  std::vector<ToolCallTask>& ts = **tasks;

  // Streams not handed on are closed, so their producers stop.
  auto closeAll = [&ts] {
    for (ToolCallTask& t : ts) {
      if (t.sOutput) t.sOutput.Close();
    }
  };

  auto extra = std::make_shared<ToolsInterruptAndRerunExtra>();
  extra->ToolCalls = setup->input->ToolCalls;
  auto state = std::make_shared<ToolsInterruptAndRerunState>();
  state->Input = setup->input;
  std::vector<Error> errs;
  for (const ToolCallTask& t : ts) {
    if (!t.err) continue;
    auto [info, st, rerun] = IsInterruptRerunError(t.err);
    if (!rerun) {
      closeAll();
      return Errorf("failed to stream tool call %s: %w", t.callID, t.err);
    }
    CollectInterrupt(ctx, t, info, *extra, *state, errs);
  }

  if (!errs.empty()) {
    for (ToolCallTask& t : ts) {
      if (!t.executed) continue;
      auto joined = concatStreamReader(std::move(t.sOutput));
      t.sOutput = {};
      if (!joined.ok()) {
        closeAll();
        return Errorf("failed to concat tool[name:%s id:%s]'s stream output: %w", t.name, t.callID, joined.error());
      }
      extra->ExecutedTools[t.callID] = *joined;
      state->ExecutedTools[t.callID] = *joined;
    }
    return CompositeInterrupt(ctx, Any(std::move(extra)), Any(std::move(state)), errs);
  }

  const size_t n = ts.size();
  std::vector<schema::StreamReader<std::vector<schema::MessagePtr>>> converted;
  converted.reserve(n);
  for (size_t j = 0; j < n; ++j) {
    converted.push_back(schema::StreamReaderWithConvert(
        std::move(ts[j].sOutput), [j, n, id = ts[j].callID, name = ts[j].name](std::string chunk) {
          std::vector<schema::MessagePtr> msgs(n);
          msgs[j] = schema::ToolMessage(std::move(chunk), id, schema::WithToolName(name));
          return msgs;
        }));
  }
  return schema::MergeStreamReaders(std::move(converted));
}

}  // namespace ravo::compose
