/*
 * Pins how a graph is built, compiled and run, using small string lambdas as nodes. Build tests
 * expect an error at the add call, compile tests at `Compile`, and the remaining ones mostly run
 * the compiled graph and compare its result. Several run both as a plain call and as a stream,
 * since the two should agree. `StartRecorder` collects callback starts for the callback tests. The
 * order of calls matters in many tests: nodes come before the edges that name them, and a compiled
 * graph takes no more changes.
 */
#include "ravo/framework/compose/graph.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "ravo/framework/callbacks/handler_builder.h"
#include "ravo/framework/callbacks/interface.h"
#include "ravo/testing/shapes.h"

namespace ravo::compose {
namespace {

using Str = std::string;

Lambda Upper() {
  return InvokableLambda<Str, Str>([](const Context&, const Str& in) -> Result<Str> {
    Str out = in;
    // The cast to unsigned char is needed because `toupper` is undefined for negative values other
    // than EOF, which a plain char may hold.
    for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return out;
  });
}

// Its int output gives the tests a producer that does not fit a string consumer.
Lambda ToLen() {
  return InvokableLambda<Str, int>([](const Context&, const Str& in) -> Result<int> {
    return static_cast<int>(in.size());
  });
}

// The declared output is `Any` although the value inside is a string, so whether an edge to a
// string node fits can be known just when a value arrives.
Lambda AnyOut() {
  return InvokableLambda<Str, Any>([](const Context&, const Str& in) -> Result<Any> { return Any(in + "!"); });
}

// Every build error names what went wrong, and the first one sticks.
TEST(GraphBuild, ErrorsOfAddOperations) {
  // `build` returns the result of its last operation. Results of the setup calls before it are
  // dropped with `(void)`, so a broken setup shows up as a wrong message.
  struct Case {
    const char* name;
    std::function<Error(Graph<Str, Str>&)> build;
    std::string want;
  };
  std::vector<Case> cases = {
      {"reserved start", [](Graph<Str, Str>& g) { return g.AddLambdaNode("start", Upper()); },
       "node 'start' is reserved, cannot add manually"},
      {"reserved end", [](Graph<Str, Str>& g) { return g.AddLambdaNode("end", Upper()); },
       "node 'end' is reserved, cannot add manually"},
      {"duplicate node",
       [](Graph<Str, Str>& g) {
         (void)g.AddLambdaNode("a", Upper());
         // The first add succeeds; the repeated key makes this one fail, even with an equal node.
         return g.AddLambdaNode("a", Upper());
       },
       "node 'a' already present"},
      {"node key outside chain", [](Graph<Str, Str>& g) { return g.AddLambdaNode("a", Upper(), {WithNodeKey("k")}); },
       "only chain support node key option"},
      {"edge from end",
       [](Graph<Str, Str>& g) {
         (void)g.AddLambdaNode("a", Upper());
         return g.AddEdge(END, "a");
       },
       "END cannot be a start node"},
      {"edge to start",
       [](Graph<Str, Str>& g) {
         (void)g.AddLambdaNode("a", Upper());
         return g.AddEdge("a", START);
       },
       "START cannot be an end node"},
      {"unknown start", [](Graph<Str, Str>& g) { return g.AddEdge("x", END); },
       "edge start node 'x' needs to be added to graph first"},
      {"unknown end", [](Graph<Str, Str>& g) { return g.AddEdge(START, "x"); },
       "edge end node 'x' needs to be added to graph first"},
      {"same edge twice",
       [](Graph<Str, Str>& g) {
         (void)g.AddLambdaNode("a", Upper());
         (void)g.AddEdge(START, "a");
         return g.AddEdge(START, "a");
       },
       "control edge[start]-[a] have been added yet"},
      {"type mismatch",
       [](Graph<Str, Str>& g) {
         (void)g.AddLambdaNode("len", ToLen());
         (void)g.AddLambdaNode("up", Upper());
         return g.AddEdge("len", "up");
       },
       "graph edge[len]-[up]: start node's output type[int] and end node's input type[string] mismatch"},
      {"branch from unknown node",
       [](Graph<Str, Str>& g) {
         // The condition never runs here, as the branch is refused when added. The map lists the
         // ends the condition may choose from.
         return g.AddBranch("x", NewStreamGraphBranch<Str>(
                                     [](const Context&, schema::StreamReader<Str>) -> Result<Str> { return END; },
                                     {{END, true}}));
       },
       "branch start node 'x' needs to be added to graph first"},
      {"branch input mismatch",
       [](Graph<Str, Str>& g) {
         (void)g.AddLambdaNode("len", ToLen());
         // The condition reads strings while `len` produces int, so the branch is checked against
         // its start node's type just as an edge is.
         return g.AddBranch("len", NewStreamGraphBranch<Str>(
                                       [](const Context&, schema::StreamReader<Str>) -> Result<Str> { return END; },
                                       {{END, true}}));
       },
       "condition's input type[string] and start node[len]'s output type[int] are mismatched"},
      {"branch to unknown end",
       [](Graph<Str, Str>& g) {
         (void)g.AddLambdaNode("a", Upper());
         // "z" is declared as an end of the branch but was never added as a node, so the start is
         // fine and the end is what fails.
         return g.AddBranch("a", NewStreamGraphBranch<Str>(
                                     [](const Context&, schema::StreamReader<Str>) -> Result<Str> { return "z"; },
                                     {{"z", true}}));
       },
       "branch end node 'z' needs to be added to graph first"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs its own graph because the first error stays with the graph it happened on.
    auto g = NewGraph<Str, Str>();
    Error err = c.build(*g);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.message(), c.want);
    // Sticky: later operations and Compile give the same error.
    EXPECT_EQ(g->AddLambdaNode("later", Upper()), err);
    Result<RunnablePtr<Str, Str>> r = g->Compile(Context::Background());
    ASSERT_FALSE(r.ok());
    // Compares the errors themselves, not their messages: Compile has to hand back the error kept
    // from the failed add.
    EXPECT_EQ(r.error(), err);
  }
}

TEST(GraphBuild, BothNoControlAndNoDataIsNotSticky) {
  auto g = NewGraph<Str, Str>();
  ASSERT_FALSE(g->AddLambdaNode("a", Upper()));
  // With both flags set the edge would carry neither control nor data. The refusal must leave
  // nothing behind: the plain edge START -> a added next would otherwise fail, either on the kept
  // error or as a duplicate.
  Error err = g->addEdgeWithMappings(START, "a", true, true, {});
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "edge[start]-[a] cannot be both noDirectDependency and noDataFlow");
  EXPECT_FALSE(g->AddEdge(START, "a"));
  EXPECT_FALSE(g->AddEdge("a", END));
  EXPECT_TRUE(g->Compile(Context::Background()).ok());
}

TEST(GraphBuild, CompiledGraphRejectsChangesAndStillRuns) {
  auto g = NewGraph<Str, Str>();
  ASSERT_FALSE(g->AddLambdaNode("a", Upper()));
  ASSERT_FALSE(g->AddEdge(START, "a"));
  ASSERT_FALSE(g->AddEdge("a", END));
  auto r = g->Compile(Context::Background());
  ASSERT_TRUE(r.ok()) << r.error().message();
  // START -> END is a valid edge on an open graph, as a later test shows, so the compiled state is
  // the sole reason for this refusal.
  EXPECT_EQ(g->AddEdge(START, END), ErrGraphCompiled);
  EXPECT_EQ(g->AddLambdaNode("b", Upper()), ErrGraphCompiled);
  // Runs after the two refused changes to show that they did not disturb the compiled graph.
  auto out = r.value()->Invoke(Context::Background(), "hi");
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(out.value(), "HI");
}

TEST(GraphCompile, ErrorsOfCompile) {
  // `build` returns nothing here because the checks are on Compile; `opts` carries the compile
  // options some errors depend on.
  struct Case {
    const char* name;
    std::function<void(Graph<Str, Str>&)> build;
    std::vector<GraphCompileOption> opts;
    std::string want;
  };
  // Each graph is complete apart from the fault it tests. The two passthroughs, for example, get a
  // separate START -> END edge so that missing start or end errors do not apply, while p1 -> p2
  // has no typed neighbour to learn from. The loop a -> b -> a still has a way in from START and a
  // way out to END.
  std::vector<Case> cases = {
      {"no start", [](Graph<Str, Str>& g) { (void)g.AddLambdaNode("a", Upper()); }, {}, "start node not set"},
      {"no end",
       [](Graph<Str, Str>& g) {
         (void)g.AddLambdaNode("a", Upper());
         (void)g.AddEdge(START, "a");
       },
       {},
       "end node not set"},
      {"two passthroughs",
       [](Graph<Str, Str>& g) {
         (void)g.AddPassthroughNode("p1");
         (void)g.AddPassthroughNode("p2");
         (void)g.AddEdge("p1", "p2");
         (void)g.AddEdge(START, END);
       },
       {},
       "some node's input or output types cannot be inferred: map[p1:[{p2 []}]]"},
      {"step limit in dag",
       [](Graph<Str, Str>& g) {
         (void)g.AddLambdaNode("a", Upper());
         (void)g.AddEdge(START, "a");
         (void)g.AddEdge("a", END);
       },
       {WithNodeTriggerMode(AllPredecessor), WithMaxRunSteps(5)},
       "cannot set max run steps in dag mode"},
      {"loop in dag",
       [](Graph<Str, Str>& g) {
         (void)g.AddLambdaNode("a", Upper());
         (void)g.AddLambdaNode("b", Upper());
         (void)g.AddEdge(START, "a");
         (void)g.AddEdge("a", "b");
         (void)g.AddEdge("b", "a");
         (void)g.AddEdge("b", END);
       },
       {WithNodeTriggerMode(AllPredecessor)},
       "DAG is invalid, has loop: [a->b->a]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto g = NewGraph<Str, Str>();
    c.build(*g);
    auto r = g->Compile(Context::Background(), c.opts);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), c.want);
    if (std::string(c.name) == "loop in dag") {
      // The message includes the path found, so callers recognise this error with `Is` instead of
      // comparing text. The compile that follows uses default options, under which the same loop
      // is allowed.
      EXPECT_TRUE(Is(r.error(), DAGInvalidLoopErr));
      // A failed compile neither freezes the graph nor sticks.
      EXPECT_TRUE(g->Compile(Context::Background()).ok());
    }
  }
}

TEST(GraphCompile, PassthroughTakesNeighbourTypes) {
  // START -> p -> up -> END: p takes string from the graph input.
  auto g = NewGraph<Str, Str>();
  ASSERT_FALSE(g->AddPassthroughNode("p"));
  ASSERT_FALSE(g->AddLambdaNode("up", Upper()));
  // Adding the edge to `up` first lets p learn string from its consumer before it has a producer.
  // Types can thus reach a passthrough from either side.
  ASSERT_FALSE(g->AddEdge("p", "up"));
  ASSERT_FALSE(g->AddEdge(START, "p"));
  ASSERT_FALSE(g->AddEdge("up", END));
  auto r = g->Compile(Context::Background());
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r.value()->Invoke(Context::Background(), "x").value(), "X");

  // A passthrough that learned "string" rejects an int producer.
  auto g2 = NewGraph<Str, Str>();
  ASSERT_FALSE(g2->AddPassthroughNode("p"));
  ASSERT_FALSE(g2->AddLambdaNode("up", Upper()));
  ASSERT_FALSE(g2->AddLambdaNode("len", InvokableLambda<Str, int>([](const Context&, const Str& s) -> Result<int> {
                                   return static_cast<int>(s.size());
                                 })));
  ASSERT_FALSE(g2->AddEdge("p", "up"));
  // p already holds string through `up`, so the int output of `len` is refused right here and not
  // at compile time.
  Error err = g2->AddEdge("len", "p");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(),
            "graph edge[len]-[p]: start node's output type[int] and end node's input type[string] mismatch");
}

TEST(GraphCompile, InterfaceOutputIsCheckedPerValue) {
  auto g = NewGraph<Str, Str>();
  ASSERT_FALSE(g->AddLambdaNode("any", AnyOut()));
  ASSERT_FALSE(g->AddLambdaNode("up", Upper()));
  ASSERT_FALSE(g->AddEdge(START, "any"));
  // `Any` to string cannot be settled while building, so the edge is accepted and the value is
  // checked during the run. "a" becomes "a!" inside an `Any`, passes as a string, and ends as
  // "A!".
  ASSERT_FALSE(g->AddEdge("any", "up"));
  ASSERT_FALSE(g->AddEdge("up", END));
  auto r = g->Compile(Context::Background());
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r.value()->Invoke(Context::Background(), "a").value(), "A!");

  // The same edge fed with an int at run time fails on the value.
  auto g2 = NewGraph<Str, Str>();
  ASSERT_FALSE(g2->AddLambdaNode(
      "any", InvokableLambda<Str, Any>([](const Context&, const Str&) -> Result<Any> { return Any(7); })));
  ASSERT_FALSE(g2->AddLambdaNode("up", Upper()));
  ASSERT_FALSE(g2->AddEdge(START, "any"));
  ASSERT_FALSE(g2->AddEdge("any", "up"));
  ASSERT_FALSE(g2->AddEdge("up", END));
  // Compile still succeeds, since the types on the edge are the same as before; just the value 7
  // inside the `Any` is wrong.
  auto r2 = g2->Compile(Context::Background());
  ASSERT_TRUE(r2.ok());
  auto out = r2.value()->Invoke(Context::Background(), "a");
  ASSERT_FALSE(out.ok());
  EXPECT_NE(out.error().message().find("failed to update and get channels"), std::string::npos)
      << out.error().message();
}

// A graph without nodes is valid: the input passes straight to the output, which works because
// both are strings.
TEST(GraphCompile, StartToEndReturnsInput) {
  auto g = NewGraph<Str, Str>();
  ASSERT_FALSE(g->AddEdge(START, END));
  auto r = g->Compile(Context::Background());
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r.value()->Invoke(Context::Background(), "same").value(), "same");
}

class recordingCallback : public GraphCompileCallback {
 public:
  // Stores a copy, so the test can look at the info after Compile has returned without relying on
  // how long the pointer stays valid.
  void OnFinish(const Context&, const GraphInfo* info) override { infos.push_back(*info); }
  std::vector<GraphInfo> infos;
};

TEST(GraphCompile, CompileCallbacksSeeGraphAndSubGraphInfo) {
  auto inner = NewGraph<Str, Str>();
  ASSERT_FALSE(inner->AddLambdaNode("up", Upper(), {WithNodeName("upper")}));
  ASSERT_FALSE(inner->AddEdge(START, "up"));
  ASSERT_FALSE(inner->AddEdge("up", END));

  auto outer = NewGraph<Str, Str>();
  ASSERT_FALSE(outer->AddGraphNode("sub", inner));
  ASSERT_FALSE(outer->AddPassthroughNode("p"));
  ASSERT_FALSE(outer->AddEdge(START, "sub"));
  ASSERT_FALSE(outer->AddEdge("sub", "p"));
  ASSERT_FALSE(outer->AddEdge("p", END));

  auto cb = std::make_shared<recordingCallback>();
  auto global = std::make_shared<recordingCallback>();
  // Installs a callback that Compile picks up without it being passed as an option, next to the
  // one given through `WithGraphCompileCallbacks`.
  InitGraphCompileCallbacks({global});
  auto r = outer->Compile(Context::Background(), {WithGraphName("outer"), WithGraphCompileCallbacks({cb})});
  // Cleared before the first ASSERT below, because a failing ASSERT leaves the test at once and
  // would keep `global` installed for later tests.
  InitGraphCompileCallbacks({});
  ASSERT_TRUE(r.ok()) << r.error().message();
  // One report each, although two graphs are involved: the inner graph does not trigger a report
  // of its own but appears nested in the info of node "sub".
  ASSERT_EQ(cb->infos.size(), 1u);
  ASSERT_EQ(global->infos.size(), 1u);
  const GraphInfo& info = cb->infos[0];
  EXPECT_EQ(info.Name, "outer");
  EXPECT_EQ(info.InputType, TypeOf<Str>());
  ASSERT_EQ(info.Nodes.count("sub"), 1u);
  const GraphNodeInfo& sub = info.Nodes.at("sub");
  EXPECT_EQ(sub.Component.get(), "Graph");
  ASSERT_TRUE(sub.GraphInfo);
  EXPECT_EQ(sub.GraphInfo->Nodes.at("up").Name, "upper");
  const GraphNodeInfo& p = info.Nodes.at("p");
  EXPECT_EQ(p.Component.get(), "Passthrough");
  // A passthrough wraps no user object, so it has no instance. Its type string is not declared
  // anywhere; it was learned from its neighbours.
  EXPECT_FALSE(p.Instance);
  EXPECT_EQ(p.InputType, TypeOf<Str>());
  EXPECT_EQ(info.Edges.at(START), std::vector<std::string>{"sub"});

  // The options kept in the info still rebuild the compile options, callbacks
  // included, while those callbacks are alive (the info holds them weakly so
  // a callback that keeps its info is not kept alive by it).
  graphCompileOptions again;
  // The options are functions that fill an options struct, so replaying them on an empty one
  // restores the name and the callbacks. `cb` and `global` are still held by this test, which the
  // weak references need. The installed callback comes before the one passed to Compile.
  for (const GraphCompileOption& f : info.CompileOptions) f(again);
  EXPECT_EQ(again.graphName, "outer");
  ASSERT_EQ(again.callbacks.size(), 2u);
  EXPECT_EQ(again.callbacks[0], global);
  EXPECT_EQ(again.callbacks[1], cb);
}

// ---- interfaces ----

using testing::Circle;
using testing::ShapePtr;
using testing::SquarePtr;
// Gives one value in either mode: a plain call, or a stream whose chunks are joined. A failure to
// start the stream is returned before any joining, so callers handle both modes alike.
template <typename O>
Result<O> RunBoth(const RunnablePtr<Str, O>& r, bool stream, const Str& in) {
  if (!stream) return r->Invoke(Context::Background(), in);
  auto sr = r->Stream(Context::Background(), in);
  if (!sr.ok()) return sr.error();
  return concatStreamReader(std::move(sr).value());
}

TEST(GraphInterfaces, AReferenceFeedsAnInterfaceItImplements) {
  // make: string -> *Square; area: Shape -> double. The edge is sure to fit.
  auto g = NewGraph<Str, double>();
  ASSERT_FALSE(g->AddLambdaNode(
      "make", InvokableLambda<Str, SquarePtr>(
                  [](const Context&, const Str& in) -> Result<SquarePtr> { return testing::SquareOfLength(in); })));
  ASSERT_FALSE(g->AddLambdaNode(
      "area", InvokableLambda<ShapePtr, double>([](const Context&, const ShapePtr& s) -> Result<double> {
        // A shared pointer can arrive empty, so the node reports an error instead of calling
        // through it.
        if (!s) return Error::New("no shape");
        return s->Area();
      })));
  ASSERT_FALSE(g->AddEdge(START, "make"));
  ASSERT_FALSE(g->AddEdge("make", "area"));
  ASSERT_FALSE(g->AddEdge("area", END));
  auto r = g->Compile(Context::Background());
  ASSERT_TRUE(r.ok()) << r.error().message();
  for (bool stream : {false, true}) {
    Result<double> out = RunBoth(*r, stream, "abc");
    ASSERT_TRUE(out.ok()) << stream << ": " << out.error().message();
    // "abc" has length 3, so the square has side 3 and area 9.
    EXPECT_EQ(out.value(), 9);
  }

  // A branch whose condition reads the interface follows a reference output.
  auto gb = NewGraph<Str, Str>();
  ASSERT_FALSE(gb->AddLambdaNode(
      "make", InvokableLambda<Str, SquarePtr>([](const Context&, const Str& in) -> Result<SquarePtr> {
        return testing::SquareOfLength(in);
      })));
  // Capturing `k` by value copies just the pointer. That is enough because it points to a string
  // literal, which outlives the loop and the graph.
  for (const char* k : {"big", "small"}) {
    ASSERT_FALSE(
        gb->AddLambdaNode(k, InvokableLambda<ShapePtr, Str>(
                                 [k](const Context&, const ShapePtr&) -> Result<Str> { return Str(k); })));
    ASSERT_FALSE(gb->AddEdge(k, END));
  }
  ASSERT_FALSE(gb->AddEdge(START, "make"));
  // The condition needs a single item, so it reads one and closes the reader before looking at the
  // error; the stream is closed on both paths. An empty pointer would choose "small". For "abc"
  // the area 9 is above 4, so "big" runs.
  ASSERT_FALSE(gb->AddBranch(
      "make", NewStreamGraphBranch<ShapePtr>(
                  [](const Context&, schema::StreamReader<ShapePtr> sr) -> Result<std::string> {
                    auto first = sr.Recv();
                    sr.Close();
                    if (first.err) return first.err;
                    return std::string(first.chunk && first.chunk->Area() > 4 ? "big" : "small");
                  },
                  {{"big", true}, {"small", true}})));
  auto rb = gb->Compile(Context::Background());
  ASSERT_TRUE(rb.ok()) << rb.error().message();
  for (bool stream : {false, true}) {
    Result<Str> out = RunBoth(*rb, stream, "abc");
    ASSERT_TRUE(out.ok()) << stream << ": " << out.error().message();
    EXPECT_EQ(out.value(), "big");
  }

  // A graph whose output is the interface returns the reference as one.
  auto g2 = NewGraph<Str, ShapePtr>();
  ASSERT_FALSE(g2->AddLambdaNode(
      "make", InvokableLambda<Str, SquarePtr>(
                  [](const Context&, const Str& in) -> Result<SquarePtr> { return testing::SquareOfLength(in); })));
  ASSERT_FALSE(g2->AddEdge(START, "make"));
  ASSERT_FALSE(g2->AddEdge("make", END));
  auto r2 = g2->Compile(Context::Background());
  ASSERT_TRUE(r2.ok()) << r2.error().message();
  for (bool stream : {false, true}) {
    Result<ShapePtr> out = RunBoth(*r2, stream, "ab");
    ASSERT_TRUE(out.ok()) << stream << ": " << out.error().message();
    ASSERT_TRUE(out.value());
    EXPECT_EQ(out.value()->Area(), 4);
  }
}

TEST(GraphInterfaces, AnInterfaceFeedsAReferenceWhenTheValueIsOne) {
  // shape: string -> Shape (a square for "sq...", else a circle); side: *Square -> double.
  auto g = NewGraph<Str, double>();
  ASSERT_FALSE(g->AddLambdaNode(
      "shape", InvokableLambda<Str, ShapePtr>([](const Context&, const Str& in) -> Result<ShapePtr> {
        // `rfind` at position 0 is a prefix test: "sqr" gives a square of side 3 and "circle"
        // gives a circle, both returned under the interface type.
        if (in.rfind("sq", 0) == 0) return ShapePtr(testing::SquareOfLength(in));
        return ShapePtr(std::make_shared<Circle>());
      })));
  ASSERT_FALSE(g->AddLambdaNode(
      "side", InvokableLambda<SquarePtr, double>([](const Context&, const SquarePtr& s) -> Result<double> {
        if (!s) return Error::New("no square");
        return s->Side;
      })));
  ASSERT_FALSE(g->AddEdge(START, "shape"));
  // The reverse of the previous test: a Shape may or may not be a square, so building and
  // compiling succeed and the decision falls on each value.
  ASSERT_FALSE(g->AddEdge("shape", "side"));
  ASSERT_FALSE(g->AddEdge("side", END));
  auto r = g->Compile(Context::Background());
  ASSERT_TRUE(r.ok()) << r.error().message();
  for (bool stream : {false, true}) {
    Result<double> out = RunBoth(*r, stream, "sqr");
    ASSERT_TRUE(out.ok()) << stream << ": " << out.error().message();
    EXPECT_EQ(out.value(), 3);
    Result<double> wrong = RunBoth(*r, stream, "circle");
    ASSERT_FALSE(wrong.ok()) << stream;
    // The actual type in the message is the interface the value travelled as, `ShapePtr`, not
    // `Circle`. The text is searched for because the run may add its own around it.
    EXPECT_NE(wrong.error().message().find(
                  "runtime type check fail, expected type: " + TypeOf<SquarePtr>()->String() +
                  ", actual type: " + TypeOf<ShapePtr>()->String()),
              std::string::npos)
        << wrong.error().message();
  }
}

// ---- callbacks of nodes ----

struct SeenRun {
  std::string name, type, component;
  // The generated comparison covers all three strings and lets whole vectors of records be
  // compared in one check.
  bool operator==(const SeenRun&) const = default;
};

// Records the run information of every start.
struct StartRecorder {
  // Guards `starts`. It is not re-entrant, so `Names` must not be called while holding it.
  std::mutex mu;
  std::vector<SeenRun> starts;

  callbacks::HandlerPtr Handler() {
    // Captures `this`, so the recorder must outlive any run that uses its handler. A start without
    // run information is skipped, and the context is returned unchanged.
    auto record = [this](const Context& ctx, const callbacks::RunInfoPtr& info) {
      std::lock_guard<std::mutex> lk(mu);
      if (info) starts.push_back({info->Name, info->Type, info->Component.get()});
      return ctx;
    };
    // A node may start with a whole value or with a stream, so both hooks are set and feed the
    // same list. Missing the second would lose starts in stream mode.
    return callbacks::NewHandlerBuilder()
        .OnStartFn([record](const Context& ctx, const callbacks::RunInfoPtr& info,
                            const callbacks::CallbackInput&) { return record(ctx, info); })
        .OnStartWithStreamInputFn([record](const Context& ctx, const callbacks::RunInfoPtr& info,
                                           schema::StreamReader<callbacks::CallbackInput> sr) {
          // The recorder does not need the chunks, but it was given the reader and closes it
          // rather than leaving it open unread.
          sr.Close();
          return record(ctx, info);
        })
        .Build();
  }
  // Sorted, so the order of starts does not matter. Repeats are kept, which lets a test notice a
  // handler that fired twice on one node.
  std::vector<std::string> Names() {
    std::lock_guard<std::mutex> lk(mu);
    std::vector<std::string> out;
    for (const SeenRun& s : starts) out.push_back(s.name);
    std::sort(out.begin(), out.end());
    return out;
  }
};

// START -> a -> b -> c -> END, each node named after its key.
std::shared_ptr<Graph<Str, Str>> Chain3() {
  auto g = NewGraph<Str, Str>();
  // The node name is what reaches the callbacks as the run's name, so it is set to the key for the
  // tests to compare. EXPECT is used because this function returns a value.
  for (const char* k : {"a", "b", "c"}) EXPECT_FALSE(g->AddLambdaNode(k, Upper(), {WithNodeName(k)}));
  EXPECT_FALSE(g->AddEdge(START, "a"));
  EXPECT_FALSE(g->AddEdge("a", "b"));
  EXPECT_FALSE(g->AddEdge("b", "c"));
  EXPECT_FALSE(g->AddEdge("c", END));
  return g;
}

TEST(GraphCallbacks, HandlersDesignatedToSeveralNodesFireOnEach) {
  auto r = Chain3()->Compile(Context::Background());
  ASSERT_TRUE(r.ok()) << r.error().message();
  for (bool stream : {false, true}) {
    // Declared inside the loop so that the second mode does not see names recorded by the first.
    StartRecorder rec;
    // "a" is named twice on purpose. The result must be a and c once each: a second "a" would mean
    // double firing, and a "b" that the handler reached a node it was not meant for.
    std::vector<Option> opts = {WithCallbacks(rec.Handler()).DesignateNode("a", "c", "a")};
    Result<Str> out = stream ? concatStreamReader((*r)->Stream(Context::Background(), "x", opts).value())
                             : (*r)->Invoke(Context::Background(), "x", opts);
    ASSERT_TRUE(out.ok()) << out.error().message();
    EXPECT_EQ(rec.Names(), (std::vector<std::string>{"a", "c"})) << stream;
  }
}

TEST(GraphCallbacks, LambdaOptionsNameTheImplementationAndLetItReportItself) {
  // "own" reports its own start (once, under the run information the graph
  // gives it); "typed" is reported by the framework under its type name.
  auto own = InvokableLambda<Str, Str>(
      [](const Context& ctx, const Str& in) -> Result<Str> {
        (void)callbacks::OnStart(ctx, in);
        // Reached after the lambda has reported its start itself, using the context it was given,
        // which is where the run information comes from. The context returned by that call is not
        // needed here.
        return in + "!";
      },
      {WithLambdaCallbackEnable(true), WithLambdaType("Shouter")});
  auto typed = TransformableLambda<Str, Str>(
      [](const Context&, schema::StreamReader<Str> in) -> Result<schema::StreamReader<Str>> { return in; },
      {WithLambdaType("Echo")});
  auto g = NewGraph<Str, Str>();
  ASSERT_FALSE(g->AddLambdaNode("own", own, {WithNodeName("own")}));
  ASSERT_FALSE(g->AddLambdaNode("typed", typed, {WithNodeName("typed")}));
  ASSERT_FALSE(g->AddEdge(START, "own"));
  ASSERT_FALSE(g->AddEdge("own", "typed"));
  ASSERT_FALSE(g->AddEdge("typed", END));
  auto r = g->Compile(Context::Background());
  ASSERT_TRUE(r.ok()) << r.error().message();
  for (bool stream : {false, true}) {
    StartRecorder rec;
    // The graph itself is not designated, so its own start does not appear among the records.
    std::vector<Option> opts = {WithCallbacks(rec.Handler()).DesignateNode("own", "typed")};
    Result<Str> out = stream ? concatStreamReader((*r)->Stream(Context::Background(), "x", opts).value())
                             : (*r)->Invoke(Context::Background(), "x", opts);
    ASSERT_TRUE(out.ok()) << out.error().message();
    EXPECT_EQ(out.value(), "x!");
    std::lock_guard<std::mutex> lk(rec.mu);
    // The order is fixed since `own` feeds `typed`. Had the framework reported `own` as well,
    // there would be three records instead of two. The lock is taken directly here because whole
    // records are compared, not just names.
    EXPECT_EQ(rec.starts, (std::vector<SeenRun>{{"own", "Shouter", "Lambda"}, {"typed", "Echo", "Lambda"}}))
        << stream;
  }
}

// ---- stream joining ----

struct Words {
  // Private to this file, so a join registered for it cannot affect other types used in tests.
  std::vector<std::string> List;
};

TEST(GraphStreams, AJoinRegisteredThroughTheGraphHeaderJoinsNodeInputs) {
  // Joins by appending the lists in chunk order. It is registered before the graph runs, since the
  // run is what needs to turn several `Words` chunks into one.
  RegisterStreamChunkConcatFunc<Words>([](const std::vector<Words>& parts) -> Result<Words> {
    Words all;
    for (const Words& w : parts) all.List.insert(all.List.end(), w.List.begin(), w.List.end());
    return all;
  });
  auto g = NewGraph<Words, int>();
  ASSERT_FALSE(g->AddLambdaNode(
      "count", InvokableLambda<Words, int>([](const Context&, const Words& w) -> Result<int> {
        return static_cast<int>(w.List.size());
      })));
  ASSERT_FALSE(g->AddEdge(START, "count"));
  ASSERT_FALSE(g->AddEdge("count", END));
  auto r = g->Compile(Context::Background());
  ASSERT_TRUE(r.ok()) << r.error().message();
  // Three chunks with 1, 2 and 1 words. `count` takes a whole value, so they are joined before it
  // runs and it sees four words; called on a single chunk it would return 1 or 2.
  auto in = schema::StreamReaderFromArray<Words>({Words{{"a"}}, Words{{"b", "c"}}, Words{{"d"}}});
  auto out = (*r)->Transform(Context::Background(), std::move(in));
  ASSERT_TRUE(out.ok()) << out.error().message();
  // Transform returns a stream even for a single int, so the result is read back by joining it.
  Result<int> n = concatStreamReader(std::move(out).value());
  ASSERT_TRUE(n.ok()) << n.error().message();
  EXPECT_EQ(n.value(), 4);
}

}  // namespace
}  // namespace ravo::compose
