/*
 * Drives the tools node through its whole and streamed entry points with small scripted tools, and
 * checks the messages, errors, interrupt signals and callbacks that come back. A test typically
 * wraps lambdas as tools, builds a node from them, sends it one assistant message and compares the
 * outcome. Where both modes are covered, the stream is first folded into the shape of a whole
 * result, so one set of assertions serves both. Call counters on the tools show which calls really
 * ran. The interrupt test goes furthest: it takes the signal of a first run, passes its states
 * through the checkpoint encoding and resumes the same node from a fresh context.
 */
#include "ravo/framework/compose/tool_node.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "ravo/framework/callbacks/interface.h"
#include "ravo/framework/compose/interrupt.h"
#include "ravo/framework/internal/serialization/serializer.h"
#include "ravo/framework/schema/concat.h"
#include "ravo/platform/format.h"
#include "ravo/platform/panic.h"
#include "ravo/platform/task.h"

namespace ravo::compose {
namespace {

using schema::MessagePtr;
using RunFn = std::function<Result<std::string>(const Context&, const std::string&, const std::vector<tool::Option>&)>;

// An invokable tool driven by a function; counts its calls.
class FnTool : public tool::InvokableTool {
 public:
  FnTool(std::string name, RunFn fn) : name_(std::move(name)), fn_(std::move(fn)) {}
  Result<schema::ToolInfo> Info(const Context&) override {
    schema::ToolInfo info;
    info.Name = name_;
    return info;
  }
  // Counts before running the function, so a call that fails, interrupts or throws is counted too.
  // The resume test depends on this: its reviewing tool reaches 2 through one interrupted and one
  // finished run.
  Result<std::string> InvokableRun(const Context& ctx, const std::string& args,
                                   const std::vector<tool::Option>& opts) override {
    calls.fetch_add(1);
    return fn_(ctx, args, opts);
  }
  // Atomic because several calls of one message may name the same tool and run on different
  // threads at once.
  std::atomic<int> calls{0};

 private:
  std::string name_;
  // Run without a lock, possibly by several calls at the same time, so a function that touches
  // captured state has to guard that state itself.
  RunFn fn_;
};

// A tool that names its implementation.
class TypedTool : public FnTool, public components::Typer {
 public:
  using FnTool::FnTool;
  // Shows up as the type in the callback run information. Tools here without this interface are
  // reported under their class name instead, for example FnTool.
  std::string GetType() const override { return "MyType"; }
};

// A tool that reports its own callbacks.
class SelfReportingTool : public FnTool, public components::Checker {
 public:
  using FnTool::FnTool;
  // Makes the node leave out its generic callbacks around the call, so the only reports are those
  // the tool's own function makes.
  bool IsCallbacksEnabled() const override { return true; }
};

// A streaming tool emitting fixed chunks.
class ChunkTool : public tool::StreamableTool {
 public:
  ChunkTool(std::string name, std::vector<std::string> chunks) : name_(std::move(name)), chunks_(std::move(chunks)) {}
  Result<schema::ToolInfo> Info(const Context&) override {
    schema::ToolInfo info;
    info.Name = name_;
    return info;
  }
  Result<schema::StreamReader<std::string>> StreamableRun(const Context&, const std::string&,
                                                          const std::vector<tool::Option>&) override {
    calls.fetch_add(1);
    // The member is passed on without being moved, so each later call streams the same chunks
    // again. One test relies on this by running the tool once streamed and once whole.
    return schema::StreamReaderFromArray(chunks_);
  }
  std::atomic<int> calls{0};

 private:
  std::string name_;
  std::vector<std::string> chunks_;
};

// The result is captured by value and returned as a copy, so the tool can answer repeatedly and
// does not depend on the argument's lifetime.
std::shared_ptr<FnTool> Const(std::string name, std::string result) {
  return std::make_shared<FnTool>(std::move(name), [result](const Context&, const std::string&,
                                                              const std::vector<tool::Option>&) -> Result<std::string> {
    return result;
  });
}

// The ID becomes the last part of the call's address and the key of its stored result, so calls
// within one message need distinct IDs. The name alone selects the tool.
schema::ToolCall Call(std::string id, std::string name, std::string args = "{}") {
  schema::ToolCall c;
  c.ID = std::move(id);
  c.Type = "function";
  c.Function.Name = std::move(name);
  c.Function.Arguments = std::move(args);
  return c;
}

MessagePtr Assistant(std::vector<schema::ToolCall> calls) {
  auto m = std::make_shared<schema::Message>();
  m->Role = schema::Assistant;
  m->ToolCalls = std::move(calls);
  return m;
}

// Uses a non-fatal expectation because the fatal form returns void and cannot appear in a function
// with a result. After a failure the caller gets null.
std::shared_ptr<ToolsNode> MustNode(ToolsNodeConfig cfg) {
  auto node = NewToolNode(Context::Background(), cfg);
  EXPECT_TRUE(node.ok()) << node.error().message();
  return node.ok() ? *node : nullptr;
}

enum class Mode { kInvoke, kStream };

// Runs the node in either mode; a stream is read to the end and joined
// position by position.
Result<std::vector<MessagePtr>> RunNode(const ToolsNode& node, Mode mode, const Context& ctx, const MessagePtr& in,
                                    const std::vector<ToolsNodeOption>& opts = {}) {
  if (mode == Mode::kInvoke) return node.Invoke(ctx, in, opts);
  auto sr = node.Stream(ctx, in, opts);
  // A streamed run can fail here, before there is a reader, or later through an item's error. Both
  // come out as the same failed result, so callers need not tell them apart.
  if (!sr.ok()) return sr.error();
  std::vector<std::vector<MessagePtr>> chunks;
  for (;;) {
    auto item = sr->Recv();
    // The end of the stream is itself an error value, so it has to be tested before the general
    // error check, which would otherwise turn every complete stream into a failure.
    if (item.err == ErrEOF) break;
    if (item.err) return item.err;
    chunks.push_back(std::move(item.chunk));
  }
  // Joins by position: {a, null}, {null, x}, {b, null} becomes {ab, x}.
  return schema::ConcatMessageArray(chunks);
}

// Gives the node the address node:ToolNode. Both the interrupted and the resuming run must enter
// through it, because saved state is looked up by address.
Context NodeCtx(const Context& parent) { return AppendAddressSegment(parent, core::AddressSegmentNode, "ToolNode"); }

// ---- interrupt and resume ----

class ToolsNodeResume : public ::testing::TestWithParam<Mode> {};

// The interrupting call sits between two that finish, so stored and fresh results must be merged
// back into call order on resume. Running in both modes shows that streaming keeps the same
// interrupt record.
TEST_P(ToolsNodeResume, SecondCallInterruptsAndOnlyItRunsOnResume) {
  const Mode mode = GetParam();
  auto first = Const("first", "r1");
  auto third = Const("third", "r3");
  // Interrupts with the arguments as state until resumed with an answer.
  auto review = std::make_shared<FnTool>(
      "review", [](const Context& ctx, const std::string& args, const std::vector<tool::Option>&) -> Result<std::string> {
        // On the first run nothing is recorded for this address, so the tool interrupts. On the
        // second run the state is the saved arguments and the data is the answer: {"x":1} and
        // approved give {"x":1} approved.
        auto [wasInterrupted, hasState, state] = GetInterruptState<std::string>(ctx);
        if (!wasInterrupted) return StatefulInterrupt(ctx, Any(std::string("please review")), Any(args));
        auto [isTarget, hasData, data] = GetResumeContext<std::string>(ctx);
        // A resume that lost the state, the answer or the target mark ends in an ordinary error
        // here, which the test can tell from a second interrupt.
        if (!isTarget || !hasData || !hasState) return Error::New("resumed without state or answer");
        return state + " " + data;
      });
  auto node = MustNode({.Tools = {first, review, third}});
  ASSERT_NE(node, nullptr);
  MessagePtr in = Assistant({Call("c1", "first"), Call("c2", "review", R"({"x":1})"), Call("c3", "third")});

  auto out = RunNode(*node, mode, NodeCtx(Context::Background()), in);
  ASSERT_FALSE(out.ok());
  auto sig = core::FindSignal(out.error());
  ASSERT_NE(sig, nullptr) << out.error().message();
  // The node's signal is only the composite: it carries the node's address and is not a root
  // cause. The one root cause is the child at the address of call c2; the two finished calls add
  // no child.
  EXPECT_EQ(sig->Addr().String(), "node:ToolNode");
  EXPECT_FALSE(sig->IsRootCause);
  ASSERT_EQ(sig->Subs.size(), 1u);
  EXPECT_EQ(sig->Subs[0]->Addr().String(), "node:ToolNode;tool:review:c2");
  EXPECT_TRUE(sig->Subs[0]->IsRootCause);

  const auto* extra = sig->Info.As<std::shared_ptr<ToolsInterruptAndRerunExtra>>();
  ASSERT_NE(extra, nullptr);
  EXPECT_EQ((*extra)->ToolCalls.size(), 3u);
  EXPECT_EQ((*extra)->ExecutedTools, (std::map<std::string, std::string>{{"c1", "r1"}, {"c3", "r3"}}));
  EXPECT_EQ((*extra)->RerunTools, std::vector<std::string>{"c2"});
  ASSERT_EQ((*extra)->RerunExtraMap.count("c2"), 1u);
  // The info the tool passed when interrupting is stored under its call ID, apart from its state,
  // which travels in the child signal.
  EXPECT_EQ(*(*extra)->RerunExtraMap.at("c2").As<std::string>(), "please review");
  const auto* state = sig->State.As<std::shared_ptr<ToolsInterruptAndRerunState>>();
  ASSERT_NE(state, nullptr);
  // Compares pointers: the state holds the very message that was passed in, not an equal copy.
  EXPECT_EQ((*state)->Input, in);
  EXPECT_EQ((*state)->ExecutedTools, (*extra)->ExecutedTools);
  EXPECT_EQ((*state)->RerunTools, std::vector<std::string>{"c2"});

  // The states go through the checkpoint encoding as values of any type, as
  // they do in a run; the node's record must be registered for that.
  core::PersistenceMaps maps = core::SignalToPersistenceMaps(sig.get());
  serialization::InternalSerializer ser;
  std::map<std::string, core::InterruptState> decoded;
  // Covers the node's state and the interrupted tool's state alike, since the maps hold an entry
  // for each signal in the tree.
  for (const auto& [id, st] : maps.id2State) {
    auto bytes = ser.Marshal(st.State);
    ASSERT_TRUE(bytes.ok()) << bytes.error().message();
    Any back;
    // Unmarshal returns an error value that converts to true on failure, hence the inverted
    // assertion.
    ASSERT_FALSE(ser.Unmarshal(*bytes, &back));
    decoded[id].State = back;
  }
  // The decoded value must come back under the same shared pointer type, because a lookup by any
  // other type would find nothing.
  ASSERT_NE(decoded.at(sig->ID).State.As<std::shared_ptr<ToolsInterruptAndRerunState>>(), nullptr);

  // Starts from an empty background context, so the second run knows only what the maps carry. The
  // ID-to-address map is what lets each part find its state again.
  Context ctx = core::PopulateInterruptState(Context::Background(), maps.id2Addr, decoded);
  // The answer is keyed by the child signal's ID, not by its call ID or address, so it reaches the
  // interrupted tool and not the node.
  ctx = core::BatchResumeWithData(ctx, std::map<std::string, Any>{{sig->Subs[0]->ID, Any(std::string("approved"))}});
  // The graph reruns an interrupted node with an empty input.
  auto resumed = RunNode(*node, mode, NodeCtx(ctx), std::make_shared<schema::Message>());
  ASSERT_TRUE(resumed.ok()) << resumed.error().message();
  ASSERT_EQ(resumed->size(), 3u);
  const std::vector<std::pair<std::string, std::string>> want = {
      {"c1", "r1"}, {"c2", R"({"x":1} approved)"}, {"c3", "r3"}};
  for (size_t i = 0; i < want.size(); ++i) {
    ASSERT_NE((*resumed)[i], nullptr);
    EXPECT_EQ((*resumed)[i]->Role, schema::Tool);
    EXPECT_EQ((*resumed)[i]->ToolCallID, want[i].first);
    EXPECT_EQ((*resumed)[i]->Content, want[i].second);
  }
  // The finished tools stay at one call across both runs, which shows that their messages were
  // rebuilt from stored results. Only the interrupted tool ran again.
  EXPECT_EQ(first->calls.load(), 1);
  EXPECT_EQ(third->calls.load(), 1);
  EXPECT_EQ(review->calls.load(), 2);
}

INSTANTIATE_TEST_SUITE_P(Modes, ToolsNodeResume, ::testing::Values(Mode::kInvoke, Mode::kStream));

// Covers a tool that returns the plain rerun error inside a wrapper, with no address, info or
// state of its own. The node must still recognise it through the wrapping and give it a place in
// the signal tree.
TEST(ToolsNode, LegacyRerunErrorBecomesAddressedRootCause) {
  auto legacy = std::make_shared<FnTool>(
      "legacy", [](const Context&, const std::string&, const std::vector<tool::Option>&) -> Result<std::string> {
        return Errorf("not yet: %w", InterruptAndRerun);
      });
  auto node = MustNode({.Tools = {legacy, Const("ok", "fine")}});
  auto out = node->Invoke(NodeCtx(Context::Background()), Assistant({Call("c1", "ok"), Call("c2", "legacy")}));
  ASSERT_FALSE(out.ok());
  auto sig = core::FindSignal(out.error());
  ASSERT_NE(sig, nullptr);
  ASSERT_EQ(sig->Subs.size(), 1u);
  // The rerun error knows only the call ID as its segment.
  EXPECT_EQ(sig->Subs[0]->Addr().String(), "node:ToolNode;tool:c2");
  EXPECT_TRUE(sig->Subs[0]->IsRootCause);
  EXPECT_FALSE(sig->Subs[0]->Info.has_value());
  EXPECT_NE(sig->Subs[0]->ID, sig->ID);
  const auto* extra = sig->Info.As<std::shared_ptr<ToolsInterruptAndRerunExtra>>();
  ASSERT_NE(extra, nullptr);
  // The older error carries no info, so the call leaves no entry here, even though it did
  // interrupt.
  EXPECT_TRUE((*extra)->RerunExtraMap.empty());
  EXPECT_EQ((*extra)->ExecutedTools, (std::map<std::string, std::string>{{"c1", "fine"}}));
}

TEST(WrapInterruptAndRerunIfNeeded, WrapsByKind) {
  Context node = NodeCtx(Context::Background());
  // The last field is empty, so the segment prints as tool:c9 with no third part, unlike the
  // tool:review:c2 form of a full call address.
  const AddressSegment step{"c9", core::AddressSegmentTool, ""};

  Error legacy = WrapInterruptAndRerunIfNeeded(node, step, InterruptAndRerun);
  ASSERT_NE(As<WrappedInterruptAndRerun>(legacy), nullptr);
  EXPECT_EQ(legacy.message(), "interrupt and rerun at address node:ToolNode;tool:c9: interrupt and rerun");
  EXPECT_TRUE(Is(legacy, InterruptAndRerun));

  Error addressed = StatefulInterrupt(node, Any(), Any());
  // An interrupt that already has an address is returned as itself: the result equals the inner
  // error, and the outer wrapping text is gone.
  EXPECT_EQ(WrapInterruptAndRerunIfNeeded(node, step, Errorf("wrapped: %w", addressed)), addressed);

  // Raised in a background context, so this signal has an empty address and must be given one,
  // although it already carries info and state.
  Error rootSig = StatefulInterrupt(Context::Background(), Any(std::string("i")), Any(3));
  Error wrapped = WrapInterruptAndRerunIfNeeded(node, step, rootSig);
  ASSERT_NE(As<WrappedInterruptAndRerun>(wrapped), nullptr);
  EXPECT_EQ(As<WrappedInterruptAndRerun>(wrapped)->address().String(), "node:ToolNode;tool:c9");
  Error composite = CompositeInterrupt(node, Any(), Any(), {wrapped});
  auto sub = core::FindSignal(composite)->Subs.at(0);
  // Building the composite gives the child a new ID and the address from the wrapper, while its
  // info "i" and state 3 are carried over unchanged.
  EXPECT_NE(sub->ID, core::FindSignal(rootSig)->ID);
  EXPECT_EQ(sub->Addr().String(), "node:ToolNode;tool:c9");
  EXPECT_EQ(*sub->Info.As<std::string>(), "i");
  EXPECT_EQ(*sub->State.As<int>(), 3);

  Error plain = WrapInterruptAndRerunIfNeeded(node, step, Error::New("boom"));
  EXPECT_EQ(plain.message(), "failed to wrap error as addressed InterruptAndRerun: boom");
  // An ordinary error gains only a text prefix. The third element of the result stays false, so it
  // cannot be mistaken for an interrupt later.
  EXPECT_FALSE(std::get<2>(IsInterruptRerunError(plain)));
}

// ---- modes, order, failures ----

TEST(ToolsNode, StreamChunksFillOnePositionEach) {
  auto chunky = std::make_shared<ChunkTool>("chunky", std::vector<std::string>{"a", "b", "c"});
  auto node = MustNode({.Tools = {chunky, Const("plain", "x")}});
  auto sr = node->Stream(Context::Background(), Assistant({Call("c1", "chunky"), Call("c2", "plain")}));
  ASSERT_TRUE(sr.ok()) << sr.error().message();
  std::vector<std::vector<MessagePtr>> chunks;
  for (;;) {
    auto item = sr->Recv();
    if (item.err == ErrEOF) break;
    ASSERT_FALSE(item.err) << item.err.message();
    ASSERT_EQ(item.chunk.size(), 2u);
    // Each comparison counts as 0 or 1, so a sum of 1 means exactly one position is filled.
    EXPECT_EQ((item.chunk[0] != nullptr) + (item.chunk[1] != nullptr), 1);
    chunks.push_back(item.chunk);
  }
  // Three chunks from the streaming tool plus one from the plain tool. The order in which the two
  // calls' chunks arrive is left unasserted, as the calls run concurrently.
  EXPECT_EQ(chunks.size(), 4u);
  auto joined = schema::ConcatMessageArray(chunks);
  ASSERT_TRUE(joined.ok()) << joined.error().message();
  EXPECT_EQ((*joined)[0]->Content, "abc");
  EXPECT_EQ((*joined)[0]->ToolName, "chunky");
  EXPECT_EQ((*joined)[1]->Content, "x");
  EXPECT_EQ((*joined)[1]->ToolCallID, "c2");

  // Whole mode joins the streamed tool's chunks.
  auto whole = node->Invoke(Context::Background(), Assistant({Call("c1", "chunky")}));
  ASSERT_TRUE(whole.ok());
  EXPECT_EQ((*whole)[0]->Content, "abc");
}

// The unknown-tool case puts a known call first. If the node ran calls before resolving all names,
// that call would raise the counter checked at the end.
TEST(ToolsNode, FailsBeforeRunningAnyTool) {
  auto known = Const("known", "k");
  struct Case {
    std::string name;
    MessagePtr input;
    std::string want;
  };
  // This message carries a valid call, so its role is the only thing that can be rejected.
  auto user = std::make_shared<schema::Message>();
  user->Role = schema::User;
  user->ToolCalls = {Call("c1", "known")};
  const std::vector<Case> cases = {
      {"unknown tool", Assistant({Call("c1", "known"), Call("c2", "nope")}),
       "tool nope not found in toolsNode indexes"},
      {"user role", user, "expected message role is Assistant, got user"},
      {"no calls", Assistant({}), "no tool call found in input message"},
  };
  auto node = MustNode({.Tools = {known}});
  for (const Case& c : cases) {
    for (Mode mode : {Mode::kInvoke, Mode::kStream}) {
      auto out = RunNode(*node, mode, Context::Background(), c.input);
      ASSERT_FALSE(out.ok()) << c.name;
      EXPECT_EQ(out.error().message(), c.want) << c.name;
    }
  }
  // One counter spans the three inputs in both modes, so zero here covers six runs.
  EXPECT_EQ(known->calls.load(), 0);
}

TEST(ToolsNode, UnknownToolHandlerAnswersWithoutCallbacks) {
  std::mutex mu;
  std::vector<std::string> started;
  auto h = callbacks::NewHandlerBuilder()
               .OnStartFn([&](const Context& ctx, const callbacks::RunInfoPtr& info, const callbacks::CallbackInput&) {
                 std::lock_guard<std::mutex> l(mu);
                 started.push_back(info ? info->Name : "<none>");
                 return ctx;
               })
               .Build();
  // Written without the lock because sequential mode runs the handler on the calling thread, which
  // also reads it afterwards.
  std::string seenType;
  auto node = MustNode({.Tools = {Const("known", "k")},
                        .UnknownToolsHandler = [&](const Context& ctx, const std::string& name,
                                                   const std::string& args) -> Result<std::string> {
                          const auto* mgr = Value(ctx, callbacks::CtxManagerKey);
                          // The lookup gives a pointer to a stored pointer, so the key, the
                          // manager and its run information are each checked before use.
                          if (mgr != nullptr && *mgr != nullptr && (*mgr)->runInfo) seenType = (*mgr)->runInfo->Type;
                          return "handled " + name + " " + args + " " + GetToolCallID(ctx);
                        },
                        .ExecuteSequentially = true});
  Context ctx = callbacks::InitCallbacks(Context::Background(), nullptr, {h});
  auto out = node->Invoke(ctx, Assistant({Call("c1", "known"), Call("c2", "nope", "{\"q\":2}")}));
  ASSERT_TRUE(out.ok()) << out.error().message();
  EXPECT_EQ((*out)[1]->Content, R"(handled nope {"q":2} c2)");
  EXPECT_EQ((*out)[1]->ToolName, "nope");
  // The handler's context does carry run information, although no start callback fires for it: the
  // list of started names holds only the known tool.
  EXPECT_EQ(seenType, "UnknownTool");
  EXPECT_EQ(started, std::vector<std::string>{"known"});
}

// Waits up to a bound for a flag; a test that would hang fails instead.
class Latch {
 public:
  // The flag is set under the lock, so a waiter cannot check it, miss the change and then sleep
  // through the notification.
  void Open() {
    std::lock_guard<std::mutex> l(mu_);
    open_ = true;
    cv_.notify_all();
  }
  bool Wait() {
    std::unique_lock<std::mutex> l(mu_);
    // The predicate covers a latch opened before the wait as well as spurious wake-ups. The result
    // is false only if the latch is still closed after ten seconds.
    return cv_.wait_for(l, std::chrono::seconds(10), [&] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

TEST(ToolsNode, SequentialRunsInOrderOnCallerParallelStartsTheRest) {
  const auto caller = std::this_thread::get_id();
  for (bool sequential : {true, false}) {
    SCOPED_TRACE(sequential ? "sequential" : "parallel");
    std::mutex mu;
    std::vector<std::string> order;
    // One slot per call. Each call passes its own position as its arguments, so "2" records the
    // thread of c3 wherever it runs.
    std::vector<std::thread::id> threads(3);
    auto latch = std::make_shared<Latch>();
    std::atomic<int> othersDone{0};
    auto rec = std::make_shared<FnTool>(
        "rec", [&, latch, sequential](const Context& ctx, const std::string& args,
                                      const std::vector<tool::Option>&) -> Result<std::string> {
          const std::string id = GetToolCallID(ctx);
          // In parallel mode the first call finishes only after the other
          // two: the results must still come back in call order.
          if (!sequential && id == "c1" && !latch->Wait()) return Error::New("c2 and c3 never ran");
          {
            std::lock_guard<std::mutex> l(mu);
            order.push_back(id);
            threads[std::stoi(args)] = std::this_thread::get_id();
          }
          // Counted only after the call has recorded itself. Whichever of c2 and c3 comes second
          // sees 2 and opens the latch, so c1 must be the last entry in the order. Counting
          // earlier would let c1 slip in before the other had recorded.
          if (id != "c1" && ++othersDone == 2) latch->Open();
          return "out-" + id + "@" + GetCurrentAddress(ctx).String();
        });
    auto node = MustNode({.Tools = {rec}, .ExecuteSequentially = sequential});
    auto out = node->Invoke(Context::Background(), Assistant({Call("c1", "rec", "0"), Call("c2", "rec", "1"),
                                                              Call("c3", "rec", "2")}));
    ASSERT_TRUE(out.ok()) << out.error().message();
    ASSERT_EQ(out->size(), 3u);
    for (int i = 0; i < 3; ++i) {
      const std::string id = "c" + std::to_string(i + 1);
      EXPECT_EQ((*out)[i]->ToolCallID, id);
      // No node segment was added to the context here, so the address consists of the tool segment
      // alone, as in out-c1@tool:rec:c1.
      EXPECT_EQ((*out)[i]->Content, "out-" + id + "@tool:rec:" + id);
    }
    EXPECT_EQ(threads[0], caller);
    if (sequential) {
      EXPECT_EQ(order, (std::vector<std::string>{"c1", "c2", "c3"}));
      EXPECT_EQ(threads[1], caller);
      EXPECT_EQ(threads[2], caller);
    } else {
      // Only the last place is certain in parallel mode; c2 and c3 may finish in either order.
      EXPECT_EQ(order.back(), "c1");
      EXPECT_NE(threads[1], caller);
      EXPECT_NE(threads[2], caller);
    }
  }
}

TEST(ToolsNode, PanicBecomesCallError) {
  auto panicker = std::make_shared<FnTool>(
      "panicker", [](const Context&, const std::string&, const std::vector<tool::Option>&) -> Result<std::string> {
        throw Panic("boom");
      });
  // First position runs on the caller's thread, second on a pool task.
  for (size_t pos : {0u, 1u}) {
    auto node = MustNode({.Tools = {panicker, Const("ok", "fine")}});
    std::vector<schema::ToolCall> calls = {Call("c0", "ok"), Call("c1", "ok")};
    // Position 0 gives the calls p, c1 and position 1 gives c0, p, so the failing call moves
    // between the calling thread and a pool task.
    calls[pos] = Call("p", "panicker");
    for (Mode mode : {Mode::kInvoke, Mode::kStream}) {
      auto out = RunNode(*node, mode, Context::Background(), Assistant(calls));
      ASSERT_FALSE(out.ok());
      const std::string prefix =
          mode == Mode::kInvoke ? "failed to invoke tool[name:panicker id:p]: " : "failed to stream tool call p: ";
      // Searching backwards from index 0 can match only at the start, which makes this a prefix
      // test. The stack text after it differs between runs.
      EXPECT_EQ(out.error().message().rfind(prefix + "panic error: boom, \nstack: ", 0), 0u) << out.error().message();
      // The added prefix must wrap the panic record, not flatten it to text, so that callers can
      // still find it by type.
      EXPECT_NE(As<PanicError>(out.error()), nullptr);
    }
  }
}

TEST(ToolsNode, ACallWithoutAThreadFailsWithTheStartError) {
  for (Mode mode : {Mode::kInvoke, Mode::kStream}) {
    // Created anew for each mode so that the call count starts from zero.
    auto tool = Const("ok", "fine");
    auto node = MustNode({.Tools = {tool}});
    // The first call runs on the caller's thread; the second is the first
    // pool task and gets no thread; the third does.
    task_internal::FailStarts(0, 1, EAGAIN);
    auto out = RunNode(*node, mode, Context::Background(), Assistant({Call("c0", "ok"), Call("c1", "ok"), Call("c2", "ok")}));
    // Turned off before the first assertion, because a fatal one leaves the test at once and the
    // setting would then reach later tests.
    task_internal::FailStarts(0, 0, 0);
    ASSERT_FALSE(out.ok());
    const std::string prefix =
        mode == Mode::kInvoke ? "failed to invoke tool[name:ok id:c1]: " : "failed to stream tool call c1: ";
    // The end of the message is the system's text for EAGAIN, so this comparison depends on the C
    // library's wording.
    EXPECT_EQ(out.error().message(), prefix + "cannot start a task: Resource temporarily unavailable");
    EXPECT_NE(As<TaskStartError>(out.error()), nullptr);
    // The node returned after the calls that did start had finished.
    EXPECT_EQ(tool->calls.load(), 2);
  }
}

TEST(ToolsNode, RunInfoAndGenericCallbacksPerCall) {
  struct Seen {
    std::string moment, name, type, component, payload;
  };
  std::mutex mu;
  std::vector<Seen> seen;
  auto record = [&](const std::string& moment, const callbacks::RunInfoPtr& info, std::string payload) {
    std::lock_guard<std::mutex> l(mu);
    seen.push_back({moment, info->Name, info->Type, info->Component.value, std::move(payload)});
  };
  auto h = callbacks::NewHandlerBuilder()
               .OnStartFn([&](const Context& ctx, const callbacks::RunInfoPtr& info, const callbacks::CallbackInput& in) {
                 const auto* s = in.As<std::string>();
                 record("start", info, s ? *s : "<other>");
                 return ctx;
               })
               .OnEndFn([&](const Context& ctx, const callbacks::RunInfoPtr& info, const callbacks::CallbackOutput& out) {
                 const auto* s = out.As<std::string>();
                 record("end", info, s ? *s : "<other>");
                 return ctx;
               })
               .OnErrorFn([&](const Context& ctx, const callbacks::RunInfoPtr& info, const Error& err) {
                 record("error", info, err.message());
                 return ctx;
               })
               .Build();
  auto typed = std::make_shared<TypedTool>(
      "typed", [](const Context&, const std::string&, const std::vector<tool::Option>&) -> Result<std::string> {
        return std::string("t");
      });
  auto plain = std::make_shared<FnTool>(
      "plain", [](const Context&, const std::string&, const std::vector<tool::Option>&) -> Result<std::string> {
        return Error::New("bad");
      });
  // Reports itself: the node must not add generic callbacks around it, but
  // its own report finds the run information the node set.
  auto self = std::make_shared<SelfReportingTool>(
      "self", [](const Context& ctx, const std::string& args, const std::vector<tool::Option>&) -> Result<std::string> {
        // The name given here must lose to the run information the node has already set. The third
        // record proves it by showing the name self.
        Context c = callbacks::EnsureRunInfo(ctx, "ignored", components::ComponentOfTool);
        c = callbacks::OnStart(c, std::string("own:") + args);
        return std::string("s");
      });
  // Sequential mode fixes the order of the records, which are compared by index below.
  auto node = MustNode({.Tools = {typed, plain, self}, .ExecuteSequentially = true});
  Context ctx = callbacks::InitCallbacks(Context::Background(), nullptr, {h});
  auto out = node->Invoke(ctx, Assistant({Call("c1", "typed", "A"), Call("c2", "self", "C")}));
  ASSERT_TRUE(out.ok()) << out.error().message();
  // Sent as a message of its own, because a failed call would end the node with an error and
  // discard the results of the others.
  auto failed = node->Invoke(ctx, Assistant({Call("c3", "plain", "B")}));
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message(), "failed to invoke tool[name:plain id:c3]: bad");

  std::lock_guard<std::mutex> l(mu);
  // Start and end for the typed tool, one start from the self-reporting tool, which reports no
  // end, then start and error for the plain one. A sixth record would mean that generic callbacks
  // were added around the self-reporting tool.
  ASSERT_EQ(seen.size(), 5u);
  auto expect = [&](size_t i, const Seen& w) {
    EXPECT_EQ(seen[i].moment, w.moment) << i;
    EXPECT_EQ(seen[i].name, w.name) << i;
    EXPECT_EQ(seen[i].type, w.type) << i;
    EXPECT_EQ(seen[i].component, w.component) << i;
    EXPECT_EQ(seen[i].payload, w.payload) << i;
  };
  expect(0, {"start", "typed", "MyType", "Tool", "A"});
  expect(1, {"end", "typed", "MyType", "Tool", "t"});
  expect(2, {"start", "self", "SelfReportingTool", "Tool", "own:C"});
  expect(3, {"start", "plain", "FnTool", "Tool", "B"});
  expect(4, {"error", "plain", "FnTool", "Tool", "bad"});
}

// ---- per-call options and construction ----

struct EchoOptions {
  std::string suffix;
};

TEST(ToolsNode, PerCallOptionsAndArgumentHandler) {
  auto echo = std::make_shared<FnTool>(
      "echo", [](const Context&, const std::string& args, const std::vector<tool::Option>& opts) -> Result<std::string> {
        // Options are applied in order on top of the given base. With none the suffix stays -none;
        // with the two used below it is first replaced by -first and then extended to
        // -first-second. Dropping one or swapping them would give a different text.
        EchoOptions o = tool::GetImplSpecificOptions(EchoOptions{"-none"}, opts);
        return args + o.suffix;
      });
  auto node = MustNode({.Tools = {echo},
                        .ToolArgumentsHandler = [](const Context&, const std::string& name,
                                                   const std::string& args) -> Result<std::string> {
                          // Tested against the arguments as they came in, before the name is put
                          // in front. A normal call turns "a" into "echo:a", and that is what the
                          // tool receives.
                          if (args == "bad") return Error::New("rejected");
                          return name + ":" + args;
                        }});
  MessagePtr in = Assistant({Call("c1", "echo", "a")});

  auto plain = node->Invoke(Context::Background(), in);
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ((*plain)[0]->Content, "echo:a-none");

  auto withOpt = node->Invoke(
      Context::Background(), in,
      {WithToolOption(tool::WrapImplSpecificOptFn<EchoOptions>([](EchoOptions* o) { o->suffix = "-first"; })),
       WithToolOption(tool::WrapImplSpecificOptFn<EchoOptions>([](EchoOptions* o) { o->suffix += "-second"; }))});
  ASSERT_TRUE(withOpt.ok());
  EXPECT_EQ((*withOpt)[0]->Content, "echo:a-first-second");

  auto rejected = node->Invoke(Context::Background(), Assistant({Call("c1", "echo", "bad")}));
  ASSERT_FALSE(rejected.ok());
  // The message quotes the arguments as sent, since the handler failed before giving new ones.
  EXPECT_EQ(rejected.error().message(), "failed to executed tool[name:echo arguments:bad] arguments handler: rejected");

  // A per-call list replaces the node's tools.
  auto replaced = node->Invoke(Context::Background(), Assistant({Call("c1", "other")}),
                               {WithToolList({Const("other", "o")})});
  ASSERT_TRUE(replaced.ok()) << replaced.error().message();
  EXPECT_EQ((*replaced)[0]->Content, "o");
  // The node owns echo, yet the call fails: the list takes the place of the node's tools and is
  // not merged with them.
  auto missing = node->Invoke(Context::Background(), in, {WithToolList({Const("other", "o")})});
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "tool echo not found in toolsNode indexes");
}

// Fails at the description step, so construction stops before the run method matters; that method
// exists only to complete the interface.
class FailingInfoTool : public tool::InvokableTool {
 public:
  Result<schema::ToolInfo> Info(const Context&) override { return Error::New("no info"); }
  Result<std::string> InvokableRun(const Context&, const std::string&, const std::vector<tool::Option>&) override {
    return std::string();
  }
};

// Can be described but offers neither way of running, so it gets past the information step and
// fails at the next check.
class DescribeOnlyTool : public tool::BaseTool {
 public:
  Result<schema::ToolInfo> Info(const Context&) override {
    schema::ToolInfo info;
    info.Name = "mute";
    return info;
  }
};

TEST(NewToolNode, RejectsToolsItCannotUse) {
  auto a = NewToolNode(Context::Background(), {.Tools = {Const("ok", "x"), std::make_shared<FailingInfoTool>()}});
  ASSERT_FALSE(a.ok());
  // The failing tool is second in the list, which shows that the reported index counts from zero.
  EXPECT_EQ(a.error().message(), "(NewToolNode) failed to get tool info at idx= 1: no info");
  auto b = NewToolNode(Context::Background(), {.Tools = {std::make_shared<DescribeOnlyTool>()}});
  ASSERT_FALSE(b.ok());
  EXPECT_EQ(b.error().message(), "tool mute is not invokable or streamable");

  auto node = MustNode({.Tools = {Const("ok", "x")}});
  // The call names a tool the node does have, so the error can come only from the per-call list,
  // which is checked by the same rule as at construction and reported with its own prefix.
  auto perCall = node->Invoke(Context::Background(), Assistant({Call("c1", "ok")}),
                              {WithToolList({std::make_shared<DescribeOnlyTool>()})});
  ASSERT_FALSE(perCall.ok());
  EXPECT_EQ(perCall.error().message(),
            "failed to convert tool list from call option: tool mute is not invokable or streamable");
  EXPECT_EQ(GetToolCallID(Context::Background()), "");
}

}  // namespace
}  // namespace ravo::compose
