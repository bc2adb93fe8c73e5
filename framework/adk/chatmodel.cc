#include "ravo/framework/adk/chatmodel.h"

#include <atomic>
#include <limits>

#include "ravo/framework/adk/flow.h"
#include "ravo/framework/adk/interrupt.h"
#include "ravo/framework/adk/producer.h"
#include "ravo/framework/adk/react.h"
#include "ravo/framework/adk/runctx.h"
#include "ravo/framework/callbacks/interface.h"
#include "ravo/framework/components/model/callback_extra.h"
#include "ravo/framework/components/prompt/interface.h"
#include "ravo/framework/components/tool/callback_extra.h"
#include "ravo/framework/compose/checkpoint.h"
#include "ravo/framework/compose/graph_state.h"
#include "ravo/framework/internal/core/resume.h"
#include "ravo/framework/internal/serialization/binary.h"
#include "ravo/framework/schema/concat.h"
#include "ravo/framework/schema/register.h"
#include "ravo/platform/format.h"
#include "ravo/platform/json.h"
#include "ravo/platform/panic.h"
#include "ravo/platform/task.h"

namespace ravo::adk {

// ---- per-run options ----

namespace {

struct chatModelAgentRunOptions {
  std::vector<model::Option> chatModelOptions;
  std::vector<tool::Option> toolOptions;
  std::map<std::string, std::vector<AgentRunOption>> agentToolOptions;
  adk::HistoryModifier historyModifier;
};

// The tool option record that carries agent options for agents running as
// tools, by tool name.
struct agentToolOptionsRecord {
  std::map<std::string, std::vector<AgentRunOption>> byTool;
};

}  // namespace

AgentRunOption WithChatModelOptions(std::vector<model::Option> opts) {
  return WrapImplSpecificOptFn<chatModelAgentRunOptions>(
      [opts = std::move(opts)](chatModelAgentRunOptions* o) { o->chatModelOptions = opts; });
}

AgentRunOption WithToolOptions(std::vector<tool::Option> opts) {
  return WrapImplSpecificOptFn<chatModelAgentRunOptions>(
      [opts = std::move(opts)](chatModelAgentRunOptions* o) { o->toolOptions = opts; });
}

AgentRunOption WithAgentToolRunOptions(std::map<std::string, std::vector<AgentRunOption>> opts) {
  return WrapImplSpecificOptFn<chatModelAgentRunOptions>(
      [opts = std::move(opts)](chatModelAgentRunOptions* o) { o->agentToolOptions = opts; });
}

AgentRunOption WithHistoryModifier(adk::HistoryModifier f) {
  return WrapImplSpecificOptFn<chatModelAgentRunOptions>(
      [f = std::move(f)](chatModelAgentRunOptions* o) { o->historyModifier = f; });
}

tool::Option withAgentToolOptions(std::string toolName, std::vector<AgentRunOption> opts) {
  return tool::WrapImplSpecificOptFn<agentToolOptionsRecord>(
      [toolName = std::move(toolName), opts = std::move(opts)](agentToolOptionsRecord* r) {
        r->byTool[toolName] = opts;
      });
}

std::vector<AgentRunOption> getAgentToolOptions(const std::string& toolName, const std::vector<tool::Option>& opts) {
  auto rec = tool::GetImplSpecificOptions(agentToolOptionsRecord{}, opts);
  auto it = rec.byTool.find(toolName);
  return it == rec.byTool.end() ? std::vector<AgentRunOption>{} : it->second;
}

// ---- checkpoint slot and serializer of the graph ----

// Holds at most one checkpoint, whatever its ID: the one the graph writes
// when it is interrupted, or the one it is resumed from. The bytes are kept
// in an Any, whose copies share them: the one resumed from is shared with the
// resume information, and the one written is shared with the agent's
// interrupt state, so that each is kept once.
class mockStore : public core::CheckPointStore {
 public:
  mockStore() = default;
  explicit mockStore(Any resumeBytes) : bytes_(std::move(resumeBytes)), valid_(true) {}

  Result<std::optional<std::string>> Get(const Context&, const std::string&) override {
    Any bytes = Bytes();
    if (!bytes.has_value()) return std::optional<std::string>{};
    return std::optional<std::string>(*bytes.As<std::string>());
  }
  Error Set(const Context&, const std::string&, std::string checkPoint) override {
    std::lock_guard<std::mutex> lk(mu_);
    bytes_ = Any(std::move(checkPoint));
    valid_ = true;
    return nullptr;
  }

  // What Get would return, as an Any holding a std::string that shares the
  // bytes held; absent when there are none.
  Any Bytes() {
    std::lock_guard<std::mutex> lk(mu_);
    if (!valid_) return Any();
    if (bytes_.Is<std::string>()) return bytes_;
    return Any(std::string());
  }

 private:
  std::mutex mu_;
  Any bytes_;  // a std::string
  bool valid_ = false;
};

namespace {

// The graph of an agent is compiled once and shared by all its runs, which
// may run at once; each run keeps its checkpoint in a slot of its own, found
// in the run's Context by the one store the graph was compiled with.
const ContextKey<std::shared_ptr<mockStore>> kRunStoreKey;

class runStore : public core::CheckPointStore {
 public:
  Result<std::optional<std::string>> Get(const Context& ctx, const std::string& id) override {
    auto slot = find(ctx);
    if (!slot) return Error::New("ChatModelAgent: the run has no checkpoint slot");
    return slot->Get(ctx, id);
  }
  Error Set(const Context& ctx, const std::string& id, std::string checkPoint) override {
    auto slot = find(ctx);
    if (!slot) return Error::New("ChatModelAgent: the run has no checkpoint slot");
    return slot->Set(ctx, id, std::move(checkPoint));
  }

 private:
  static std::shared_ptr<mockStore> find(const Context& ctx) {
    const std::shared_ptr<mockStore>* slot = Value(ctx, kRunStoreKey);
    return slot ? *slot : nullptr;
  }
};

std::shared_ptr<mockStore> newEmptyStore() { return std::make_shared<mockStore>(); }
std::shared_ptr<mockStore> newResumeStore(Any bytes) { return std::make_shared<mockStore>(std::move(bytes)); }

class recordSerializer : public compose::Serializer {
 public:
  Result<std::string> Marshal(const Any& v) const override { return serialization::MarshalBinary(v); }
  Error Unmarshal(std::string_view data, ValueRef dst) const override {
    return serialization::UnmarshalBinary(data, dst);
  }
};

const char* const kMockCheckPointID = "adk_react_mock_key";

// ---- the transfer tool ----

struct transferParams {
  std::string AgentName;
};
RAVO_DESCRIBE(transferParams, RAVO_FIELD(AgentName, R"(json:"agent_name")"))

class transferToAgent : public tool::InvokableTool {
 public:
  Result<schema::ToolInfo> Info(const Context&) override {
    auto p = std::make_shared<schema::ParameterInfo>();
    p->Type = schema::String;
    p->Desc = "the name of the agent to transfer to";
    p->Required = true;
    schema::ToolInfo info;
    info.Name = TransferToAgentToolName;
    info.Desc = "Transfer the question to another agent.";
    info.ParamsOneOf = schema::NewParamsOneOfByParamInfos({{"agent_name", p}});
    return info;
  }

  Result<std::string> InvokableRun(const Context& ctx, const std::string& argumentsInJSON,
                                   const std::vector<tool::Option>&) override {
    transferParams params;
    if (Error e = UnmarshalJSON(argumentsInJSON, &params)) return e;
    if (Error e = SendToolGenAction(ctx, TransferToAgentToolName, NewTransferToAgentAction(params.AgentName))) {
      return e;
    }
    return Sprintf("successfully transferred to agent [%s]", params.AgentName);
  }
};

Error setOutputToSession(const Context& ctx, const MessagePtr& msg, MessageStreamReader msgStream,
                         const std::string& outputKey) {
  if (msgStream) {
    auto joined = schema::ConcatMessageStream(std::move(msgStream));
    if (!joined.ok()) return joined.error();
    AddSessionValue(ctx, outputKey, Any((*joined)->Content));
    return nullptr;
  }
  AddSessionValue(ctx, outputKey, Any(msg ? msg->Content : std::string()));
  return nullptr;
}

AgentEventPtr errorEvent(Error err) {
  auto e = std::make_shared<AgentEvent>();
  e->Err = std::move(err);
  return e;
}

// Replaces the conversation kept in the graph state.
compose::Option historyModifierOption(adk::HistoryModifier modifier) {
  return compose::WithStateModifier(
      [modifier = std::move(modifier)](const Context& ctx, const compose::NodePath&, Any state) -> Error {
        const StatePtr* st = state.As<StatePtr>();
        if (st == nullptr || !*st) return Errorf("unexpected state type: %T, expected: %T", state, StatePtr{});
        (*st)->Messages = modifier(ctx, (*st)->Messages);
        return nullptr;
      });
}

std::vector<compose::Option> getComposeOptions(const std::vector<AgentRunOption>& opts) {
  auto o = GetImplSpecificOptions(chatModelAgentRunOptions{}, opts);
  std::vector<compose::Option> out;
  if (!o.chatModelOptions.empty()) out.push_back(compose::WithChatModelOption(o.chatModelOptions));
  std::vector<tool::Option> toolOpts = o.toolOptions;
  for (const auto& [name, agentOpts] : o.agentToolOptions) toolOpts.push_back(withAgentToolOptions(name, agentOpts));
  if (!toolOpts.empty()) out.push_back(compose::WithToolsNodeOption(compose::WithToolOption(std::move(toolOpts))));
  if (o.historyModifier) out.push_back(historyModifierOption(o.historyModifier));
  return out;
}

// ---- the callback listener of one graph run ----

struct cbHandler {
  AgentEventGenerator gen;
  std::string agentName;
  bool enableStreaming = false;
  std::shared_ptr<mockStore> store;
  std::mutex rdMu;
  AgentEventPtr returnDirectlyToolEvent;  // guarded by rdMu
  Context ctx;
  // The run's own address, held by `ctx`.
  const core::Address* addr = nullptr;

  // Whether the callback comes from this run's graph itself (depth 1), one
  // of its nodes (2) or a tool call inside its tools node (3).
  bool mine(const Context& cbCtx, size_t depth) const {
    const core::Address& a = core::CurrentAddress(cbCtx);
    return a.size() == addr->size() + depth && a.HasPrefix(*addr);
  }

  void setReturnDirectlyEvent(AgentEventPtr e) {
    std::lock_guard<std::mutex> lk(rdMu);
    returnDirectlyToolEvent = std::move(e);
  }
  AgentEventPtr takeReturnDirectlyEvent() {
    std::lock_guard<std::mutex> lk(rdMu);
    return std::move(returnDirectlyToolEvent);
  }

  void sendToolEvent(const Context& cbCtx, AgentEventPtr event) {
    auto [id, has] = getReturnDirectlyToolCallID(cbCtx);
    if (has && id == compose::GetToolCallID(cbCtx)) {
      setReturnDirectlyEvent(std::move(event));
    } else {
      gen.Send(std::move(event));
    }
  }

  void onGraphError(const Error& err) {
    auto [graphInfo, isInterrupt] = compose::ExtractInterruptInfo(err);
    if (!isInterrupt) {
      gen.Send(errorEvent(err));
      return;
    }
    // The checkpoint the graph has just written, shared with the slot.
    Any bytes = store->Bytes();
    if (!bytes.has_value()) {
      auto e = errorEvent(Error::New("interrupt has happened, but cannot find interrupt info"));
      e->AgentName = agentName;
      gen.Send(std::move(e));
      return;
    }
    // The graph's interrupt points become the one child of the agent's own
    // interrupt; their states travel in the checkpoint bytes.
    std::vector<core::InterruptSignalPtr> subs;
    if (auto sub = core::FromInterruptContexts(graphInfo->InterruptContexts)) subs.push_back(std::move(sub));
    auto info = std::make_shared<ChatModelAgentInterruptInfo>();
    info->Info = graphInfo;
    info->Data = *bytes.As<std::string>();
    AgentEventPtr event = CompositeInterrupt(ctx, Any(graphInfo), std::move(bytes), std::move(subs));
    if (event->Err) {
      gen.Send(std::move(event));
      return;
    }
    event->Action->Interrupted->Data = Any(info);
    event->AgentName = agentName;
    gen.Send(std::move(event));
  }
};

// The run's callback handler: turns the outputs of the model, of each tool
// call and of the tools node into agent events, and the graph's interrupt
// into the agent's. One object per run, holding the run's listener weakly
// (callbacks that come after the run has ended do nothing); it answers only
// for the moments it acts on, so the manager skips it everywhere else.
class reactCallbacks final : public callbacks::Handler, public callbacks::TimingChecker {
 public:
  explicit reactCallbacks(const std::shared_ptr<cbHandler>& h) : weak_(h) {}

  bool Needed(const Context&, const callbacks::RunInfoPtr& info, callbacks::CallbackTiming timing) const override {
    switch (kindOf(info)) {
      case kind::model:
      case kind::tool:
      case kind::toolsNode:
        return timing.value == callbacks::TimingOnEnd.value ||
               timing.value == callbacks::TimingOnEndWithStreamOutput.value;
      case kind::graph: return timing.value == callbacks::TimingOnError.value;
      case kind::other: return false;
    }
    return false;
  }

  Context OnEnd(const Context& ctx, const callbacks::RunInfoPtr& info, const callbacks::CallbackOutput& output) override {
    switch (kindOf(info)) {
      case kind::model: {
        auto h = weak_.lock();
        if (!h || !h->mine(ctx, 2)) return ctx;
        auto out = model::ConvCallbackOutput(output);
        h->gen.Send(EventFromMessage(out ? out->Message : nullptr, {}, schema::Assistant, ""));
        return ctx;
      }
      case kind::tool: {
        auto h = weak_.lock();
        if (!h || !h->mine(ctx, 3)) return ctx;
        auto out = tool::ConvCallbackOutput(output);
        const std::string& toolName = info->Name;
        // The tool name is set on the message directly: a name option would
        // cost a function object and a list per call.
        auto msg = schema::ToolMessage(out ? out->Response : std::string(), compose::GetToolCallID(ctx));
        msg->ToolName = toolName;
        auto event = EventFromMessage(std::move(msg), {}, schema::Tool, toolName);
        event->Action = popToolGenAction(ctx, toolName);
        h->sendToolEvent(ctx, std::move(event));
        return ctx;
      }
      case kind::toolsNode: flush(ctx); return ctx;
      default: return ctx;
    }
  }

  Context OnEndWithStreamOutput(const Context& ctx, const callbacks::RunInfoPtr& info,
                                schema::StreamReader<callbacks::CallbackOutput> output) override {
    const kind k = kindOf(info);
    auto h = weak_.lock();
    if (k == kind::model && h && h->mine(ctx, 2)) {
      auto msgs = schema::StreamReaderWithConvert(std::move(output), [](Any item) -> Result<MessagePtr> {
        auto o = model::ConvCallbackOutput(item);
        if (!o) return schema::ErrNoValue;
        return o->Message;
      });
      h->gen.Send(EventFromMessage(nullptr, std::move(msgs), schema::Assistant, ""));
      return ctx;
    }
    if (k == kind::tool && h && h->mine(ctx, 3)) {
      const std::string& toolName = info->Name;
      std::string callID = compose::GetToolCallID(ctx);
      auto msgs = schema::StreamReaderWithConvert(std::move(output), [callID](Any item) -> Result<MessagePtr> {
        auto o = tool::ConvCallbackOutput(item);
        if (!o) return schema::ErrNoValue;
        return schema::ToolMessage(o->Response, callID);
      });
      h->sendToolEvent(ctx, EventFromMessage(nullptr, std::move(msgs), schema::Tool, toolName));
      return ctx;
    }
    // Nobody else reads this copy of the stream.
    output.Close();
    if (k == kind::toolsNode) flush(ctx);
    return ctx;
  }

  Context OnError(const Context& ctx, const callbacks::RunInfoPtr& info, const Error& err) override {
    if (kindOf(info) != kind::graph) return ctx;
    auto h = weak_.lock();
    if (h && h->mine(ctx, 1)) h->onGraphError(err);
    return ctx;
  }

  Context OnStart(const Context& ctx, const callbacks::RunInfoPtr&, const callbacks::CallbackInput&) override {
    return ctx;
  }
  Context OnStartWithStreamInput(const Context& ctx, const callbacks::RunInfoPtr&,
                                 schema::StreamReader<callbacks::CallbackInput> input) override {
    input.Close();
    return ctx;
  }

 private:
  enum class kind { other, model, tool, toolsNode, graph };

  static kind kindOf(const callbacks::RunInfoPtr& info) {
    if (!info) return kind::other;
    static const components::Component toolsNodeComponent{"ToolsNode"};
    static const components::Component graphComponent{"Graph"};
    const components::Component& c = info->Component;
    if (c == components::ComponentOfChatModel) return kind::model;
    if (c == components::ComponentOfTool) return kind::tool;
    if (c == toolsNodeComponent) return kind::toolsNode;
    if (c == graphComponent) return kind::graph;
    return kind::other;
  }

  // The end of the tools node: a tool event held back because its tool
  // returns directly goes out after the other tools' events.
  void flush(const Context& ctx) const {
    auto h = weak_.lock();
    if (!h || !h->mine(ctx, 2)) return;
    if (auto e = h->takeReturnDirectlyEvent()) h->gen.Send(std::move(e));
  }

  std::weak_ptr<cbHandler> weak_;
};

}  // namespace

void RavoDescribe(RecordBuilder<ChatModelAgentInterruptInfo>& b) {
  b.Add<std::shared_ptr<compose::InterruptInfo>>(
      "Info", [](void* p) -> void* { return &static_cast<ChatModelAgentInterruptInfo*>(p)->Info; });
  b.Add<std::string>("Data", [](void* p) -> void* { return &static_cast<ChatModelAgentInterruptInfo*>(p)->Data; });
}

// ---- the agent ----

Result<std::vector<MessagePtr>> defaultGenModelInput(const Context& ctx, const std::string& instruction,
                                                     const std::shared_ptr<AgentInput>& input) {
  std::vector<MessagePtr> msgs;
  if (!instruction.empty()) {
    MessagePtr sys = schema::SystemMessage(instruction);
    auto values = GetSessionValues(ctx);
    if (!values.empty()) {
      auto formatted = prompt::FromMessages(schema::FString, sys)->Format(ctx, values);
      if (!formatted.ok()) return formatted.error();
      msgs = std::move(formatted).value();
    } else {
      // Sized for the input as well: one allocation for the whole list.
      msgs.reserve(1 + (input ? input->Messages.size() : 0));
      msgs.push_back(std::move(sys));
    }
  }
  if (input) msgs.insert(msgs.end(), input->Messages.begin(), input->Messages.end());
  return msgs;
}

ChatModelAgent::ChatModelAgent(const ChatModelAgentConfig& config)
    : name_(config.Name),
      description_(config.Description),
      instruction_(config.Instruction),
      model_(config.Model),
      toolsConfig_(config.ToolsConfig),
      genModelInput_(config.GenModelInput ? config.GenModelInput : adk::GenModelInput(defaultGenModelInput)),
      outputKey_(config.OutputKey),
      maxIterations_(config.MaxIterations),
      exit_(config.Exit) {}

Result<std::shared_ptr<ChatModelAgent>> NewChatModelAgent(const Context&, const ChatModelAgentConfig& config) {
  if (config.Name.empty()) return Error::New("agent 'Name' is required");
  if (config.Description.empty()) return Error::New("agent 'Description' is required");
  if (!config.Model) return Error::New("agent 'Model' is required");
  return std::make_shared<ChatModelAgent>(config);
}

std::string ChatModelAgent::Description(const Context&) { return description_; }
std::string ChatModelAgent::Name(const Context&) { return name_; }

namespace {
const char* const kFrozen = "agent has been frozen after run";
}  // namespace

Error ChatModelAgent::OnSetSubAgents(const Context&, const std::vector<AgentPtr>& subAgents) {
  std::lock_guard<std::mutex> lk(configMu_);
  if (frozen_.load() == 1) return Error::New(kFrozen);
  if (!subAgents_.empty()) return Error::New("agent's sub-agents has already been set");
  subAgents_ = subAgents;
  return nullptr;
}

Error ChatModelAgent::OnSetAsSubAgent(const Context&, const AgentPtr& parent) {
  std::lock_guard<std::mutex> lk(configMu_);
  if (frozen_.load() == 1) return Error::New(kFrozen);
  if (hasParent_) return Error::New("agent has already been set as a sub-agent of another agent");
  hasParent_ = parent != nullptr;
  // A wrapper handed in as the parent may be a copy nobody keeps; the agent
  // inside it is shared by every copy and answers for it (name and
  // description), so that is the one to point back at.
  if (auto fa = std::dynamic_pointer_cast<flowAgent>(parent)) {
    parentAgent_ = fa->agent();
  } else {
    parentAgent_ = parent;
  }
  return nullptr;
}

Error ChatModelAgent::OnDisallowTransferToParent(const Context&) {
  std::lock_guard<std::mutex> lk(configMu_);
  if (frozen_.load() == 1) return Error::New(kFrozen);
  disallowTransferToParent_ = true;
  return nullptr;
}

namespace {

ChatModelAgent::runFunc errorRun(Error err) {
  return [err](const Context&, const std::shared_ptr<AgentInput>&, const AgentEventGenerator& gen,
               const std::shared_ptr<mockStore>&, const std::vector<compose::Option>&) { gen.Send(errorEvent(err)); };
}

}  // namespace

std::shared_ptr<const ChatModelAgent::runFunc> ChatModelAgent::buildRunFunc(const Context& ctx) {
  std::call_once(once_, [&] { run_ = std::make_shared<const runFunc>(makeRunFunc(ctx)); });
  return run_;
}

namespace {

// The graph's options for one run: the caller's, then the callbacks that
// turn the graph's work into events. This and streamGraph are out of line:
// the whole graph run nests below the frame that calls the graph, which need
// not hold the large option records made here or the streamed answer.
[[gnu::noinline]] std::vector<compose::Option> graphRunOptions(const std::vector<compose::Option>& opts,
                                                               const std::shared_ptr<cbHandler>& h) {
  std::vector<compose::Option> all;
  all.reserve(opts.size() + 1);
  all.insert(all.end(), opts.begin(), opts.end());
  all.push_back(compose::WithCallbacks(std::make_shared<reactCallbacks>(h)));
  return all;
}

// A streamed run of the graph: its answer goes to the session under
// `outputKey`, or is closed.
[[gnu::noinline]] void streamGraph(const compose::Runnable<std::vector<MessagePtr>, MessagePtr>& graph,
                                   const Context& ctx, const std::vector<MessagePtr>& msgs,
                                   const std::vector<compose::Option>& all, const AgentEventGenerator& gen,
                                   const std::string& outputKey) {
  auto sr = graph.Stream(ctx, msgs, all);
  if (!sr.ok()) return;
  if (!outputKey.empty()) {
    if (Error e = setOutputToSession(ctx, nullptr, std::move(sr).value(), outputKey)) gen.Send(errorEvent(e));
  } else {
    sr->Close();
  }
}

}  // namespace

ChatModelAgent::runFunc ChatModelAgent::makeRunFunc(const Context& ctx) {
  std::lock_guard<std::mutex> lk(configMu_);
  struct freeze {
    std::atomic<uint32_t>& f;
    ~freeze() { f.store(1); }
  } fr{frozen_};

  std::string instruction = instruction_;
  auto toolsNodeConf = std::make_shared<compose::ToolsNodeConfig>(
      static_cast<const compose::ToolsNodeConfig&>(toolsConfig_));
  std::map<std::string, bool> returnDirectly = toolsConfig_.ReturnDirectly;

  std::vector<AgentPtr> targets = subAgents_;
  if (AgentPtr parent = parentAgent_.lock(); parent && !disallowTransferToParent_) targets.push_back(parent);
  if (!targets.empty()) {
    instruction = instruction + "\n\n" + genTransferToAgentInstruction(ctx, targets);
    toolsNodeConf->Tools.push_back(std::make_shared<transferToAgent>());
    returnDirectly[TransferToAgentToolName] = true;
  }
  if (exit_) {
    toolsNodeConf->Tools.push_back(exit_);
    auto info = exit_->Info(ctx);
    if (!info.ok()) {
      return errorRun(info.error());
    }
    returnDirectly[info->Name] = true;
  }

  auto genInput = genModelInput_;
  auto model = model_;
  auto outputKey = outputKey_;
  std::string name = name_;

  if (toolsNodeConf->Tools.empty()) {
    return [genInput, model, outputKey, instruction](const Context& ctx, const std::shared_ptr<AgentInput>& input,
                                                     const AgentEventGenerator& gen,
                                                     const std::shared_ptr<mockStore>&,
                                                     const std::vector<compose::Option>&) {
      auto msgs = genInput(ctx, instruction, input);
      if (!msgs.ok()) return gen.Send(errorEvent(msgs.error()));
      bool streaming = input && input->EnableStreaming;
      if (streaming) {
        auto sr = model->Stream(ctx, *msgs);
        if (!sr.ok()) return gen.Send(errorEvent(sr.error()));
        if (outputKey.empty()) return gen.Send(EventFromMessage(nullptr, std::move(sr).value(), schema::Assistant, ""));
        auto copies = sr->Copy(2);
        gen.Send(EventFromMessage(nullptr, copies[1], schema::Assistant, ""));
        if (Error e = setOutputToSession(ctx, nullptr, copies[0], outputKey)) gen.Send(errorEvent(e));
        return;
      }
      auto msg = model->Generate(ctx, *msgs);
      if (!msg.ok()) return gen.Send(errorEvent(msg.error()));
      gen.Send(EventFromMessage(*msg, {}, schema::Assistant, ""));
      if (!outputKey.empty()) {
        if (Error e = setOutputToSession(ctx, *msg, {}, outputKey)) gen.Send(errorEvent(e));
      }
    };
  }

  reactConfig conf;
  conf.model = model_;
  conf.toolsConfig = toolsNodeConf;
  conf.toolsReturnDirectly = returnDirectly;
  conf.agentName = name_;
  conf.maxIterations = maxIterations_;
  auto g = newReact(ctx, conf);
  if (!g.ok()) {
    return errorRun(g.error());
  }
  auto compiled = std::move(g).value()->Compile(
      ctx, {compose::WithGraphName("React"), compose::WithCheckPointStore(std::make_shared<runStore>()),
            compose::WithSerializer(std::make_shared<recordSerializer>()),
            compose::WithMaxRunSteps(std::numeric_limits<int>::max())});
  if (!compiled.ok()) {
    Error err = compiled.error();
    return [err, name](const Context&, const std::shared_ptr<AgentInput>&, const AgentEventGenerator& gen,
                       const std::shared_ptr<mockStore>&, const std::vector<compose::Option>&) {
      auto e = errorEvent(err);
      e->AgentName = name;
      gen.Send(std::move(e));
    };
  }
  auto runnable = std::move(compiled).value();
  return [runnable, genInput, outputKey, instruction, name](
             const Context& runCtx, const std::shared_ptr<AgentInput>& input, const AgentEventGenerator& gen,
             const std::shared_ptr<mockStore>& store, const std::vector<compose::Option>& opts) {
    const Context ctx = WithValue(runCtx, kRunStoreKey, store);
    auto msgs = genInput(ctx, instruction, input);
    if (!msgs.ok()) return gen.Send(errorEvent(msgs.error()));

    auto h = std::make_shared<cbHandler>();
    h->gen = gen;
    h->agentName = name;
    h->enableStreaming = input && input->EnableStreaming;
    h->store = store;
    h->ctx = ctx;
    h->addr = &core::CurrentAddress(h->ctx);
    const std::vector<compose::Option> all = graphRunOptions(opts, h);

    if (h->enableStreaming) return streamGraph(*runnable, ctx, *msgs, all, gen, outputKey);
    auto out = runnable->Invoke(ctx, *msgs, all);
    if (!out.ok()) return;
    if (!outputKey.empty()) {
      if (Error e = setOutputToSession(ctx, *out, {}, outputKey)) gen.Send(errorEvent(e));
    }
  };
}

AgentEventIterator ChatModelAgent::startRun(const Context& ctx, std::shared_ptr<AgentInput> input,
                                            std::shared_ptr<mockStore> store, std::vector<compose::Option> opts) {
  std::shared_ptr<const runFunc> run = buildRunFunc(ctx);
  opts.push_back(compose::WithCheckPointID(kMockCheckPointID));
  const bool streaming = input && input->EnableStreaming;
  auto body = [run = std::move(run), ctx, input = std::move(input), store = std::move(store),
               opts = std::move(opts)](const AgentEventGenerator& gen) {
    closeOnExit closer{gen};
    try {
      (*run)(ctx, input, gen, store, opts);
    } catch (...) {
      sendPanicEvent(gen);
    }
  };
  if (streaming) {
    // A streamed answer is read while the model still writes it: the run
    // goes on in a task of its own and its events reach the reader at once.
    auto [iter, gen] = NewAsyncIteratorPair<AgentEventPtr>();
    startProducer(gen, [body = std::move(body), gen = gen] { body(gen); });
    return iter;
  }
  // Whole answers: the run is done by the reader's first Next(), on the
  // reader's thread, which would only wait for it otherwise; no task is
  // started and no event crosses a thread.
  return NewPulledIterator<AgentEventPtr>(std::move(body));
}

AgentEventIterator ChatModelAgent::Run(const Context& ctx, const std::shared_ptr<AgentInput>& input,
                                       const std::vector<AgentRunOption>& options) {
  return startRun(ctx, input, newEmptyStore(), getComposeOptions(options));
}

AgentEventIterator ChatModelAgent::Resume(const Context& ctx, const std::shared_ptr<ResumeInfo>& info,
                                          const std::vector<AgentRunOption>& options) {
  buildRunFunc(ctx);
  std::vector<compose::Option> opts = getComposeOptions(options);
  if (!info || !info->InterruptState.has_value()) {
    return genErrorIter(Errorf("ChatModelAgent.Resume: agent '%s' was asked to resume but has no state", name_));
  }
  const std::string* bytes = info->InterruptState.As<std::string>();
  if (bytes == nullptr) {
    return genErrorIter(
        Errorf("ChatModelAgent.Resume: agent '%s' was asked to resume but has invalid interrupt state type: %T", name_,
               info->InterruptState));
  }
  if (info->ResumeData.has_value()) {
    const ChatModelAgentResumeData* data = info->ResumeData.As<ChatModelAgentResumeData>();
    if (data == nullptr) {
      if (auto p = info->ResumeData.As<std::shared_ptr<ChatModelAgentResumeData>>(); p && *p) data = p->get();
    }
    if (data == nullptr) {
      return genErrorIter(
          Errorf("ChatModelAgent.Resume: agent '%s' was asked to resume but has invalid resume data type: %T", name_,
                 info->ResumeData));
    }
    if (data->HistoryModifier) opts.push_back(historyModifierOption(data->HistoryModifier));
  }
  auto input = std::make_shared<AgentInput>();
  input->EnableStreaming = info->EnableStreaming;
  return startRun(ctx, std::move(input), newResumeStore(info->InterruptState), std::move(opts));
}

void RegisterChatModelAgentTypes() {
  static std::once_flag once;
  std::call_once(once, [] {
    schema::RegisterName<ChatModelAgentInterruptInfo>("_ravo_adk_chat_model_agent_interrupt_info");
  });
}

namespace {
[[maybe_unused]] const bool kRegistered = (RegisterChatModelAgentTypes(), true);
}  // namespace

}  // namespace ravo::adk
