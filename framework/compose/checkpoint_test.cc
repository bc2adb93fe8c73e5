/*
 * Runs small string graphs against an in-memory store to pin down what a stop writes and what a
 * resume gives back. The usual path is to compile a graph, invoke it until it stops, decode the
 * stored record, then invoke again under the same checkpoint ID and compare the output. Run
 * counters kept outside the graph span both calls, so they show which nodes were run again and
 * which were restored. Nodes that interrupt themselves get their answer through a context keyed by
 * the interrupt ID of the first call. The last two tests leave checkpoints aside in part: they
 * cover options aimed at one node and graphs whose input and output types differ.
 */
#include "ravo/framework/compose/checkpoint.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "ravo/framework/callbacks/handler_builder.h"
#include "ravo/framework/compose/graph.h"
#include "ravo/framework/compose/graph_state.h"
#include "ravo/framework/compose/interrupt.h"
#include "ravo/framework/compose/tool_node.h"
#include "ravo/framework/internal/serialization/serializer.h"
#include "ravo/framework/schema/register.h"

namespace ravo::compose {

// A graph state for the tests; registered so that checkpoints can hold it.
struct Tally {
  // Changed by state handlers, so its value after a resume tells a restored state from a newly
  // made one.
  int Count = 0;
  // Notes the handlers leave in the order they ran, such as the inputs they were given.
  std::vector<std::string> Seen;
};
RAVO_DESCRIBE(Tally, RAVO_FIELD(Count), RAVO_FIELD(Seen))

namespace {

using Str = std::string;
using TallyPtr = std::shared_ptr<Tally>;

// The comma expression registers the type during static initialisation, before a test can encode
// or decode a Tally.
[[maybe_unused]] const bool kTallyRegistered = (schema::RegisterName<Tally>("ravo_test_checkpoint_tally"), true);

// A store that keeps records in memory and can be told to fail.
class MemStore : public CheckPointStore {
 public:
  // An unknown ID is an empty optional and not an error; that difference is what lets a run under
  // a new ID start fresh instead of failing.
  Result<std::optional<std::string>> Get(const Context&, const std::string& id) override {
    std::lock_guard<std::mutex> lk(mu);
    // Checked before the lookup, so a set error wins even for an ID that is stored.
    if (getErr) return getErr;
    auto it = data.find(id);
    if (it == data.end()) return std::optional<std::string>();
    return std::optional<std::string>(it->second);
  }
  // Replaces an earlier record under the same ID. A refused write leaves both the data and the
  // counter as they were, so `sets` counts successful writes.
  Error Set(const Context&, const std::string& id, std::string bytes) override {
    std::lock_guard<std::mutex> lk(mu);
    if (setErr) return setErr;
    ++sets;
    data[id] = std::move(bytes);
    return nullptr;
  }
  // Decodes a stored record for inspection, or returns null for an unknown ID. It reads `data`
  // directly, so `getErr` does not affect it, and it uses the default serializer, so it fits
  // graphs compiled without one of their own.
  checkpointPtr Record(const std::string& id) {
    std::lock_guard<std::mutex> lk(mu);
    auto it = data.find(id);
    if (it == data.end()) return nullptr;
    checkpointPtr rec;
    Error err = serialization::InternalSerializer().Unmarshal(it->second, &rec);
    EXPECT_FALSE(err) << err.message();
    return rec;
  }

  // Held by the three methods above. The tests touch the other members directly, without the lock,
  // between runs.
  std::mutex mu;
  std::map<std::string, std::string> data;
  int sets = 0;
  // Empty means success; a test assigns an error to make the next Get or Set fail and clears it
  // with nullptr.
  Error getErr, setErr;
};

// The suffix is copied into the lambda but the counter is held as a raw pointer, so it must
// outlive the compiled graph's runs. Null means the runs are not counted.
Lambda Append(const Str& suffix, std::atomic<int>* runs = nullptr) {
  return InvokableLambda<Str, Str>([suffix, runs](const Context&, const Str& in) -> Result<Str> {
    if (runs) ++*runs;
    return in + suffix;
  });
}

// Stops the first time with its input as state and "approve?" as info; on
// resume returns the saved input, what it was given now and the answer.
Lambda Asker(std::atomic<int>* runs = nullptr) {
  return InvokableLambda<Str, Str>([runs](const Context& ctx, const Str& in) -> Result<Str> {
    if (runs) ++*runs;
    // `was` tells a rerun after an interrupt from a first run; the saved value is the input passed
    // as state below.
    auto [was, hasState, saved] = GetInterruptState<Str>(ctx);
    if (!was) return StatefulInterrupt(ctx, Any(Str("approve?")), Any(in));
    auto [target, hasData, answer] = GetResumeContext<Str>(ctx);
    // A rerun that was not addressed, or came without data, fails here instead of interrupting
    // again, so a lost answer shows up as a test failure.
    if (!target || !hasData) return Error::New("resumed without an answer");
    // With input "x" at the stop, an empty input on resume and the answer "yes" this gives
    // "x||yes"; the empty middle part shows what the rerun was handed.
    return saved + "|" + in + "|" + answer;
  });
}

// Returns null after recording a failure, since a fatal assertion cannot be used in a function
// that returns a value. Callers that go on to use the result should assert it first.
template <typename I, typename O>
RunnablePtr<I, O> MustCompile(Graph<I, O>& g, std::vector<GraphCompileOption> opts = {}) {
  auto r = g.Compile(Context::Background(), std::move(opts));
  EXPECT_TRUE(r.ok()) << r.error().message();
  return r.ok() ? r.value() : nullptr;
}

// Null when the run succeeded or when its error holds no graph interrupt. The success case returns
// early because there is no error to examine then.
std::shared_ptr<InterruptInfo> MustInterrupt(const Result<Str>& out) {
  EXPECT_FALSE(out.ok());
  if (out.ok()) return nullptr;
  auto [info, ok] = ExtractInterruptInfo(out.error());
  EXPECT_TRUE(ok) << out.error().message();
  return info;
}

// Gives both modes one result type: a stream is joined into a whole O, and a failure to open it is
// returned unchanged, so an interrupt can be examined the same way in either mode.
template <typename O>
Result<O> RunMode(const RunnablePtr<Str, O>& r, bool stream, const Context& ctx, const Str& in,
                  std::vector<Option> opts) {
  if (!stream) return r->Invoke(ctx, in, std::move(opts));
  auto sr = r->Stream(ctx, in, std::move(opts));
  if (!sr.ok()) return sr.error();
  return concatStreamReader(std::move(sr).value());
}

// START -> a -> b -> END, in either trigger mode, stopping before or after
// the named nodes.
TEST(GraphCheckpoint, StopBeforeAndAfterNodesThenResume) {
  struct Case {
    const char* name;
    NodeTriggerMode mode;
    std::vector<std::string> before, after;
    std::vector<std::string> wantBefore, wantAfter;
    std::string wantInput;  // the stored input of b
    // The total over both calls, as the counters are not reset in between.
    int wantARunsAfterResume;
  };
  // Stopping before b and stopping after a leave the same thing to do: a has turned "x" into "xa",
  // which waits as the input of b. In the last case a itself has not run yet, so its single run
  // happens in the second call.
  const std::vector<Case> cases = {
      {"before b, pregel", AnyPredecessor, {"b"}, {}, {"b"}, {}, "xa", 1},
      {"before b, dag", AllPredecessor, {"b"}, {}, {"b"}, {}, "xa", 1},
      {"after a, pregel", AnyPredecessor, {}, {"a"}, {}, {"a"}, "xa", 1},
      {"after a, dag", AllPredecessor, {}, {"a"}, {}, {"a"}, "xa", 1},
      {"before the first node", AnyPredecessor, {"a"}, {}, {"a"}, {}, "", 1},
  };
  for (const Case& c : cases) {
    // Names the case in failure messages, as the assertions below are shared by all rows.
    SCOPED_TRACE(c.name);
    std::atomic<int> aRuns{0}, bRuns{0};
    auto g = NewGraph<Str, Str>();
    ASSERT_FALSE(g->AddLambdaNode("a", Append("a", &aRuns)));
    ASSERT_FALSE(g->AddLambdaNode("b", Append("b", &bRuns)));
    ASSERT_FALSE(g->AddEdge(START, "a"));
    ASSERT_FALSE(g->AddEdge("a", "b"));
    ASSERT_FALSE(g->AddEdge("b", END));
    auto store = std::make_shared<MemStore>();
    auto r = MustCompile(*g, {WithCheckPointStore(store), WithNodeTriggerMode(c.mode),
                              WithInterruptBeforeNodes(c.before), WithInterruptAfterNodes(c.after)});
    ASSERT_TRUE(r);

    auto info = MustInterrupt(r->Invoke(Context::Background(), "x", {WithCheckPointID("1")}));
    ASSERT_TRUE(info);
    EXPECT_EQ(info->BeforeNodes, c.wantBefore);
    EXPECT_EQ(info->AfterNodes, c.wantAfter);
    // A stop set by compile options also yields an interrupt point, though no node raised an
    // interrupt.
    ASSERT_EQ(info->InterruptContexts.size(), 1u);
    EXPECT_TRUE(info->InterruptContexts[0]->IsRootCause);
    // Holds for each row: b either waits for its own stop or comes after the one at a.
    EXPECT_EQ(bRuns.load(), 0);

    checkpointPtr rec = store->Record("1");
    ASSERT_TRUE(rec);
    // Only the row that stops before a leaves a waiting; stopping after a leaves its successor b.
    const std::string waiting = c.before == std::vector<std::string>{"a"} ? "a" : "b";
    ASSERT_EQ(rec->Inputs.count(waiting), 1u);
    // An empty `wantInput` means that the value is not compared, not that an empty input is
    // expected.
    if (!c.wantInput.empty()) {
      EXPECT_EQ(rec->Inputs.at(waiting), Any(Str(c.wantInput)));
    }

    // The resumed run starts from the stored input and does not stop before
    // the same node again; the call's own input is not used.
    auto out = r->Invoke(Context::Background(), "ignored", {WithCheckPointID("1")});
    ASSERT_TRUE(out.ok()) << out.error().message();
    // "ignored" would appear in the result if the second call's input were used: "x" gains "a" in
    // one call and "b" in the other or the same one.
    EXPECT_EQ(out.value(), "xab");
    EXPECT_EQ(aRuns.load(), c.wantARunsAfterResume);
    EXPECT_EQ(bRuns.load(), 1);
  }
}

// When the interrupt-after node feeds END there is nothing left to resume, so the run returns its
// result and writes no record, even though an ID and a store are given.
TEST(GraphCheckpoint, AfterNodeThatEndsTheGraphReturnsTheResult) {
  auto g = NewGraph<Str, Str>();
  ASSERT_FALSE(g->AddLambdaNode("a", Append("a")));
  ASSERT_FALSE(g->AddEdge(START, "a"));
  ASSERT_FALSE(g->AddEdge("a", END));
  auto store = std::make_shared<MemStore>();
  auto r = MustCompile(*g, {WithCheckPointStore(store), WithInterruptAfterNodes({"a"})});
  auto out = r->Invoke(Context::Background(), "x", {WithCheckPointID("1")});
  ASSERT_TRUE(out.ok()) << out.error().message();
  EXPECT_EQ(out.value(), "xa");
  EXPECT_EQ(store->sets, 0);
}

// A node that stops with its own state is run again on resume with its zero
// input and finds its state and the answer; the graph's state comes back too.
TEST(GraphCheckpoint, StatefulInterruptInANodeResumesWithItsState) {
  std::atomic<int> preRuns{0}, askRuns{0};
  auto g = NewGraph<Str, Str>({WithGenLocalState<TallyPtr>([](const Context&) { return std::make_shared<Tally>(); })});
  ASSERT_FALSE(g->AddLambdaNode("pre", Append("p", &preRuns),
                                {WithStatePreHandler<Str, TallyPtr>([](const Context&, Str in, TallyPtr s) -> Result<Str> {
                                  // "pre" runs once with "x", leaving Count 1 and Seen {"x"}. Both
                                  // must come back from the record for the post-handler of "ask"
                                  // to see them on resume.
                                  ++s->Count;
                                  s->Seen.push_back(in);
                                  return in;
                                })}));
  ASSERT_FALSE(g->AddLambdaNode("ask", Asker(&askRuns),
                                {WithStatePostHandler<Str, TallyPtr>([](const Context&, Str out, TallyPtr s) -> Result<Str> {
                                  // `at(0)` throws on an empty list, so a state that was not
                                  // restored could not pass unnoticed. With the restored state the
                                  // suffix is "#1x".
                                  return out + "#" + std::to_string(s->Count) + s->Seen.at(0);
                                })}));
  ASSERT_FALSE(g->AddEdge(START, "pre"));
  ASSERT_FALSE(g->AddEdge("pre", "ask"));
  ASSERT_FALSE(g->AddEdge("ask", END));
  auto store = std::make_shared<MemStore>();
  // The graph name fixes the first segment of the addresses compared below.
  auto r = MustCompile(*g, {WithCheckPointStore(store), WithGraphName("G")});

  auto info = MustInterrupt(r->Invoke(Context::Background(), "x", {WithCheckPointID("s")}));
  ASSERT_TRUE(info);
  EXPECT_EQ(info->RerunNodes, std::vector<std::string>{"ask"});
  ASSERT_EQ(info->RerunNodesExtra.count("ask"), 1u);
  EXPECT_EQ(info->RerunNodesExtra.at("ask"), Any(Str("approve?")));
  // The state is held as a shared pointer inside the Any, so the lookup has to name the pointer
  // type; the next line checks both the type match and the pointer.
  const auto* state = info->State.As<TallyPtr>();
  ASSERT_TRUE(state && *state);
  EXPECT_EQ((*state)->Count, 1);

  ASSERT_EQ(info->InterruptContexts.size(), 1u);
  const core::InterruptCtx& ic = *info->InterruptContexts[0];
  EXPECT_EQ(ic.Address.String(), "runnable:G;node:ask");
  EXPECT_EQ(ic.Info, Any(Str("approve?")));
  // The node's point is the root cause, and its parent is the point of the graph around it.
  ASSERT_TRUE(ic.Parent);
  EXPECT_EQ(ic.Parent->Address.String(), "runnable:G");

  checkpointPtr rec = store->Record("s");
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->RerunNodes, std::vector<std::string>{"ask"});
  // A node that stopped itself is listed for a rerun without a stored input, unlike a node that a
  // compile option stopped beforehand.
  EXPECT_TRUE(rec->Inputs.empty());
  // One entry for the node's interrupt and one for the graph that encloses it.
  EXPECT_EQ(rec->InterruptID2Addr.size(), 2u);

  // The answer travels in the context, keyed by the interrupt ID, so it is `rc` and not a plain
  // background context that must be passed to the second call.
  Context rc = core::BatchResumeWithData(Context::Background(), {{ic.ID, Any(Str("yes"))}});
  auto out = r->Invoke(rc, "", {WithCheckPointID("s")});
  ASSERT_TRUE(out.ok()) << out.error().message();
  // Saved input "xp", an empty input on the rerun and the answer "yes" make "xp||yes"; the
  // post-handler adds "#", the count 1 and the first seen input "x".
  EXPECT_EQ(out.value(), "xp||yes#1x");
  EXPECT_EQ(preRuns.load(), 1);
  // Once to stop and once to finish, while "pre" is not repeated.
  EXPECT_EQ(askRuns.load(), 2);
}

// outer: START -> sub -> tail -> END; sub: START -> one -> ask -> END.
TEST(GraphCheckpoint, InterruptInsideANestedGraphResumesThatNode) {
  std::atomic<int> oneRuns{0}, askRuns{0}, tailRuns{0};
  auto inner = NewGraph<Str, Str>();
  ASSERT_FALSE(inner->AddLambdaNode("one", Append("1", &oneRuns)));
  ASSERT_FALSE(inner->AddLambdaNode("ask", Asker(&askRuns)));
  ASSERT_FALSE(inner->AddEdge(START, "one"));
  ASSERT_FALSE(inner->AddEdge("one", "ask"));
  ASSERT_FALSE(inner->AddEdge("ask", END));
  auto outer = NewGraph<Str, Str>();
  ASSERT_FALSE(outer->AddGraphNode("sub", inner));
  ASSERT_FALSE(outer->AddLambdaNode(
      "tail", InvokableLambda<Str, Str>([&tailRuns](const Context& ctx, const Str& in) -> Result<Str> {
        ++tailRuns;
        // The answer was meant for the nested node only.
        auto [target, has, data] = GetResumeContext<Str>(ctx);
        // Resume data visible here would mean that an answer addressed to the nested node leaks to
        // its siblings.
        if (target) return Error::New("tail was handed resume data");
        return in + "!";
      })));
  ASSERT_FALSE(outer->AddEdge(START, "sub"));
  ASSERT_FALSE(outer->AddEdge("sub", "tail"));
  ASSERT_FALSE(outer->AddEdge("tail", END));
  auto store = std::make_shared<MemStore>();
  // Only the outer graph is given a store; the nested graph's record reaches it as part of the
  // outer one.
  auto r = MustCompile(*outer, {WithCheckPointStore(store), WithGraphName("Outer")});

  auto info = MustInterrupt(r->Invoke(Context::Background(), "x", {WithCheckPointID("n")}));
  ASSERT_TRUE(info);
  ASSERT_EQ(info->SubGraphs.count("sub"), 1u);
  EXPECT_EQ(info->SubGraphs.at("sub")->RerunNodes, std::vector<std::string>{"ask"});
  // The interrupt points are listed once, at the top level, and not repeated in the nested info.
  EXPECT_TRUE(info->SubGraphs.at("sub")->InterruptContexts.empty());
  ASSERT_EQ(info->InterruptContexts.size(), 1u);
  const core::InterruptCtx& ic = *info->InterruptContexts[0];
  // The nested graph adds the segment of its node but no runnable segment of its own.
  EXPECT_EQ(ic.Address.String(), "runnable:Outer;node:sub;node:ask");

  checkpointPtr rec = store->Record("n");
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->RerunNodes, std::vector<std::string>{"sub"});
  // Marks the graph node so that a pre-handler is not applied a second time when it is entered
  // again to resume.
  EXPECT_EQ(rec->SkipPreHandler, (std::map<std::string, bool>{{"sub", true}}));
  ASSERT_EQ(rec->SubGraphs.count("sub"), 1u);
  // Both levels name what to run again: the outer record the graph node, the nested record the
  // node inside it.
  EXPECT_EQ(rec->SubGraphs.at("sub")->RerunNodes, std::vector<std::string>{"ask"});
  // Root cause, the nested graph's signal and the outer graph's signal.
  EXPECT_EQ(rec->InterruptID2Addr.size(), 3u);

  Context rc = core::BatchResumeWithData(Context::Background(), {{ic.ID, Any(Str("ok"))}});
  auto out = r->Invoke(rc, "", {WithCheckPointID("n")});
  ASSERT_TRUE(out.ok()) << out.error().message();
  // "one" gives "x1", which "ask" saves; the rerun has an empty input and the answer "ok", making
  // "x1||ok", and "tail" adds "!".
  EXPECT_EQ(out.value(), "x1||ok!");
  // A nested graph that started fresh instead of from its sub-record would run "one" a second
  // time.
  EXPECT_EQ(oneRuns.load(), 1);
  EXPECT_EQ(askRuns.load(), 2);
  EXPECT_EQ(tailRuns.load(), 1);
}

// START -> a -> join; START -> b -> c -> join -> END, the nodes already
// added; one step runs a and b.
template <typename I, typename O>
void WireJoin(Graph<I, O>& g) {
  // The two branches differ in length on purpose: a reaches the join directly and b goes through
  // c, so after the first step the join has heard from one predecessor and not from the other.
  for (const auto& [from, to] : std::vector<std::pair<std::string, std::string>>{
           {START, "a"}, {START, "b"}, {"a", "join"}, {"b", "c"}, {"c", "join"}, {"join", END}}) {
    // A fatal assertion leaves only this helper, so the calling test goes on after a wiring
    // failure.
    ASSERT_FALSE(g.AddEdge(from, to)) << from << " -> " << to;
  }
}

// A DAG join stopped while one of its predecessors is still to run: the
// record holds the join's channel (the value and progress of the finished
// predecessor, the other one waiting), and the resumed run completes the join
// without running the finished branch again.
TEST(GraphCheckpoint, DagChannelProgressSurvivesTheStop) {
  std::atomic<int> runs{0};
  auto keyed = [&runs](const Str& key) {
    return InvokableLambda<Str, AnyMap>([&runs, key](const Context&, const Str& in) -> Result<AnyMap> {
      ++runs;
      // Each node answers under its own key, so the join can merge the maps: input "x" gives {"a":
      // "xa"} from a and {"b": "xb"} from b.
      return AnyMap{{key, Any(in + key)}};
    });
  };
  auto g = NewGraph<Str, AnyMap>();
  ASSERT_FALSE(g->AddLambdaNode("a", keyed("a")));
  ASSERT_FALSE(g->AddLambdaNode("b", keyed("b")));
  ASSERT_FALSE(g->AddPassthroughNode("c"));
  ASSERT_FALSE(g->AddPassthroughNode("join"));
  WireJoin(*g);
  auto store = std::make_shared<MemStore>();
  // Without eager execution a and b belong to one step. The stop after a therefore comes when b
  // has finished as well, which makes the stored progress predictable.
  auto r = MustCompile(*g, {WithCheckPointStore(store), WithNodeTriggerMode(AllPredecessor),
                            WithEagerExecutionDisabled(), WithInterruptAfterNodes({"a"})});
  ASSERT_TRUE(r);
  auto first = r->Invoke(Context::Background(), "x", {WithCheckPointID("d")});
  ASSERT_FALSE(first.ok());
  auto [info, ok] = ExtractInterruptInfo(first.error());
  ASSERT_TRUE(ok) << first.error().message();
  EXPECT_EQ(info->AfterNodes, std::vector<std::string>{"a"});
  // Both counted nodes are done at the stop, although only a is named as the reason for it.
  EXPECT_EQ(runs.load(), 2);

  checkpointPtr rec = store->Record("d");
  ASSERT_TRUE(rec);
  // b's output has already moved on and waits as the input of c.
  EXPECT_EQ(rec->Inputs.count("c"), 1u);
  ASSERT_EQ(rec->Channels.count("join"), 1u);
  // The channel is stored behind a shared pointer, so As must be asked for that type and not for
  // the record itself.
  const auto* join = rec->Channels.at("join").As<std::shared_ptr<dagChannelRecord>>();
  ASSERT_TRUE(join && *join);
  // Progress 1 is ready and 0 is waiting: a has reported and c has yet to run.
  EXPECT_EQ((*join)->ControlPredecessors,
            (std::map<std::string, dependencyState>{{"a", dependencyState(1)}, {"c", dependencyState(0)}}));
  EXPECT_EQ((*join)->DataPredecessors, (std::map<std::string, bool>{{"a", true}, {"c", false}}));
  ASSERT_EQ((*join)->Values.count("a"), 1u);

  auto out = r->Invoke(Context::Background(), "", {WithCheckPointID("d")});
  ASSERT_TRUE(out.ok()) << out.error().message();
  // a's entry comes from the stored channel and b's from the stored input of c, merged at the
  // join.
  EXPECT_EQ(out.value(), (AnyMap{{"a", Any(Str("xa"))}, {"b", Any(Str("xb"))}}));
  // The counter has not moved since the stop; c and the join are passthrough nodes and do not
  // count.
  EXPECT_EQ(runs.load(), 2);
}

// A restored run that stops once more: its record is written from what the
// run holds, so the join's progress and the state restored from the first
// record reach the second one, and the last resume completes the join
// without running a finished node again.
TEST(GraphCheckpoint, ARestoredRunThatStopsAgainKeepsWhatItRestored) {
  // A plain map, so the nodes update it under `mu`, as a and b belong to the same step.
  std::map<std::string, int> runs;
  std::mutex mu;
  // With `pass` set the node hands its input on unchanged, so c delivers b's map under the key
  // "b". Otherwise it answers under its own key. The captured references must outlive the runs.
  auto keyed = [&](const Str& key, bool pass) {
    return InvokableLambda<AnyMap, AnyMap>([&, key, pass](const Context&, const AnyMap& in) -> Result<AnyMap> {
      std::lock_guard<std::mutex> lk(mu);
      ++runs[key];
      if (pass) return in;
      // Falls back to an empty string when "in" is missing, so a node run again on an empty map
      // would give "a" instead of "xa" and fail the comparison below.
      const Str* x = in.count("in") ? in.at("in").As<Str>() : nullptr;
      return AnyMap{{key, Any((x ? *x : Str()) + key)}};
    });
  };
  // Attached to a, b and c, so the count equals the number of counted nodes run since the state
  // was made.
  auto count = WithStatePreHandler<AnyMap, TallyPtr>([&](const Context&, AnyMap in, TallyPtr s) -> Result<AnyMap> {
    std::lock_guard<std::mutex> lk(mu);
    ++s->Count;
    return in;
  });
  auto g = NewGraph<AnyMap, AnyMap>(
      {WithGenLocalState<TallyPtr>([](const Context&) { return std::make_shared<Tally>(); })});
  ASSERT_FALSE(g->AddLambdaNode("a", keyed("a", false), {count}));
  ASSERT_FALSE(g->AddLambdaNode("b", keyed("b", false), {count}));
  ASSERT_FALSE(g->AddLambdaNode("c", keyed("c", true), {count}));
  ASSERT_FALSE(g->AddPassthroughNode("join"));
  WireJoin(*g);
  auto store = std::make_shared<MemStore>();
  // The stops after a and after c fall in different steps, so one run is interrupted, restored and
  // interrupted again before it can finish.
  auto compiled = g->Compile(Context::Background(), {WithCheckPointStore(store), WithNodeTriggerMode(AllPredecessor),
                                                     WithEagerExecutionDisabled(), WithInterruptAfterNodes({"a", "c"})});
  ASSERT_TRUE(compiled.ok()) << compiled.error().message();
  auto r = compiled.value();
  const AnyMap input{{"in", Any(Str("x"))}};

  // A fatal assertion here leaves the lambda and not the test, so later lines still run after a
  // failure.
  auto stopsAfter = [&](const Result<AnyMap>& out, const std::vector<std::string>& want) {
    ASSERT_FALSE(out.ok());
    auto [info, ok] = ExtractInterruptInfo(out.error());
    ASSERT_TRUE(ok) << out.error().message();
    EXPECT_EQ(info->AfterNodes, want);
  };
  // The first call runs a and b and stops after a; the second runs c from the record and stops
  // after c. Both write under "d", so the second record replaces the first.
  stopsAfter(r->Invoke(Context::Background(), input, {WithCheckPointID("d")}), {"a"});
  stopsAfter(r->Invoke(Context::Background(), {}, {WithCheckPointID("d")}), {"c"});

  checkpointPtr rec = store->Record("d");
  ASSERT_TRUE(rec);
  // The join is ready: its input holds the value a gave before the first
  // stop and the one c gave now.
  ASSERT_EQ(rec->Inputs.count("join"), 1u);
  // a's value was restored from the first record, b's came through c in the second call. Both must
  // be in the merged map, which has "b" and no "c" because c passes its input on.
  const auto* joined = rec->Inputs.at("join").As<AnyMap>();
  ASSERT_TRUE(joined);
  EXPECT_EQ(*joined, (AnyMap{{"a", Any(Str("xa"))}, {"b", Any(Str("xb"))}}));
  const auto* state = rec->State.As<TallyPtr>();
  ASSERT_TRUE(state && *state);
  // Two from a and b before the first stop and one from c after it. A state made anew in the
  // second call would show 1.
  EXPECT_EQ((*state)->Count, 3);

  // Only the passthrough join is left for the third call.
  auto out = r->Invoke(Context::Background(), {}, {WithCheckPointID("d")});
  ASSERT_TRUE(out.ok()) << out.error().message();
  EXPECT_EQ(out.value(), (AnyMap{{"a", Any(Str("xa"))}, {"b", Any(Str("xb"))}}));
  // Counted over three calls: one run per node means that nothing finished was repeated after
  // either stop.
  EXPECT_EQ(runs, (std::map<std::string, int>{{"a", 1}, {"b", 1}, {"c", 1}}));
}

// A nested graph compiled to stop before one of its nodes: the outer record
// carries the nested record, and the resumed nested graph runs that node.
TEST(GraphCheckpoint, NestedGraphStopsBeforeItsNode) {
  std::atomic<int> innerRuns{0};
  auto inner = NewGraph<Str, Str>();
  ASSERT_FALSE(inner->AddLambdaNode("i1", Append("1", &innerRuns)));
  ASSERT_FALSE(inner->AddLambdaNode("i2", Append("2", &innerRuns)));
  ASSERT_FALSE(inner->AddEdge(START, "i1"));
  ASSERT_FALSE(inner->AddEdge("i1", "i2"));
  ASSERT_FALSE(inner->AddEdge("i2", END));
  auto outer = NewGraph<Str, Str>();
  // The interrupt option is given with the node, since the nested graph is compiled as part of the
  // outer one.
  ASSERT_FALSE(outer->AddGraphNode("sub", inner, {WithGraphCompileOptions({WithInterruptBeforeNodes({"i2"})})}));
  ASSERT_FALSE(outer->AddLambdaNode("tail", Append("!")));
  ASSERT_FALSE(outer->AddEdge(START, "sub"));
  ASSERT_FALSE(outer->AddEdge("sub", "tail"));
  ASSERT_FALSE(outer->AddEdge("tail", END));
  auto store = std::make_shared<MemStore>();
  // No graph name and no store for the nested graph are needed; its record is found inside the
  // outer record under "sub".
  auto r = MustCompile(*outer, {WithCheckPointStore(store)});
  auto info = MustInterrupt(r->Invoke(Context::Background(), "x", {WithCheckPointID("n")}));
  ASSERT_TRUE(info);
  ASSERT_EQ(info->SubGraphs.count("sub"), 1u);
  EXPECT_EQ(info->SubGraphs.at("sub")->BeforeNodes, std::vector<std::string>{"i2"});
  checkpointPtr rec = store->Record("n");
  ASSERT_TRUE(rec && rec->SubGraphs.count("sub") == 1);
  // i1 has turned "x" into "x1", which waits in the nested record and not among the outer inputs.
  EXPECT_EQ(rec->SubGraphs.at("sub")->Inputs.at("i2"), Any(Str("x1")));

  // What the stopped node is about to get, read from the store by its path.
  const Context ctx = Context::Background();
  // The first key selects the nested record and the last one the node in it; the typed form also
  // checks that the value is a string.
  Result<Str> pending = GetPendingNodeInput<Str>(ctx, *store, "n", {"sub", "i2"});
  ASSERT_TRUE(pending.ok()) << pending.error().message();
  EXPECT_EQ(*pending, "x1");
  // "tail" exists but has no input yet. The untyped form reports that as an absent value and not
  // as an error.
  EXPECT_FALSE(GetPendingNodeInput(ctx, *store, "n", {"tail"})->type());
  // An unknown graph key on the way down gives the same absent value as a node without input.
  EXPECT_FALSE(GetPendingNodeInput(ctx, *store, "n", {"nope", "i2"})->type());
  // The typed form turns the absent value into an error; i1 has already run, so nothing waits for
  // it.
  EXPECT_EQ(GetPendingNodeInput<Str>(ctx, *store, "n", {"sub", "i1"}).error().message(),
            "no pending input for node sub/i1");
  // A waiting input of another type is told apart from a missing one, with both types in the
  // message.
  EXPECT_EQ(GetPendingNodeInput<int>(ctx, *store, "n", {"sub", "i2"}).error().message(),
            "pending input of node sub/i2 is string, not int");
  // A record that does not exist is an error, in contrast to an existing record without an input
  // for the node.
  EXPECT_EQ(GetPendingNodeInput(ctx, *store, "other", {"sub", "i2"}).error().message(),
            "checkpoint not found: other");
  store->getErr = Error::New("down");
  EXPECT_EQ(GetPendingNodeInput(ctx, *store, "n", {"sub", "i2"}).error().message(),
            "load checkpoint from store fail: down");
  // Cleared before the resume below, which has to load the record through the same store.
  store->getErr = nullptr;

  auto out = r->Invoke(Context::Background(), "", {WithCheckPointID("n")});
  ASSERT_TRUE(out.ok()) << out.error().message();
  EXPECT_EQ(out.value(), "x12!");
  // The counter is shared by both inner nodes: i1 ran in the first call and i2 in the second.
  EXPECT_EQ(innerRuns.load(), 2);
}

TEST(GraphCheckpoint, WhatIsLoadedAndWhereItIsWritten) {
  // Builds START -> a -> b -> END with a stop before b. A null store leaves out the store option,
  // and a null counter leaves the runs of a uncounted.
  auto build = [](std::shared_ptr<MemStore> store, std::atomic<int>* aRuns) {
    auto g = NewGraph<Str, Str>();
    EXPECT_FALSE(g->AddLambdaNode("a", Append("a", aRuns)));
    EXPECT_FALSE(g->AddLambdaNode("b", Append("b")));
    EXPECT_FALSE(g->AddEdge(START, "a"));
    EXPECT_FALSE(g->AddEdge("a", "b"));
    EXPECT_FALSE(g->AddEdge("b", END));
    std::vector<GraphCompileOption> opts = {WithInterruptBeforeNodes({"b"})};
    if (store) opts.push_back(WithCheckPointStore(store));
    return MustCompile(*g, opts);
  };
  const Context bg = Context::Background();

  {
    SCOPED_TRACE("an unknown id starts fresh, and the stop is written under it");
    auto store = std::make_shared<MemStore>();
    std::atomic<int> aRuns{0};
    auto r = build(store, &aRuns);
    MustInterrupt(r->Invoke(bg, "x", {WithCheckPointID("new")}));
    EXPECT_EQ(aRuns.load(), 1);
    // The missing record was no reason to fail, and the stop then created it under the requested
    // ID.
    EXPECT_EQ(store->data.count("new"), 1u);
  }
  {
    SCOPED_TRACE("no store");
    auto r = build(nullptr, nullptr);
    // Either ID option needs a store; both are refused with the same message and not silently
    // ignored.
    for (const Option& o : {WithCheckPointID("1"), WithWriteToCheckPointID("1")}) {
      auto out = r->Invoke(bg, "x", {o});
      ASSERT_FALSE(out.ok());
      EXPECT_EQ(out.error().message(), "[GraphRunError] receive checkpoint id but have not set checkpoint store");
    }
  }
  {
    SCOPED_TRACE("no id: the interrupt is reported and nothing is stored");
    auto store = std::make_shared<MemStore>();
    auto r = build(store, nullptr);
    auto info = MustInterrupt(r->Invoke(bg, "x"));
    ASSERT_TRUE(info);
    // A store without an ID is allowed: the interrupt still reaches the caller with its point, but
    // there is no key to write under.
    EXPECT_EQ(info->InterruptContexts.size(), 1u);
    EXPECT_EQ(store->sets, 0);
  }
  {
    SCOPED_TRACE("write-to id, force new run");
    auto store = std::make_shared<MemStore>();
    std::atomic<int> aRuns{0};
    auto r = build(store, &aRuns);
    // Nothing is stored under "read", so the run starts fresh, and its record goes to the write ID
    // alone.
    MustInterrupt(r->Invoke(bg, "x", {WithCheckPointID("read"), WithWriteToCheckPointID("write")}));
    EXPECT_EQ(store->data.count("read"), 0u);
    ASSERT_EQ(store->data.count("write"), 1u);
    // Forcing a new run ignores the record and overwrites it at the next stop.
    MustInterrupt(r->Invoke(bg, "y", {WithCheckPointID("write"), WithForceNewRun()}));
    // One run for "x" and one for "y". Had the second call resumed the record under "write", a
    // would not have run again.
    EXPECT_EQ(aRuns.load(), 2);
    auto out = r->Invoke(bg, "", {WithCheckPointID("write")});
    ASSERT_TRUE(out.ok()) << out.error().message();
    // "y" at the front shows that the forced run's record replaced the one made from "x".
    EXPECT_EQ(out.value(), "yab");
    // A resumed run that ends leaves the record as it was.
    EXPECT_EQ(store->sets, 2);
  }
  {
    SCOPED_TRACE("store failures");
    auto store = std::make_shared<MemStore>();
    auto r = build(store, nullptr);
    // When the record cannot be written the caller gets the store's error in place of the
    // interrupt, as there would be nothing to resume from.
    store->setErr = Error::New("disk full");
    auto out = r->Invoke(bg, "x", {WithCheckPointID("1")});
    ASSERT_FALSE(out.ok());
    EXPECT_FALSE(ExtractInterruptInfo(out.error()).second);
    EXPECT_EQ(out.error().message(), "[GraphRunError] failed to set checkpoint: disk full, checkPointID: 1");
    // `setErr` is still set here, but loading comes before writing, so the load error is the one
    // reported.
    store->getErr = Error::New("offline");
    out = r->Invoke(bg, "x", {WithCheckPointID("1")});
    ASSERT_FALSE(out.ok());
    EXPECT_EQ(out.error().message(), "[GraphRunError] load checkpoint from store fail: offline");
  }
}

TEST(GraphCheckpoint, StateModifierChangesTheRestoredState) {
  auto g = NewGraph<Str, Str>({WithGenLocalState<TallyPtr>([](const Context&) { return std::make_shared<Tally>(); })});
  ASSERT_FALSE(g->AddLambdaNode("a", Append("a")));
  ASSERT_FALSE(g->AddLambdaNode("b", Append("b"), {WithStatePreHandler<Str, TallyPtr>(
                                                      [](const Context&, Str in, TallyPtr s) -> Result<Str> {
                                                        // Count is 0 in the stored state, so the digits
                                                        // between "xa" and "b" show whether the modifier ran
                                                        // before this handler.
                                                        return in + std::to_string(s->Count);
                                                      })}));
  ASSERT_FALSE(g->AddEdge(START, "a"));
  ASSERT_FALSE(g->AddEdge("a", "b"));
  ASSERT_FALSE(g->AddEdge("b", END));
  auto store = std::make_shared<MemStore>();
  auto r = MustCompile(*g, {WithCheckPointStore(store), WithInterruptBeforeNodes({"b"})});
  MustInterrupt(r->Invoke(Context::Background(), "x", {WithCheckPointID("1")}));
  std::vector<std::string> paths;
  auto out = r->Invoke(Context::Background(), "",
                       {WithCheckPointID("1"), WithStateModifier([&](const Context&, const NodePath& p, Any st) -> Error {
                          // An empty path, printed as "[]", stands for the top-level graph.
                          paths.push_back(p.String());
                          // The Any is passed by value but holds a shared pointer, so writing
                          // through it changes the state that the run will use.
                          const auto* t = st.As<TallyPtr>();
                          if (t == nullptr) return Error::New("unexpected state type");
                          (*t)->Count = 41;
                          return nullptr;
                        })});
  ASSERT_TRUE(out.ok()) << out.error().message();
  // "xa" is the stored input, 41 comes from the pre-handler reading the modified state, and "b"
  // from the node.
  EXPECT_EQ(out.value(), "xa41b");
  // One entry: the modifier is called once for this graph, with no nested graphs to visit.
  EXPECT_EQ(paths, std::vector<std::string>{"[]"});

  // The record is still there after the completed resume above, so a second resume can start from
  // it. This one fails before b can give a result.
  auto failed = r->Invoke(Context::Background(), "",
                          {WithCheckPointID("1"), WithStateModifier([](const Context&, const NodePath&, Any) -> Error {
                             return Error::New("no");
                           })});
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message(), "[GraphRunError] state modifier fail: no");
}

// A restored run takes the state of its record as it is: neither the graph's
// state generator nor that of a nested graph is called again.
TEST(GraphCheckpoint, ARestoredRunDoesNotCallTheStateGenerator) {
  std::atomic<int> outerGens{0}, innerGens{0};
  // Each generator call starts a state whose count says which call made it.
  auto gen = [](std::atomic<int>* n) {
    return WithGenLocalState<TallyPtr>([n](const Context&) {
      auto t = std::make_shared<Tally>();
      // The first call gives 100 and a second would give 200, so the final numbers reveal a
      // repeated generator call as well as a lost increment.
      t->Count = 100 * ++*n;
      return t;
    });
  };
  auto countUp = WithStatePreHandler<Str, TallyPtr>([](const Context&, Str in, TallyPtr s) -> Result<Str> {
    ++s->Count;
    return in;
  });
  auto showCount = WithStatePostHandler<Str, TallyPtr>([](const Context&, Str out, TallyPtr s) -> Result<Str> {
    return out + "#" + std::to_string(s->Count);
  });
  auto inner = NewGraph<Str, Str>({gen(&innerGens)});
  // The pre-handler counts on both runs of "ask", while the post-handler is reached only once,
  // when the node finally gives a result.
  ASSERT_FALSE(inner->AddLambdaNode("ask", Asker(), {countUp, showCount}));
  ASSERT_FALSE(inner->AddEdge(START, "ask"));
  ASSERT_FALSE(inner->AddEdge("ask", END));
  auto outer = NewGraph<Str, Str>({gen(&outerGens)});
  ASSERT_FALSE(outer->AddLambdaNode("a", Append("a"), {countUp}));
  ASSERT_FALSE(outer->AddGraphNode("sub", inner));
  // Reads the outer count after the resume; only a raised it, and a is not run again.
  ASSERT_FALSE(outer->AddLambdaNode("b", Append("b"), {showCount}));
  ASSERT_FALSE(outer->AddEdge(START, "a"));
  ASSERT_FALSE(outer->AddEdge("a", "sub"));
  ASSERT_FALSE(outer->AddEdge("sub", "b"));
  ASSERT_FALSE(outer->AddEdge("b", END));
  auto store = std::make_shared<MemStore>();
  auto r = MustCompile(*outer, {WithCheckPointStore(store)});

  auto info = MustInterrupt(r->Invoke(Context::Background(), "x", {WithCheckPointID("1")}));
  ASSERT_TRUE(info);
  ASSERT_EQ(info->InterruptContexts.size(), 1u);
  // The baseline after the first call: one state per graph. The same checks after the resume must
  // find these numbers unchanged.
  EXPECT_EQ(outerGens.load(), 1);
  EXPECT_EQ(innerGens.load(), 1);

  Context rc = core::BatchResumeWithData(Context::Background(), {{info->InterruptContexts[0]->ID, Any(Str("y"))}});
  auto out = r->Invoke(rc, "", {WithCheckPointID("1")});
  ASSERT_TRUE(out.ok()) << out.error().message();
  // The inner count went up once per run of "ask" from the first call's 100;
  // the outer one once, from 100, in the first run.
  EXPECT_EQ(out.value(), "xa||y#102b#101");
  EXPECT_EQ(outerGens.load(), 1);
  EXPECT_EQ(innerGens.load(), 1);
}

// A record always holds whole values, so either mode can resume what the
// other wrote.
TEST(GraphCheckpoint, StreamAndInvokeModesShareRecords) {
  // Four pairings of writing and resuming mode, each with its own graph and store, so no record is
  // carried from one to the next.
  for (bool writeStream : {false, true}) {
    for (bool resumeStream : {false, true}) {
      SCOPED_TRACE(std::string(writeStream ? "stream" : "invoke") + " then " + (resumeStream ? "stream" : "invoke"));
      auto g = NewGraph<Str, Str>();
      // "a" streams its output in pieces; the record must hold them joined.
      ASSERT_FALSE(g->AddLambdaNode(
          "a", StreamableLambda<Str, Str>([](const Context&, const Str& in) -> Result<schema::StreamReader<Str>> {
            // For input "x" the pieces are "x", "-" and "a", which join to "x-a". A record holding
            // only one piece would fail the comparison below.
            return schema::StreamReaderFromArray<Str>({in, "-", "a"});
          })));
      ASSERT_FALSE(g->AddLambdaNode("b", Append("b")));
      ASSERT_FALSE(g->AddEdge(START, "a"));
      ASSERT_FALSE(g->AddEdge("a", "b"));
      ASSERT_FALSE(g->AddEdge("b", END));
      auto store = std::make_shared<MemStore>();
      auto r = MustCompile(*g, {WithCheckPointStore(store), WithInterruptBeforeNodes({"b"})});
      MustInterrupt(RunMode(r, writeStream, Context::Background(), "x", {WithCheckPointID("1")}));
      checkpointPtr rec = store->Record("1");
      ASSERT_TRUE(rec);
      ASSERT_EQ(rec->Inputs.count("b"), 1u);
      EXPECT_EQ(rec->Inputs.at("b"), Any(Str("x-a")));
      auto out = RunMode(r, resumeStream, Context::Background(), "", {WithCheckPointID("1")});
      ASSERT_TRUE(out.ok()) << out.error().message();
      // The resumed run adds "b" to the stored "x-a" whichever mode wrote it.
      EXPECT_EQ(out.value(), "x-ab");
    }
  }
}

// A node that stopped itself is run again on resume without a stored input:
// in stream mode it gets what invoke mode gives it, its zero input (as a
// one-chunk stream), so nodes that need a whole value (an invokable lambda,
// the tools node, any state pre-handler) run in both modes alike.
TEST(GraphCheckpoint, RerunNodesGetTheirZeroInputInEitherMode) {
  // A tool that stops with its arguments as state and, once resumed, answers
  // with them and the answer.
  class AskTool : public tool::InvokableTool {
   public:
    Result<schema::ToolInfo> Info(const Context&) override {
      schema::ToolInfo info;
      // Has to match the function name in the tool call built further down, or the tools node
      // would have no such tool to run.
      info.Name = "ask";
      return info;
    }
    Result<std::string> InvokableRun(const Context& ctx, const std::string& args,
                                     const std::vector<tool::Option>&) override {
      auto [was, hasState, saved] = GetInterruptState<Str>(ctx);
      // The arguments are saved as state, so the rerun can answer from them without relying on
      // what it is passed.
      if (!was) return StatefulInterrupt(ctx, Any(Str("approve?")), Any(args));
      auto [target, hasData, answer] = GetResumeContext<Str>(ctx);
      if (!target || !hasData) return Error::New("resumed without an answer");
      // Saved arguments "x" and the answer "yes" give "x|yes".
      return saved + "|" + answer;
    }
  };
  using Messages = std::vector<schema::MessagePtr>;
  // Notes in the state what the pre-handler of "ask" saw, run by run.
  auto notePre = [](const Context&, Str in, TallyPtr s) -> Result<Str> {
    // The parentheses keep an empty input visible: the rerun's zero input is noted as "pre()".
    s->Seen.push_back("pre(" + in + ")");
    // The added mark shows that the handler runs on both passes: "x" becomes the saved "x!", and
    // the empty rerun input becomes "!".
    return in + "!";
  };
  struct Case {
    const char* name;
    // Adds "ask" (input Str) and the nodes after it up to `last` (output Str).
    std::function<Error(Graph<Str, Str>&)> add;
    // The key of the node to connect to "report", as a case may add several nodes after "ask".
    const char* last;
    // The output of `last`, then "#", then the notes from the state joined by commas.
    std::string want;
  };
  const std::vector<Case> cases = {
      {"invokable lambda",
       [](Graph<Str, Str>& g) { return g.AddLambdaNode("ask", Asker()); },
       "ask",
       // saved input | input on resume | answer; the state is untouched.
       "x||yes#"},
      {"pre-handler",
       [&](Graph<Str, Str>& g) {
         return g.AddLambdaNode("ask", Asker(), {WithStatePreHandler<Str, TallyPtr>(notePre)});
       },
       "ask",
       // The first run's handler saw "x", the rerun's the zero input.
       "x!|!|yes#pre(x),pre()"},
      {"tools node",
       [](Graph<Str, Str>& g) -> Error {
         // ask: START -> call -> tools -> join -> END, where the tools
         // node's pre-handler keeps the call in the state (as the agent's
         // graph does) and hands it on again when it is run without one.
         if (Error e = g.AddLambdaNode("ask", InvokableLambda<Str, schema::MessagePtr>(
                                                  [](const Context&, const Str& in) -> Result<schema::MessagePtr> {
                                                    schema::ToolCall c;
                                                    c.ID = "call_1";
                                                    c.Function.Name = "ask";
                                                    // The graph's input becomes the tool's arguments,
                                                    // which is how "x" reaches the tool and later its
                                                    // saved state.
                                                    c.Function.Arguments = in;
                                                    auto m = std::make_shared<schema::Message>();
                                                    m->Role = schema::Assistant;
                                                    m->ToolCalls = {c};
                                                    return m;
                                                  })))
           return e;
         // Created inside the case and so for each graph; a failure is returned like the failures
         // of the Add calls and checked by the loop below.
         auto tn = NewToolNode(Context::Background(), {.Tools = {std::make_shared<AskTool>()}});
         if (!tn.ok()) return tn.error();
         if (Error e = g.AddToolsNode(
                 "tools", *tn,
                 {WithStatePreHandler<schema::MessagePtr, TallyPtr>(
                     [](const Context&, schema::MessagePtr in, TallyPtr s) -> Result<schema::MessagePtr> {
                       // A rerun gets the zero input, which for a message is a null pointer. The
                       // arguments may be read only after that check.
                       s->Seen.push_back(in ? "pre(call)" : "pre(nil)");
                       if (in) s->Seen.push_back(in->ToolCalls.at(0).Function.Arguments);
                       // The null is passed on as it is. The tool still answers "x|yes", because
                       // its arguments come from its saved state.
                       return in;
                     })}))
           return e;
         if (Error e = g.AddLambdaNode("join", InvokableLambda<Messages, Str>(
                                                   [](const Context&, const Messages& ms) -> Result<Str> {
                                                     Str s;
                                                     // One tool call gives one message here, so the
                                                     // joined text is the tool's answer.
                                                     for (const auto& m : ms) s += m->Content;
                                                     return s;
                                                   })))
           return e;
         // The case adds the edges between its own nodes; the edges from START and to "report" are
         // added in the loop.
         if (Error e = g.AddEdge("ask", "tools")) return e;
         return g.AddEdge("tools", "join");
       },
       "join",
       "x|yes#pre(call),x,pre(nil)"},
  };
  // Three node kinds in four pairings of modes must give the same text, so a difference between
  // modes shows up as one failing trace.
  for (const Case& c : cases) {
    for (bool writeStream : {false, true}) {
      for (bool resumeStream : {false, true}) {
        SCOPED_TRACE(std::string(c.name) + ": " + (writeStream ? "stream" : "invoke") + " then " +
                     (resumeStream ? "stream" : "invoke"));
        auto g = NewGraph<Str, Str>(
            {WithGenLocalState<TallyPtr>([](const Context&) { return std::make_shared<Tally>(); })});
        ASSERT_FALSE(c.add(*g));
        ASSERT_FALSE(g->AddLambdaNode(
            "report", InvokableLambda<Str, Str>([](const Context& ctx, const Str& in) -> Result<Str> {
              // The state is read inside the last node, after the notes of both passes are in it.
              Str out = in + "#";
              Error err = ProcessState<TallyPtr>(ctx, [&](const Context&, TallyPtr s) -> Error {
                // The comma goes in front of each note but the first; without notes the output
                // ends at "#", as the first case expects.
                for (size_t i = 0; i < s->Seen.size(); ++i) out += (i ? "," : "") + s->Seen[i];
                return nullptr;
              });
              if (err) return err;
              return out;
            })));
        ASSERT_FALSE(g->AddEdge(START, "ask"));
        ASSERT_FALSE(g->AddEdge(c.last, "report"));
        ASSERT_FALSE(g->AddEdge("report", END));
        auto store = std::make_shared<MemStore>();
        auto r = MustCompile(*g, {WithCheckPointStore(store), WithGraphName("G")});
        ASSERT_TRUE(r);

        auto info = MustInterrupt(RunMode(r, writeStream, Context::Background(), "x", {WithCheckPointID("1")}));
        ASSERT_TRUE(info);
        ASSERT_EQ(info->InterruptContexts.size(), 1u);
        checkpointPtr rec = store->Record("1");
        ASSERT_TRUE(rec);
        // No input is stored for the node that stopped, so what it receives on the rerun has to be
        // made up by the resuming run.
        EXPECT_TRUE(rec->Inputs.empty());
        ASSERT_EQ(rec->RerunNodes.size(), 1u);

        // Built anew for each pairing, as the interrupt ID belongs to this run's stop.
        Context rc = core::BatchResumeWithData(Context::Background(),
                                               {{info->InterruptContexts[0]->ID, Any(Str("yes"))}});
        auto out = RunMode(r, resumeStream, rc, "", {WithCheckPointID("1")});
        ASSERT_TRUE(out.ok()) << out.error().message();
        EXPECT_EQ(out.value(), c.want);
      }
    }
  }
}

TEST(GraphCheckpoint, ExtractInterruptInfoFollowsTheCauseChain) {
  auto g = NewGraph<Str, Str>();
  ASSERT_FALSE(g->AddLambdaNode("ask", Asker()));
  ASSERT_FALSE(g->AddEdge(START, "ask"));
  ASSERT_FALSE(g->AddEdge("ask", END));
  // Compiled without a store and run without an ID: the interrupt has to be reported all the same.
  auto r = MustCompile(*g);
  auto out = r->Invoke(Context::Background(), "x");
  ASSERT_FALSE(out.ok());
  // `rfind` with position 0 can match only at the start, so this compares a prefix and leaves the
  // rest of the text open.
  EXPECT_EQ(out.error().message().rfind("interrupt happened, info: &{State:<nil> BeforeNodes:[] AfterNodes:[] "
                                        "RerunNodes:[ask] RerunNodesExtra:map[ask:approve?]",
                                        0),
            0u)
      << out.error().message();
  // Wrapping with %w keeps the graph error in the chain, where it is found again.
  auto [info, ok] = ExtractInterruptInfo(Errorf("agent stopped: %w", out.error()));
  ASSERT_TRUE(ok);
  EXPECT_EQ(info->RerunNodes, std::vector<std::string>{"ask"});
  // An ordinary error and an empty one both give false, so callers may pass any run's error
  // without testing it first.
  EXPECT_FALSE(ExtractInterruptInfo(Error::New("plain")).second);
  EXPECT_FALSE(ExtractInterruptInfo(nullptr).second);

  // Another component collecting this run's interrupt rebuilds its points.
  Error composite = CompositeInterrupt(Context::Background(), Any(), Any(), {out.error()});
  auto sig = core::FindSignal(composite);
  ASSERT_TRUE(sig);
  auto contexts = core::ToInterruptContexts(sig.get());
  ASSERT_EQ(contexts.size(), 1u);
  // Equal IDs show that the point was carried over from the graph's error and not created anew by
  // the composite.
  EXPECT_EQ(contexts[0]->ID, info->InterruptContexts[0]->ID);
}

// A stub chat model option aimed at a tools node is a type error; handlers
// aimed at one node see only that node.
TEST(GraphCallOptions, DesignatedOptionsAndHandlers) {
  // A tools node without tools is enough, as the run that uses it is meant to fail while its
  // options are sorted out.
  auto tn = NewToolNode(Context::Background(), {});
  ASSERT_TRUE(tn.ok()) << tn.error().message();
  auto g = NewGraph<Str, Str>();
  // The display names differ from the keys, so the test can tell which one is used where:
  // designation goes by key, callbacks report the name.
  ASSERT_FALSE(g->AddLambdaNode("a", Append("a"), {WithNodeName("first")}));
  ASSERT_FALSE(g->AddLambdaNode("b", Append("b"), {WithNodeName("second")}));
  ASSERT_FALSE(g->AddEdge(START, "a"));
  ASSERT_FALSE(g->AddEdge("a", "b"));
  ASSERT_FALSE(g->AddEdge("b", END));
  auto r = MustCompile(*g, {WithGraphName("G")});

  std::mutex mu;
  std::vector<std::string> seen;
  // The tag is copied because the handler outlives this call, while `seen` and `mu` are captured
  // by reference and must outlive the run.
  auto recorder = [&](const std::string& tag) {
    return callbacks::NewHandlerBuilder()
        .OnStartFn([&, tag](const Context& ctx, const callbacks::RunInfoPtr& info, const callbacks::CallbackInput&) {
          std::lock_guard<std::mutex> lk(mu);
          seen.push_back(tag + ":" + (info ? info->Name : ""));
          // The start hook has to hand a context back; this one changes nothing in it.
          return ctx;
        })
        .Build();
  };
  auto out = r->Invoke(Context::Background(), "x",
                       {WithCallbacks(recorder("one")).DesignateNode("b"), WithCallbacks(recorder("all"))});
  ASSERT_TRUE(out.ok()) << out.error().message();
  // "one" is aimed at key "b" and so sees neither the graph nor the first node. On the second node
  // it is called before "all".
  EXPECT_EQ(seen, (std::vector<std::string>{"all:G", "all:first", "one:second", "all:second"}));

  auto mg = NewGraph<schema::MessagePtr, std::vector<schema::MessagePtr>>();
  ASSERT_FALSE(mg->AddToolsNode("tools", tn.value()));
  ASSERT_FALSE(mg->AddEdge(START, "tools"));
  ASSERT_FALSE(mg->AddEdge("tools", END));
  auto mr = mg->Compile(Context::Background());
  ASSERT_TRUE(mr.ok()) << mr.error().message();
  auto bad = mr.value()->Invoke(Context::Background(), schema::UserMessage(""),
                                {WithChatModelOption(model::WithTemperature(0.2f)).DesignateNode("tools")});
  ASSERT_FALSE(bad.ok());
  // The type names are taken from TypeOf, so the expected text follows their spelling; the fixed
  // part pins the designated node.
  EXPECT_EQ(bad.error().message(),
            "[GraphRunError] graph extract option fail: option type[" + TypeOf<model::Option>()->String() +
                "] is different from which the designated node[[tools]] expects[" +
                TypeOf<ToolsNodeOption>()->String() + "]");
}

// A graph whose input type (string) differs from its output type: START
// hands on the input type and END takes the output type, wherever they meet
// a node. Each graph runs plainly and through a stop before `stop` and a
// resume, in invoke and stream mode.
struct Count {
  int N = 0;
  // Needed because the helper below compares results with EXPECT_EQ. Measured is never a graph
  // result and does without it.
  bool operator==(const Count&) const = default;
};
RAVO_DESCRIBE(Count, RAVO_FIELD(N))
struct Measured {
  // Named differently from Count's field, so this type can reach END only through a field mapping.
  int Len = 0;
};
RAVO_DESCRIBE(Measured, RAVO_FIELD(Len))

Lambda Length() {
  return InvokableLambda<Str, int>(
      [](const Context&, const Str& in) -> Result<int> { return static_cast<int>(in.size()); });
}
// The length, behind an interface.
Lambda LengthAsAny() {
  // The static output type says nothing about the int inside, so the check against the next node's
  // type is left to run time.
  return InvokableLambda<Str, Any>(
      [](const Context&, const Str& in) -> Result<Any> { return Any(static_cast<int>(in.size())); });
}

// `build` is called twice per mode, so the plain and the stopping variant are compiled from
// separate graphs.
template <typename O>
void ExpectStartAndEndTypes(const char* name, const std::function<std::shared_ptr<Graph<Str, O>>()>& build,
                            const std::string& stop, const O& want) {
  SCOPED_TRACE(name);
  for (bool stream : {false, true}) {
    SCOPED_TRACE(stream ? "stream" : "invoke");
    auto plain = build();
    auto r = MustCompile(*plain);
    ASSERT_TRUE(r);
    // "abc" has length 3, which is the result each case expects.
    Result<O> out = RunMode(r, stream, Context::Background(), "abc", {});
    ASSERT_TRUE(out.ok()) << out.error().message();
    EXPECT_EQ(out.value(), want);

    auto stopped = build();
    auto store = std::make_shared<MemStore>();
    auto rs = MustCompile(*stopped, {WithCheckPointStore(store), WithInterruptBeforeNodes({stop})});
    ASSERT_TRUE(rs);
    Result<O> first = RunMode(rs, stream, Context::Background(), "abc", {WithCheckPointID("1")});
    ASSERT_FALSE(first.ok());
    ASSERT_TRUE(ExtractInterruptInfo(first.error()).second) << first.error().message();
    // The empty input here has length 0, so a result of 3 can only come from the stored value.
    Result<O> resumed = RunMode(rs, stream, Context::Background(), "", {WithCheckPointID("1")});
    ASSERT_TRUE(resumed.ok()) << resumed.error().message();
    EXPECT_EQ(resumed.value(), want);
  }
}

TEST(GraphTypes, StartAndEndUseTheirOwnSideOfTheGraphTypes) {
  ExpectStartAndEndTypes<int>(
      "run-time checked edge into END",
      [] {
        auto g = NewGraph<Str, int>();
        EXPECT_FALSE(g->AddLambdaNode("any", LengthAsAny()));
        EXPECT_FALSE(g->AddEdge(START, "any"));
        // END takes an int but the node declares Any, so this edge is accepted now and the value
        // is checked when it passes.
        EXPECT_FALSE(g->AddEdge("any", END));
        return g;
      },
      "any", 3);
  ExpectStartAndEndTypes<Count>(
      "mapped edge into END",
      [] {
        auto g = NewGraph<Str, Count>();
        EXPECT_FALSE(g->AddLambdaNode(
            "measure", InvokableLambda<Str, Measured>([](const Context&, const Str& in) -> Result<Measured> {
              return Measured{static_cast<int>(in.size())};
            })));
        EXPECT_FALSE(g->AddEdge(START, "measure"));
        // Copies Len into N, so a Measured of length 3 arrives at END as Count{3}.
        EXPECT_FALSE(AddMappedEdge(*g, "measure", END, {MapFields("Len", "N")}));
        return g;
      },
      "measure", Count{3});
  ExpectStartAndEndTypes<int>(
      "passthrough typed from END, fed by an interface",
      [] {
        auto g = NewGraph<Str, int>();
        EXPECT_FALSE(g->AddPassthroughNode("p"));
        EXPECT_FALSE(g->AddLambdaNode("any", LengthAsAny()));
        // Added before the edge from "any", so the passthrough gets its type, int, from END. The
        // Any that arrives later has to be checked against it at run time.
        EXPECT_FALSE(g->AddEdge("p", END));
        EXPECT_FALSE(g->AddEdge(START, "any"));
        EXPECT_FALSE(g->AddEdge("any", "p"));
        return g;
      },
      "p", 3);
  ExpectStartAndEndTypes<int>(
      "passthrough typed from START, fed by an interface",
      [] {
        // START's branch types p and goes through "any" to it.
        auto g = NewGraph<Str, int>();
        EXPECT_FALSE(g->AddPassthroughNode("p"));
        // Returns the string unchanged but typed as Any, so p receives a value whose type must be
        // checked at run time.
        EXPECT_FALSE(g->AddLambdaNode(
            "any",
            InvokableLambda<Str, Any>([](const Context&, const Str& in) -> Result<Any> { return Any(in); })));
        EXPECT_FALSE(g->AddLambdaNode("len", Length()));
        EXPECT_FALSE(
            g->AddBranch(START, NewStreamGraphBranch<Str>(
                                    [](const Context&, schema::StreamReader<Str> sr) -> Result<std::string> {
                                      // The choice does not depend on the input, so the condition
                                      // closes its stream without reading it.
                                      sr.Close();
                                      // p is a permitted target, which gives it START's string
                                      // type, but it is not chosen; its value arrives through
                                      // "any".
                                      return std::string("any");
                                    },
                                    {{"p", true}, {"any", true}})));
        EXPECT_FALSE(g->AddEdge("any", "p"));
        EXPECT_FALSE(g->AddEdge("p", "len"));
        EXPECT_FALSE(g->AddEdge("len", END));
        return g;
      },
      "p", 3);
}

}  // namespace
}  // namespace ravo::compose
