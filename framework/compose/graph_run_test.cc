/*
 * Checks the graph run loop from the outside: the tests build small graphs of string and map
 * lambdas, compile them, run them, and compare outputs, error texts and side effects. Append, Fail
 * and MapOf supply many of the nodes, MustCompile turns a graph into a runnable, and RunError gets
 * at the typed error behind a failed run. Building calls return an error that converts to true
 * when set, which is why they stand inside ASSERT_FALSE or EXPECT_FALSE. Lambdas of one step may
 * run on different threads, so what they record from there is kept in atomics or under a mutex.
 */
#include "ravo/framework/compose/graph_run.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "ravo/framework/compose/checkpoint.h"
#include "ravo/framework/compose/graph.h"
#include "ravo/framework/compose/interrupt.h"
#include "ravo/platform/panic.h"
#include "ravo/platform/task.h"

namespace ravo::compose {
namespace {

using Str = std::string;
using namespace std::chrono_literals;

// The lambda keeps only the `runs` pointer, so the counter has to outlive the graph's runs; a null
// pointer turns counting off. With suffix "a", the input "0" gives "0a".
Lambda Append(const Str& suffix, std::atomic<int>* runs = nullptr) {
  return InvokableLambda<Str, Str>([suffix, runs](const Context&, const Str& in) -> Result<Str> {
    if (runs) ++*runs;
    return in + suffix;
  });
}

// The error holds nothing but `msg`, so a tag or node path found in the run's error must have been
// added on its way out.
Lambda Fail(const Str& msg) {
  return InvokableLambda<Str, Str>([msg](const Context&, const Str&) -> Result<Str> { return Error::New(msg); });
}

// Ignores its input and yields a single entry, so that a fan-in test can tell by the key which
// predecessor a value came from.
Lambda MapOf(const Str& key, Any v) {
  return InvokableLambda<Str, AnyMap>([key, v](const Context&, const Str&) -> Result<AnyMap> {
    return AnyMap{{key, v}};
  });
}

// Reports a failed compile with EXPECT and returns null: the ASSERT macros return without a value
// and so cannot be used in a function that returns one. A caller that wants to stop at a failed
// compile checks for null.
template <typename I, typename O>
RunnablePtr<I, O> MustCompile(Graph<I, O>& g, std::vector<GraphCompileOption> opts = {}) {
  auto r = g.Compile(Context::Background(), std::move(opts));
  EXPECT_TRUE(r.ok()) << r.error().message();
  return r.ok() ? r.value() : nullptr;
}

// Gives null when no internalError is found, so the tests assert on the pointer before they read
// its fields.
const internalError* RunError(const Error& err) { return As<internalError>(err); }

// A cycle a <-> b that a branch never leaves.
std::shared_ptr<Graph<Str, Str>> EndlessLoop(std::atomic<int>* runs) {
  // Both nodes share one counter and take turns, one per step, so the counter equals the number of
  // steps in which a node ran.
  auto g = NewGraph<Str, Str>();
  EXPECT_FALSE(g->AddLambdaNode("a", Append("a", runs)));
  EXPECT_FALSE(g->AddLambdaNode("b", Append("b", runs)));
  EXPECT_FALSE(g->AddEdge(START, "a"));
  EXPECT_FALSE(g->AddEdge("a", "b"));
  // END is listed as a permitted end and gives the graph a route out, but the condition picks "a"
  // each time. A run can therefore stop only by an error such as the step limit.
  EXPECT_FALSE(g->AddBranch("b", NewStreamGraphBranch<Str>(
                                     [](const Context&, schema::StreamReader<Str> sr) -> Result<Str> {
                                       // The choice does not depend on the data, so the reader is
                                       // closed unread to release it.
                                       sr.Close();
                                       return "a";
                                     },
                                     {{"a", true}, {END, true}})));
  return g;
}

// Runs the endless loop under different limits. Since one node runs per step, the number of node
// runs shows exactly which limit was in force.
TEST(GraphRun, StepLimits) {
  struct Case {
    const char* name;
    std::vector<GraphCompileOption> compile;
    std::vector<Option> call;
    // Runs of a and b together, up to the point where the limit stopped the loop.
    int wantRuns;
    std::string wantErr;  // empty: ErrExceedMaxSteps
  };
  // Two nodes plus ten give the default of 12. A limit of 3 in the call beats the compiled 20,
  // while 0 in the call counts as unset and leaves the compiled 5. With -1 the run is refused
  // before a node starts, hence 0 runs.
  std::vector<Case> cases = {
      {"default is nodes plus ten", {}, {}, 12, ""},
      {"call option wins", {WithMaxRunSteps(20)}, {WithRuntimeMaxSteps(3)}, 3, ""},
      {"zero in call keeps compile limit", {WithMaxRunSteps(5)}, {WithRuntimeMaxSteps(0)}, 5, ""},
      {"negative limit", {WithMaxRunSteps(-1)}, {}, 0, "[GraphRunError] max run steps limit must be at least 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Fresh for each case and declared before the graph, because the lambdas hold its address.
    std::atomic<int> runs{0};
    auto g = EndlessLoop(&runs);
    auto r = MustCompile(*g, c.compile);
    ASSERT_TRUE(r);
    auto out = r->Invoke(Context::Background(), "", c.call);
    ASSERT_FALSE(out.ok());
    EXPECT_EQ(runs.load(), c.wantRuns);
    const internalError* ie = RunError(out.error());
    ASSERT_NE(ie, nullptr);
    EXPECT_EQ(ie->typ, "GraphRunError");
    if (c.wantErr.empty()) {
      // The cause is compared with the sentinel itself; the outer error differs from it by the
      // added tag.
      EXPECT_EQ(ie->origError, ErrExceedMaxSteps);
      EXPECT_EQ(out.error().message(), "[GraphRunError] exceeds max steps");
    } else {
      EXPECT_EQ(out.error().message(), c.wantErr);
    }
  }
}

// In all-predecessor mode a step limit in the call is refused, not silently ignored, even when the
// value, here 4, would be ample for a graph of one node.
TEST(GraphRun, StepLimitInDagCallFails) {
  auto g = NewGraph<Str, Str>();
  ASSERT_FALSE(g->AddLambdaNode("a", Append("a")));
  ASSERT_FALSE(g->AddEdge(START, "a"));
  ASSERT_FALSE(g->AddEdge("a", END));
  auto r = MustCompile(*g, {WithNodeTriggerMode(AllPredecessor)});
  auto out = r->Invoke(Context::Background(), "", {WithRuntimeMaxSteps(4)});
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error().message(), "[GraphRunError] cannot set max run steps in dag");
}

// A node error deep inside nested graphs carries the whole path, once.
TEST(GraphRun, NodeErrorPathThroughNestedGraphs) {
  // Built from the inside out: g3 holds the failing node, g2 holds g3 as "l2", and g1 holds g2 as
  // "l1".
  auto g3 = NewGraph<Str, Str>();
  ASSERT_FALSE(g3->AddLambdaNode("fail", Fail("boom")));
  ASSERT_FALSE(g3->AddEdge(START, "fail"));
  ASSERT_FALSE(g3->AddEdge("fail", END));
  auto g2 = NewGraph<Str, Str>();
  ASSERT_FALSE(g2->AddGraphNode("l2", g3));
  ASSERT_FALSE(g2->AddEdge(START, "l2"));
  ASSERT_FALSE(g2->AddEdge("l2", END));
  auto g1 = NewGraph<Str, Str>();
  // Succeeds before the nested graph runs; its key must not turn up in the path, which names the
  // enclosing nodes and not the nodes run earlier.
  ASSERT_FALSE(g1->AddLambdaNode("pre", Append("-")));
  ASSERT_FALSE(g1->AddGraphNode("l1", g2));
  ASSERT_FALSE(g1->AddEdge(START, "pre"));
  ASSERT_FALSE(g1->AddEdge("pre", "l1"));
  ASSERT_FALSE(g1->AddEdge("l1", END));
  auto r = MustCompile(*g1);
  // In stream mode, too, the error comes back from the call itself and not from a reader later on,
  // since the failing lambda has to finish before there is any output to hand over.
  for (bool stream : {false, true}) {
    SCOPED_TRACE(stream ? "stream" : "invoke");
    Error err;
    if (stream) {
      auto out = r->Stream(Context::Background(), "x");
      ASSERT_FALSE(out.ok());
      err = out.error();
    } else {
      auto out = r->Invoke(Context::Background(), "x");
      ASSERT_FALSE(out.ok());
      err = out.error();
    }
    // The innermost graph adds the tag and the path [fail]; the graphs above only put their key in
    // front, giving [l2, fail] and then [l1, l2, fail]. Wrapping again at each level would repeat
    // "[NodeRunError]" in the text.
    EXPECT_EQ(err.message(), "[NodeRunError] boom\n------------------------\nnode path: [l1, l2, fail]");
    const internalError* ie = RunError(err);
    ASSERT_NE(ie, nullptr);
    EXPECT_EQ(ie->typ, "NodeRunError");
    EXPECT_EQ(ie->nodePath.path, (std::vector<std::string>{"l1", "l2", "fail"}));
    // The cause stays the bare error of the lambda, whatever the depth of nesting.
    EXPECT_EQ(ie->origError.message(), "boom");
  }
}

// An exception thrown inside a node must not escape from Invoke: it comes back as a node error
// with the node's path and a PanicError as its cause.
TEST(GraphRun, PanicInNodeBecomesNodeError) {
  auto g = NewGraph<Str, Str>();
  ASSERT_FALSE(g->AddLambdaNode(
      "p", InvokableLambda<Str, Str>([](const Context&, const Str&) -> Result<Str> { throw Panic(Str("kaput")); })));
  ASSERT_FALSE(g->AddEdge(START, "p"));
  ASSERT_FALSE(g->AddEdge("p", END));
  auto r = MustCompile(*g);
  auto out = r->Invoke(Context::Background(), "");
  ASSERT_FALSE(out.ok());
  const internalError* ie = RunError(out.error());
  ASSERT_NE(ie, nullptr);
  EXPECT_EQ(ie->nodePath.path, std::vector<std::string>{"p"});
  const PanicError* pe = As<PanicError>(ie->origError);
  ASSERT_NE(pe, nullptr);
  EXPECT_EQ(pe->value(), "kaput");
  // rfind with position 0 is a "starts with" test. Only the prefix is compared, because the stack
  // text after it changes from build to build.
  EXPECT_EQ(out.error().message().rfind("[NodeRunError] panic error: kaput, \nstack: ", 0), 0u);
}

// START -> x -> join, START -> y1 -> y2 -> join: the two inputs of join
// arrive in different steps.
struct JoinGraph {
  // Default initializers run before the constructor body, so the graph exists when the nodes are
  // added there.
  std::shared_ptr<Graph<Str, AnyMap>> g = NewGraph<Str, AnyMap>();
  // Guards `joinInputs` while join runs; the tests read the list after Invoke has returned.
  std::mutex mu;
  // One set of input keys for each run of join, in order, so the size tells how often join ran.
  std::vector<std::set<std::string>> joinInputs;

  // The join lambda captures `this`, so the object must stay at its address while the graph can
  // run. The mutex member helps here, as it makes the struct neither copyable nor movable.
  JoinGraph() {
    EXPECT_FALSE(g->AddLambdaNode("x", MapOf("x", Any(1))));
    EXPECT_FALSE(g->AddLambdaNode("y1", Append("1")));
    EXPECT_FALSE(g->AddLambdaNode("y2", MapOf("y", Any(2))));
    EXPECT_FALSE(g->AddLambdaNode("join", InvokableLambda<AnyMap, AnyMap>(
                                              [this](const Context&, const AnyMap& in) -> Result<AnyMap> {
                                                std::set<std::string> keys;
                                                for (const auto& [k, _] : in) keys.insert(k);
                                                std::lock_guard<std::mutex> lk(mu);
                                                joinInputs.push_back(keys);
                                                // Passes the input on unchanged, so that the branch
                                                // behind join can look for the key "y" and the final
                                                // output shows what join received.
                                                return in;
                                              })));
    // Has no outgoing edge: choosing it lets the run go on without making END ready, which gives
    // the longer path time to arrive.
    EXPECT_FALSE(g->AddLambdaNode("sink", InvokableLambda<AnyMap, AnyMap>(
                                              [](const Context&, const AnyMap& in) -> Result<AnyMap> { return in; })));
    EXPECT_FALSE(g->AddEdge(START, "x"));
    EXPECT_FALSE(g->AddEdge(START, "y1"));
    EXPECT_FALSE(g->AddEdge("y1", "y2"));
    EXPECT_FALSE(g->AddEdge("x", "join"));
    EXPECT_FALSE(g->AddEdge("y2", "join"));
    // The run ends once join has seen y's value.
    EXPECT_FALSE(g->AddBranch("join", NewStreamGraphBranch<AnyMap>(
                                          [](const Context&, schema::StreamReader<AnyMap> sr) -> Result<Str> {
                                            bool hasY = false;
                                            // Reads on to the end, since the "y" entry may sit in
                                            // any chunk. Any error, the end of the stream
                                            // included, leaves the loop.
                                            for (;;) {
                                              auto item = sr.Recv();
                                              if (item.err) break;
                                              hasY = hasY || item.chunk.count("y") != 0;
                                            }
                                            sr.Close();
                                            return hasY ? END : Str("sink");
                                          },
                                          {{END, true}, {"sink", true}})));
  }
};

// x reaches join after one step and y2 after two. In the default mode join thus runs twice: first
// with {x}, which the branch sends to sink, then with {y}, which ends the run. With AllPredecessor
// it waits for both and runs once with {x, y}.
TEST(GraphRun, PregelRunsJoinPerStepDagRunsItOnce) {
  {
    JoinGraph jg;
    auto r = MustCompile(*jg.g);
    auto out = r->Invoke(Context::Background(), "in");
    ASSERT_TRUE(out.ok()) << out.error().message();
    ASSERT_EQ(jg.joinInputs.size(), 2u);
    EXPECT_EQ(jg.joinInputs[0], (std::set<std::string>{"x"}));
    EXPECT_EQ(jg.joinInputs[1], (std::set<std::string>{"y"}));
  }
  {
    // A new JoinGraph, so that `joinInputs` starts empty and holds the runs of this mode alone.
    JoinGraph jg;
    auto r = MustCompile(*jg.g, {WithNodeTriggerMode(AllPredecessor)});
    auto out = r->Invoke(Context::Background(), "in");
    ASSERT_TRUE(out.ok()) << out.error().message();
    ASSERT_EQ(jg.joinInputs.size(), 1u);
    EXPECT_EQ(jg.joinInputs[0], (std::set<std::string>{"x", "y"}));
    // join returns its input, so two entries in the output mean that both predecessors were merged
    // before it ran.
    EXPECT_EQ(out.value().size(), 2u);
  }
}

// A branch at START picks a over b; c depends only on b, so b and c are
// skipped, and END (control from a, data from c) fires with no value.
TEST(GraphRun, DagSkipPropagatesToEnd) {
  // b and c must never run, so their counters are checked once at the end, covering the invoke run
  // and the stream run together.
  std::atomic<int> bRuns{0}, cRuns{0};
  auto g = NewGraph<Str, Str>();
  ASSERT_FALSE(g->AddLambdaNode("a", Append("a")));
  ASSERT_FALSE(g->AddLambdaNode("b", Append("b", &bRuns)));
  ASSERT_FALSE(g->AddLambdaNode("c", Append("c", &cRuns)));
  ASSERT_FALSE(g->AddBranch(START, NewStreamGraphBranch<Str>(
                                       [](const Context&, schema::StreamReader<Str> sr) -> Result<Str> {
                                         sr.Close();
                                         return "a";
                                       },
                                       {{"a", true}, {"b", true}})));
  ASSERT_FALSE(g->AddEdge("b", "c"));
  // The flags leave a control edge without data: a makes END ready but its output does not travel
  // there. The only data predecessor of END is c, which is skipped.
  ASSERT_FALSE(g->addEdgeWithMappings("a", END, false, true, {}));
  ASSERT_FALSE(g->AddEdge("c", END));
  auto r = MustCompile(*g, {WithNodeTriggerMode(AllPredecessor)});

  auto out = r->Invoke(Context::Background(), "in");
  ASSERT_TRUE(out.ok()) << out.error().message();
  // a does run and turns "in" into "ina", but that value has no data edge to END, so the result is
  // the empty string and the run still succeeds.
  EXPECT_EQ(out.value(), "");

  auto s = r->Stream(Context::Background(), "in");
  ASSERT_TRUE(s.ok()) << s.error().message();
  auto item = s.value().Recv();
  // In stream mode the missing value shows as a stream that ends at once, not as a stream with one
  // empty chunk.
  EXPECT_EQ(item.err, ErrEOF);
  s.value().Close();
  EXPECT_EQ(bRuns.load(), 0);
  EXPECT_EQ(cRuns.load(), 0);
}

// A branch condition over the whole value, on lambdas whose types come from
// the callables: a streamed output is joined before the condition sees it, a
// chosen key outside the branch's ends fails the run.
TEST(GraphRun, ValueBranchSeesTheJoinedOutputInEveryMode) {
  std::mutex mu;
  // Texts the branch condition received. The runs follow one another, so the order of the entries
  // is the order of the runs.
  std::vector<Str> seen;
  auto g = NewGraph<Str, Str>();
  // Emits two chunks, the input and "!", so a condition called per chunk would see "shout" and "!"
  // where a joined one sees "shout!".
  ASSERT_FALSE(g->AddLambdaNode("split", StreamableLambda([](const Context&, const Str& in) -> Result<schema::StreamReader<Str>> {
                                  return schema::StreamReaderFromArray<Str>({in, "!"});
                                })));
  ASSERT_FALSE(g->AddLambdaNode("loud", InvokableLambda([](const Context&, const Str& in) -> Result<Str> {
                                  return in + " LOUD";
                                })));
  // Reports how many chunks arrive, which reveals whether the node was handed the joined value or
  // the original two chunks.
  ASSERT_FALSE(g->AddLambdaNode("count", CollectableLambda([](const Context&, schema::StreamReader<Str> in) -> Result<Str> {
                                  int n = 0;
                                  for (auto item = in.Recv(); !item.err; item = in.Recv()) ++n;
                                  in.Close();
                                  return std::to_string(n) + " chunks";
                                })));
  ASSERT_FALSE(g->AddEdge(START, "split"));
  ASSERT_FALSE(g->AddBranch("split", NewGraphBranch<Str>(
                                         [&](const Context&, const Str& whole) -> Result<Str> {
                                           std::lock_guard<std::mutex> lk(mu);
                                           seen.push_back(whole);
                                           // "nowhere" is not among the declared ends below, which
                                           // is what makes the last run of the test fail.
                                           if (whole == "bad!") return Str("nowhere");
                                           return whole == "shout!" ? "loud" : "count";
                                         },
                                         {{"loud", true}, {"count", true}})));
  ASSERT_FALSE(g->AddEdge("loud", END));
  ASSERT_FALSE(g->AddEdge("count", END));
  auto r = MustCompile(*g);

  auto out = r->Invoke(Context::Background(), "shout");
  ASSERT_TRUE(out.ok()) << out.error().message();
  // "shout" becomes the chunks "shout" and "!", joined to "shout!"; the condition picks loud,
  // which appends " LOUD".
  EXPECT_EQ(out.value(), "shout! LOUD");
  // An invoke run hands the joined value on as one chunk.
  out = r->Invoke(Context::Background(), "quiet");
  ASSERT_TRUE(out.ok()) << out.error().message();
  EXPECT_EQ(out.value(), "1 chunks");

  auto s = r->Stream(Context::Background(), "shout");
  ASSERT_TRUE(s.ok()) << s.error().message();
  Str streamed;
  // The output may come in any number of chunks, so they are joined before comparing.
  for (auto item = s.value().Recv(); !item.err; item = s.value().Recv()) streamed += item.chunk;
  s.value().Close();
  EXPECT_EQ(streamed, "shout! LOUD");
  // One entry per run so far, the streamed one included, and each holds the whole text. The check
  // stands before the failing run, which would add "bad!".
  EXPECT_EQ(seen, (std::vector<Str>{"shout!", "quiet!", "shout!"}));

  auto bad = r->Invoke(Context::Background(), "bad");
  ASSERT_FALSE(bad.ok());
  // Looks for a part of the text only, since the run puts its own context in front of the branch's
  // message.
  EXPECT_NE(bad.error().message().find("branch invocation returns unintended end node: nowhere"), std::string::npos)
      << bad.error().message();
}

// x and y both start from START and finish in the same step, so END receives two maps to merge.
// The keys x and y give a map of two entries; when both nodes use x, the run fails instead of
// letting one value overwrite the other.
TEST(GraphRun, FanInOfMaps) {
  struct Case {
    const char* name;
    // Key under which node y stores its value; "x" makes it clash with node x.
    Str yKey;
    std::string wantErr;
  };
  std::vector<Case> cases = {
      {"disjoint keys", "y", ""},
      {"shared key", "x", "(values merge map) duplicated key ('x') found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto g = NewGraph<Str, AnyMap>();
    ASSERT_FALSE(g->AddLambdaNode("x", MapOf("x", Any(1))));
    ASSERT_FALSE(g->AddLambdaNode("y", MapOf(c.yKey, Any(2))));
    ASSERT_FALSE(g->AddEdge(START, "x"));
    ASSERT_FALSE(g->AddEdge(START, "y"));
    ASSERT_FALSE(g->AddEdge("x", END));
    ASSERT_FALSE(g->AddEdge("y", END));
    auto r = MustCompile(*g);
    auto out = r->Invoke(Context::Background(), "");
    if (c.wantErr.empty()) {
      ASSERT_TRUE(out.ok()) << out.error().message();
      EXPECT_EQ(out.value().size(), 2u);
      EXPECT_EQ(*out.value().at("y").As<int>(), 2);
    } else {
      ASSERT_FALSE(out.ok());
      EXPECT_NE(out.error().message().find(c.wantErr), std::string::npos) << out.error().message();
    }
  }
}

// A graph far larger than the space a run keeps for its lists in place: a
// long chain, then a wide fan-out joined again, in both trigger modes; each
// compiled graph runs twice, so that reused lists start out cleared.
TEST(GraphRun, LargeGraphRunsLikeASmallOne) {
  // 40 chain nodes and 60 wide ones make 100 nodes. The default limit of nodes plus ten is 110
  // steps, well above the 41 steps the nodes need, so no limit is set here.
  constexpr int kChain = 40, kWide = 60;
  for (bool dag : {false, true}) {
    SCOPED_TRACE(dag ? "all predecessors" : "any predecessor");
    auto g = NewGraph<Str, AnyMap>();
    Str prev = START;
    for (int i = 0; i < kChain; ++i) {
      // Each chain node has the previous one as its only predecessor and adds one ".", so the text
      // at the end of the chain is 40 characters long.
      const Str key = "c" + std::to_string(i);
      ASSERT_FALSE(g->AddLambdaNode(key, Append(".")));
      ASSERT_FALSE(g->AddEdge(prev, key));
      prev = key;
    }
    for (int i = 0; i < kWide; ++i) {
      const Str key = "w" + std::to_string(i);
      // `key` is captured by value, as it goes out of scope at the end of each loop pass while the
      // lambda lives on in the graph.
      ASSERT_FALSE(g->AddLambdaNode(key, InvokableLambda<Str, AnyMap>([key](const Context&, const Str& in)
                                                                           -> Result<AnyMap> {
        return AnyMap{{key, Any(in.size())}};
      })));
      ASSERT_FALSE(g->AddEdge(prev, key));
      ASSERT_FALSE(g->AddEdge(key, END));
    }
    auto r = MustCompile(*g, dag ? std::vector<GraphCompileOption>{WithNodeTriggerMode(AllPredecessor)}
                                 : std::vector<GraphCompileOption>{});
    ASSERT_NE(r, nullptr);
    // The second run uses the same compiled graph; entries left over from the first would change
    // the merged map or make the merge fail.
    for (int run = 0; run < 2; ++run) {
      auto out = r->Invoke(Context::Background(), "");
      ASSERT_TRUE(out.ok()) << out.error().message();
      // One entry per wide node: a lost output makes the map smaller, and a merge that ran too
      // early would do the same.
      ASSERT_EQ(out.value().size(), static_cast<size_t>(kWide));
      for (int i = 0; i < kWide; ++i) {
        // The type has to match the one stored, which is size_t because the lambda boxes
        // in.size().
        const size_t* n = out.value().at("w" + std::to_string(i)).As<size_t>();
        ASSERT_NE(n, nullptr);
        EXPECT_EQ(*n, static_cast<size_t>(kChain));
      }
    }
  }
}

// Merges the streams of x and y into join, first plainly and then with the fan-in option that also
// reports the end of each source by name.
TEST(GraphRun, StreamedFanInWithSourceEnds) {
  for (bool named : {false, true}) {
    SCOPED_TRACE(named ? "with source ends" : "plain");
    std::mutex mu;
    std::vector<std::string> ends;
    std::set<std::string> keys;
    auto g = NewGraph<Str, Str>();
    ASSERT_FALSE(g->AddLambdaNode("x", MapOf("x", Any(1))));
    ASSERT_FALSE(g->AddLambdaNode("y", MapOf("y", Any(2))));
    ASSERT_FALSE(g->AddLambdaNode(
        "join", TransformableLambda<AnyMap, Str>(
                    [&](const Context&, schema::StreamReader<AnyMap> sr) -> Result<schema::StreamReader<Str>> {
                      // The bound keeps the loop finite should the stream go on reporting errors
                      // that are skipped with `continue`.
                      for (int i = 0; i < 100; ++i) {
                        auto item = sr.Recv();
                        // Tested first, because ErrEOF ends the merged stream as a whole, while
                        // the SourceEOF handled below ends just one of its sources and reading
                        // must go on.
                        if (item.err == ErrEOF) break;
                        std::lock_guard<std::mutex> lk(mu);
                        if (const auto* se = As<schema::SourceEOF>(item.err)) {
                          ends.push_back(se->source_name());
                          continue;
                        }
                        // Anything else is a real error and stops the reading; the comparison of
                        // the keys then shows what is missing.
                        if (item.err) break;
                        for (const auto& [k, _] : item.chunk) keys.insert(k);
                      }
                      sr.Close();
                      return schema::StreamReaderFromArray<Str>({"done"});
                    })));
    ASSERT_FALSE(g->AddEdge(START, "x"));
    ASSERT_FALSE(g->AddEdge(START, "y"));
    ASSERT_FALSE(g->AddEdge("x", "join"));
    ASSERT_FALSE(g->AddEdge("y", "join"));
    ASSERT_FALSE(g->AddEdge("join", END));
    std::vector<GraphCompileOption> opts;
    // The option is keyed by the receiving node, join, and not by the nodes whose streams are
    // merged.
    if (named) opts.push_back(WithFanInMergeConfig({{"join", FanInMergeConfig{true}}}));
    auto r = MustCompile(*g, opts);
    auto out = r->Stream(Context::Background(), "in");
    ASSERT_TRUE(out.ok()) << out.error().message();
    auto item = out.value().Recv();
    EXPECT_EQ(item.chunk, "done");
    out.value().Close();
    EXPECT_EQ(keys, (std::set<std::string>{"x", "y"}));
    // Compared as a set, because the order in which the two sources end is not fixed.
    std::set<std::string> endSet(ends.begin(), ends.end());
    if (named) {
      EXPECT_EQ(endSet, (std::set<std::string>{"x", "y"}));
    } else {
      EXPECT_TRUE(ends.empty());
    }
  }
}

// The condition succeeds but names a key that is not among its ends. The failure arises while the
// next tasks are worked out, after node a has finished, so it is a GraphRunError that mentions a
// in its text and not a NodeRunError with a path.
TEST(GraphRun, BranchChoosingOutsideItsEndsFails) {
  auto g = NewGraph<Str, Str>();
  ASSERT_FALSE(g->AddLambdaNode("a", Append("a")));
  ASSERT_FALSE(g->AddEdge(START, "a"));
  ASSERT_FALSE(g->AddBranch("a", NewStreamGraphMultiBranch<Str>(
                                     [](const Context&, schema::StreamReader<Str> sr)
                                         -> Result<std::map<std::string, bool>> {
                                       sr.Close();
                                       return std::map<std::string, bool>{{"elsewhere", true}};
                                     },
                                     {{END, true}})));
  auto r = MustCompile(*g);
  auto out = r->Invoke(Context::Background(), "");
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error().message(),
            "[GraphRunError] failed to calculate next tasks: calculate next step fail, node: a, error: branch invoke "
            "run error: branch invocation returns unintended end node: elsewhere");
}

// The context is canceled while two tasks run: the run fails at the next
// step, but only after the slow task has finished.
TEST(GraphRun, CancelWaitsForRunningTasks) {
  auto cc = WithCancel(Context::Background());
  std::atomic<bool> slowDone{false};
  std::atomic<int> afterRuns{0};
  auto g = NewGraph<Str, Str>();
  ASSERT_FALSE(g->AddLambdaNode("quick", InvokableLambda<Str, Str>([&](const Context&, const Str& in) -> Result<Str> {
                                  // Canceling from inside a node makes certain that the context is
                                  // canceled while the run is under way.
                                  cc.cancel();
                                  return in;
                                })));
  ASSERT_FALSE(g->AddLambdaNode("slow", InvokableLambda<Str, Str>([&](const Context&, const Str& in) -> Result<Str> {
                                  // Keeps this task busy well past the cancel, so a run that did
                                  // not wait would return with `slowDone` still false.
                                  std::this_thread::sleep_for(50ms);
                                  slowDone = true;
                                  return in;
                                })));
  // Depends on both tasks; its counter shows whether any work was started after the cancel.
  ASSERT_FALSE(g->AddLambdaNode("after", Append("!", &afterRuns)));
  ASSERT_FALSE(g->AddEdge(START, "quick"));
  ASSERT_FALSE(g->AddEdge(START, "slow"));
  ASSERT_FALSE(g->AddEdge("quick", "after"));
  ASSERT_FALSE(g->AddEdge("slow", "after"));
  ASSERT_FALSE(g->AddEdge("after", END));
  auto r = MustCompile(*g, {WithNodeTriggerMode(AllPredecessor)});
  auto out = r->Invoke(cc.ctx, "");
  // Waiting matters for more than the flag: the lambdas refer to locals of this test, which have
  // to stay alive until both tasks are done.
  EXPECT_TRUE(slowDone.load());
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error().message(), "[GraphRunError] context has been canceled: " + ErrCanceled.message());
  // The sentinel must still be found through the wrapping, so that callers can recognize a cancel
  // without comparing texts.
  EXPECT_TRUE(Is(out.error(), ErrCanceled));
  EXPECT_EQ(afterRuns.load(), 0);
}

// A graph cancel with a time limit cuts off a task that does not finish.
TEST(GraphRun, GraphCancelWithTimeLimitCutsOff) {
  auto withCancel = WithGraphCancel(Context::Background());
  auto ctx = withCancel.first;
  auto cancel = withCancel.second;
  // Shared with the lambda by value, since the task that is cut off may still be running after
  // Invoke, and even this test, has returned.
  auto release = std::make_shared<std::atomic<bool>>(false);
  auto started = std::make_shared<std::atomic<bool>>(false);
  auto g = NewGraph<Str, Str>();
  ASSERT_FALSE(g->AddLambdaNode("stuck", InvokableLambda<Str, Str>([release, started](const Context&, const Str& in) -> Result<Str> {
                                  *started = true;
                                  // Ends on its own after about 2 s (400 times 5 ms) if it is
                                  // never released, so a failing test cannot hang.
                                  for (int i = 0; i < 400 && !*release; ++i) std::this_thread::sleep_for(5ms);
                                  return in;
                                })));
  ASSERT_FALSE(g->AddEdge(START, "stuck"));
  ASSERT_FALSE(g->AddEdge("stuck", END));
  auto r = MustCompile(*g);
  std::thread canceller([&, started] {
    // Waits up to about 0.4 s for the node to start, so that the cancel meets a running task and
    // not a run that has yet to begin one.
    for (int i = 0; i < 400 && !*started; ++i) std::this_thread::sleep_for(1ms);
    cancel(10ms);
  });
  auto t0 = std::chrono::steady_clock::now();
  auto out = r->Invoke(ctx, "");
  auto took = std::chrono::steady_clock::now() - t0;
  *release = true;
  // Joined before the first ASSERT: a failing one returns from the test, and destroying a thread
  // that is still joinable terminates the process.
  canceller.join();
  ASSERT_FALSE(out.ok());
  // The cut-off task is to run again when the graph resumes.
  auto [info, found] = ExtractInterruptInfo(out.error());
  ASSERT_TRUE(found) << out.error().message();
  EXPECT_EQ(info->RerunNodes, std::vector<std::string>{"stuck"});
  // Below the roughly 2 s the node would take by itself, so passing means that the run did not
  // wait for it to finish.
  EXPECT_LT(took, 1500ms);
}

// A single ready node runs on the thread that called Invoke; of two nodes ready together, exactly
// one does.
TEST(GraphRun, WhichTaskRunsOnTheCallersThread) {
  const auto caller = std::this_thread::get_id();
  std::mutex mu;
  std::map<std::string, std::thread::id> seen;
  auto record = [&](const Str& key) {
    // `key` is copied because it is a parameter of `record` and gone once that returns; the mutex
    // and the map are locals of the test and are taken by reference.
    return InvokableLambda<Str, AnyMap>([&, key](const Context&, const Str&) -> Result<AnyMap> {
      std::lock_guard<std::mutex> lk(mu);
      seen[key] = std::this_thread::get_id();
      return AnyMap{{key, Any(1)}};
    });
  };
  {
    auto g = NewGraph<Str, AnyMap>();
    ASSERT_FALSE(g->AddLambdaNode("only", record("only")));
    ASSERT_FALSE(g->AddEdge(START, "only"));
    ASSERT_FALSE(g->AddEdge("only", END));
    auto out = MustCompile(*g)->Invoke(Context::Background(), "");
    ASSERT_TRUE(out.ok());
    EXPECT_EQ(seen.at("only"), caller);
  }
  // Drops the entry of the first graph, so that the size check below counts a and b alone.
  seen.clear();
  {
    auto g = NewGraph<Str, AnyMap>();
    ASSERT_FALSE(g->AddLambdaNode("a", record("a")));
    ASSERT_FALSE(g->AddLambdaNode("b", record("b")));
    ASSERT_FALSE(g->AddEdge(START, "a"));
    ASSERT_FALSE(g->AddEdge(START, "b"));
    ASSERT_FALSE(g->AddEdge("a", END));
    ASSERT_FALSE(g->AddEdge("b", END));
    auto out = MustCompile(*g)->Invoke(Context::Background(), "");
    ASSERT_TRUE(out.ok()) << out.error().message();
    ASSERT_EQ(seen.size(), 2u);
    // Counts the nodes on the calling thread instead of naming one, so the test does not depend on
    // which of the two is taken first.
    int onCaller = (seen["a"] == caller ? 1 : 0) + (seen["b"] == caller ? 1 : 0);
    EXPECT_EQ(onCaller, 1);
  }
}

TEST(GraphRun, ANodeWithoutAThreadFailsTheRun) {
  // Two nodes ready in one step: one runs on the caller's thread, the other
  // needs a pool task, which gets none.
  for (bool dag : {false, true}) {
    // Shared: in eager mode the run returns without waiting for the other
    // node.
    auto runs = std::make_shared<std::atomic<int>>(0);
    // Copies the shared pointer into each lambda, so the counter stays valid for a node that
    // finishes after the run has returned.
    auto count = [runs](const Str& key) {
      return InvokableLambda<Str, AnyMap>([runs, key](const Context&, const Str&) -> Result<AnyMap> {
        ++*runs;
        return AnyMap{{key, Any(1)}};
      });
    };
    auto g = NewGraph<Str, AnyMap>();
    ASSERT_FALSE(g->AddLambdaNode("a", count("a")));
    ASSERT_FALSE(g->AddLambdaNode("b", count("b")));
    ASSERT_FALSE(g->AddEdge(START, "a"));
    ASSERT_FALSE(g->AddEdge(START, "b"));
    ASSERT_FALSE(g->AddEdge("a", END));
    ASSERT_FALSE(g->AddEdge("b", END));
    std::vector<GraphCompileOption> opts;
    if (dag) opts.push_back(WithNodeTriggerMode(AllPredecessor));
    auto r = MustCompile(*g, opts);
    // EAGAIN is the error whose system text, "Resource temporarily unavailable", is expected in
    // the message below.
    task_internal::FailStarts(0, 1, EAGAIN);
    auto out = r->Invoke(Context::Background(), "");
    // Called with zeros before the first assertion, because a failing ASSERT returns at once and
    // would skip it.
    task_internal::FailStarts(0, 0, 0);
    ASSERT_FALSE(out.ok()) << "dag " << dag;
    EXPECT_NE(As<TaskStartError>(out.error()), nullptr) << out.error().message();
    const internalError* ie = RunError(out.error());
    ASSERT_NE(ie, nullptr);
    // Only the length of the path is checked: one node must be blamed, but the test leaves open
    // whether it is a or b.
    ASSERT_EQ(ie->nodePath.path.size(), 1u);
    EXPECT_EQ(out.error().message().rfind("[NodeRunError] cannot start a task: Resource temporarily unavailable", 0),
              0u)
        << out.error().message();
    // The other node runs; the one without a thread never does.
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (runs->load() < 1 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
    // Once the first node has been counted, a further 20 ms gives a second one the chance to show
    // up before the count is compared with 1.
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(runs->load(), 1);
  }
}

// Covers options addressed to nodes: one must reach a node inside a nested graph, and three wrong
// designations must fail the run with an exact message.
TEST(GraphRun, OptionsReachDesignatedNodes) {
  struct Opt {
    int v;
  };
  std::vector<int> got;
  std::mutex mu;
  auto withOpt = InvokableLambdaWithOption<Str, Str, Opt>(
      [&](const Context&, const Str& in, const std::vector<Opt>& opts) -> Result<Str> {
        std::lock_guard<std::mutex> lk(mu);
        // Collects every value received, so an option delivered twice would show as {7, 7}.
        for (const Opt& o : opts) got.push_back(o.v);
        return in;
      });
  auto inner = NewGraph<Str, Str>();
  ASSERT_FALSE(inner->AddLambdaNode("leaf", withOpt));
  ASSERT_FALSE(inner->AddEdge(START, "leaf"));
  ASSERT_FALSE(inner->AddEdge("leaf", END));
  auto g = NewGraph<Str, Str>();
  ASSERT_FALSE(g->AddGraphNode("sub", inner));
  // Passes its input through and is built without an option type, which the cases below need for a
  // component that accepts no options.
  ASSERT_FALSE(g->AddLambdaNode("top", Append("")));
  ASSERT_FALSE(g->AddEdge(START, "sub"));
  ASSERT_FALSE(g->AddEdge("sub", "top"));
  ASSERT_FALSE(g->AddEdge("top", END));
  auto r = MustCompile(*g);

  Option deep;
  deep.options = {Any(Opt{7})};
  // The path has one key per level: "sub" in the outer graph, then "leaf" in the inner one. `deep`
  // is used again below with other designations, and the expected texts hold only if designating
  // leaves `deep` itself unchanged.
  auto out = r->Invoke(Context::Background(), "", {deep.DesignateNodeWithPath(NewNodePath("sub", "leaf"))});
  ASSERT_TRUE(out.ok()) << out.error().message();
  EXPECT_EQ(got, std::vector<int>{7});

  struct Case {
    const char* name;
    Option opt;
    std::string want;
  };
  // The type names are taken from TypeOf at run time instead of being written out, because the
  // spelling of a local type like Opt depends on the compiler. For a node without options the
  // expected type is unreachableOption.
  std::vector<Case> cases = {
      {"unknown node", deep.DesignateNode("nope"),
       "[GraphRunError] graph extract option fail: option has designated an unknown node: [nope]"},
      {"sub path of a component", deep.DesignateNodeWithPath(NewNodePath("top", "x")),
       "[GraphRunError] graph extract option fail: cannot designate sub path of a component, path:[top x]"},
      {"wrong type for node", deep.DesignateNode("top"),
       "[GraphRunError] graph extract option fail: option type[" + TypeOf<Opt>()->String() +
           "] is different from which the designated node[[top]] expects[" + TypeOf<unreachableOption>()->String() +
           "]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto bad = r->Invoke(Context::Background(), "", {c.opt});
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().message(), c.want);
  }
}

// One runnable serves four threads at once. Each thread sends its own digit, so state shared
// between runs would show as a foreign or broken result: thread 2 must always get "2ab".
TEST(GraphRun, CompiledGraphRunsConcurrently) {
  auto g = NewGraph<Str, Str>();
  ASSERT_FALSE(g->AddLambdaNode("a", Append("a")));
  ASSERT_FALSE(g->AddLambdaNode("b", Append("b")));
  ASSERT_FALSE(g->AddEdge(START, "a"));
  ASSERT_FALSE(g->AddEdge("a", "b"));
  ASSERT_FALSE(g->AddEdge("b", END));
  auto r = MustCompile(*g);
  std::vector<std::thread> ts;
  std::atomic<int> ok{0};
  for (int i = 0; i < 4; ++i) {
    // `i` is copied, since the loop goes on changing it while the thread runs.
    ts.emplace_back([&, i] {
      for (int j = 0; j < 20; ++j) {
        auto out = r->Invoke(Context::Background(), std::to_string(i));
        // Successes are counted instead of asserted in the threads, so one check after the joins
        // covers all 4 times 20 runs.
        if (out.ok() && out.value() == std::to_string(i) + "ab") ++ok;
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(ok.load(), 80);
}

}  // namespace
}  // namespace ravo::compose
