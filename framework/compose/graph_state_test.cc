/*
 * Builds small graphs whose local state is a shared list and checks how node code and the handlers
 * around a node see it. `Single` wraps one node as START -> n -> END with that state, so several
 * tests differ just in the node and its options. The state is held by shared pointer because
 * `ProcessState` and the handlers receive S by value: a change to a plain record would be lost
 * with the copy. Failures are compared by message, either from building the graph or from running
 * it.
 */
#include "ravo/framework/compose/graph_state.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "ravo/platform/panic.h"

namespace ravo::compose {
namespace {

using Str = std::string;

struct Notes {
  std::vector<Str> items;
};
using NotesPtr = std::shared_ptr<Notes>;

// The generator has to make a new list on each call. Handing out one captured pointer would carry
// items from run to run and break the counts checked below.
NewGraphOption NotesState() {
  return WithGenLocalState<NotesPtr>([](const Context&) { return std::make_shared<Notes>(); });
}

Lambda Echo() {
  return InvokableLambda<Str, Str>([](const Context&, const Str& in) -> Result<Str> { return in; });
}

// Appends `tag` to the state and returns how many items it then held.
Lambda Note(const Str& tag) {
  return InvokableLambda<Str, Str>([tag](const Context& ctx, const Str&) -> Result<Str> {
    Str seen;
    // Append and size are read under one hold of the state lock, so two nodes running at once get
    // different counts. `seen` can be captured by reference because the handler finishes before
    // `ProcessState` returns.
    Error err = ProcessState<NotesPtr>(ctx, [&](const Context&, NotesPtr s) -> Error {
      s->items.push_back(tag);
      seen = std::to_string(s->items.size());
      return nullptr;
    });
    if (err) return err;
    return seen;
  });
}

// Uses EXPECT rather than ASSERT because ASSERT needs a function returning void. A failed compile
// gives nullptr, so callers assert on the result before using it.
RunnablePtr<Str, Str> Single(Lambda node, std::vector<GraphAddNodeOpt> opts) {
  auto g = NewGraph<Str, Str>({NotesState()});
  EXPECT_FALSE(g->AddLambdaNode("n", std::move(node), std::move(opts)));
  EXPECT_FALSE(g->AddEdge(START, "n"));
  EXPECT_FALSE(g->AddEdge("n", END));
  auto r = g->Compile(Context::Background());
  EXPECT_TRUE(r.ok()) << r.error().message();
  return r.ok() ? r.value() : nullptr;
}

TEST(GraphState, ProcessStateErrors) {
  // A background context carries no state, so the lookup fails before the handler is called and
  // before any lock is taken.
  Error outside = ProcessState<NotesPtr>(Context::Background(), [](const Context&, NotesPtr) { return Error(); });
  ASSERT_TRUE(outside);
  EXPECT_EQ(outside.message(), "get state from context fail: have not set state");

  // The record instead of the reference the graph holds.
  auto r = Single(InvokableLambda<Str, Str>([](const Context& ctx, const Str&) -> Result<Str> {
                    // The stored value is a `NotesPtr`, so asking for `Notes` finds no match: the
                    // type has to be the exact S given to the generator, not what it points to.
                    Error err = ProcessState<Notes>(ctx, [](const Context&, Notes) { return Error(); });
                    if (err) return err;
                    return Str();
                  }),
                  {});
  ASSERT_TRUE(r);
  auto out = r->Invoke(Context::Background(), "");
  ASSERT_FALSE(out.ok());
  // Searched for inside the message, because the run may put its own text around the error a node
  // returns.
  const std::string want = "get state from context fail: unexpected state type. expected: " +
                           TypeOf<Notes>()->String() + ", got: " + TypeOf<NotesPtr>()->String();
  EXPECT_NE(out.error().message().find(want), std::string::npos) << out.error().message();
}

TEST(GraphState, FreshStatePerRunSharedByConcurrentNodes) {
  auto g = NewGraph<Str, AnyMap>({NotesState()});
  // The output keys turn two string results into entries of one map, which is what lets both nodes
  // feed END of a graph returning `AnyMap`.
  ASSERT_FALSE(g->AddLambdaNode("a", Note("a"), {WithOutputKey("a")}));
  ASSERT_FALSE(g->AddLambdaNode("b", Note("b"), {WithOutputKey("b")}));
  ASSERT_FALSE(g->AddEdge(START, "a"));
  ASSERT_FALSE(g->AddEdge(START, "b"));
  ASSERT_FALSE(g->AddEdge("a", END));
  ASSERT_FALSE(g->AddEdge("b", END));
  auto r = g->Compile(Context::Background());
  ASSERT_TRUE(r.ok()) << r.error().message();
  // Repeats the run on one compiled graph. With a state kept between runs, the second pass would
  // see counts 3 and 4 instead of 1 and 2.
  for (int run = 0; run < 3; ++run) {
    auto out = r.value()->Invoke(Context::Background(), "");
    ASSERT_TRUE(out.ok()) << out.error().message();
    // Both appended to the same fresh list: one saw 1 item, the other 2.
    std::vector<Str> seen = {*out.value().at("a").As<Str>(), *out.value().at("b").As<Str>()};
    // Either node may get the lock first, so the counts are sorted before comparing.
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(seen, (std::vector<Str>{"1", "2"}));
  }
}

TEST(GraphState, HandlersAroundNodes) {
  std::atomic<int> postCalls{0};
  auto pre = WithStatePreHandler<Str, NotesPtr>([](const Context&, Str in, NotesPtr s) -> Result<Str> {
    s->items.push_back(in);
    return "pre(" + in + ")";
  });
  auto post = WithStatePostHandler<Str, NotesPtr>([&](const Context&, Str out, NotesPtr s) -> Result<Str> {
    ++postCalls;
    return out + "/post" + std::to_string(s->items.size());
  });
  // For "x" the pre handler stores one item and passes on "pre(x)", Echo returns it as is, and the
  // post handler finds one item and adds "/post1".
  auto r = Single(Echo(), {pre, post});
  ASSERT_TRUE(r);
  auto out = r->Invoke(Context::Background(), "x");
  ASSERT_TRUE(out.ok()) << out.error().message();
  EXPECT_EQ(out.value(), "pre(x)/post1");

  // In stream mode the handler sees the joined input, the node one chunk.
  std::atomic<int> chunks{0};
  auto counting = TransformableLambda<Str, Str>(
      [&](const Context&, schema::StreamReader<Str> sr) -> Result<schema::StreamReader<Str>> {
        Str all;
        // The bound keeps the test from hanging on a stream that never ends; normally the loop
        // leaves through `item.err` at the end of the stream.
        for (int i = 0; i < 100; ++i) {
          auto item = sr.Recv();
          if (item.err) break;
          ++chunks;
          all += item.chunk;
        }
        sr.Close();
        return schema::StreamReaderFromArray<Str>({all});
      });
  auto r2 = Single(counting, {pre});
  ASSERT_TRUE(r2);
  auto s = r2->Transform(Context::Background(), schema::StreamReaderFromArray<Str>({"a", "b", "c"}));
  ASSERT_TRUE(s.ok()) << s.error().message();
  EXPECT_EQ(s.value().Recv().chunk, "pre(abc)");
  s.value().Close();
  EXPECT_EQ(chunks.load(), 1);

  // A failing node skips its post handler.
  postCalls = 0;
  // The count was 1 after the first graph, hence the reset; a zero afterwards can then come just
  // from this run.
  auto r3 = Single(
      InvokableLambda<Str, Str>([](const Context&, const Str&) -> Result<Str> { return Error::New("no"); }), {post});
  ASSERT_TRUE(r3);
  EXPECT_FALSE(r3->Invoke(Context::Background(), "x").ok());
  EXPECT_EQ(postCalls.load(), 0);
}

TEST(GraphState, HandlerFailuresAndPanics) {
  struct Case {
    const char* name;
    GraphAddNodeOpt opt;
    std::string wantPrefix;
  };
  // The panic cases check that an exception thrown in a handler comes back as an error of Invoke.
  // Their expected text stops at "stack: " since what follows depends on the build.
  std::vector<Case> cases = {
      {"pre error",
       WithStatePreHandler<Str, NotesPtr>(
           [](const Context&, Str, NotesPtr) -> Result<Str> { return Error::New("bad input"); }),
       "[NodeRunError] run node[n] pre processor fail: bad input"},
      {"post error",
       WithStatePostHandler<Str, NotesPtr>(
           [](const Context&, Str, NotesPtr) -> Result<Str> { return Error::New("bad output"); }),
       "[NodeRunError] run node[n] post processor fail: bad output"},
      {"pre panic",
       WithStatePreHandler<Str, NotesPtr>(
           [](const Context&, Str, NotesPtr) -> Result<Str> { throw Panic(Str("p1")); }),
       "[NodeRunError] panic error: panic in pre handler: p1, \nstack: "},
      {"post panic",
       WithStatePostHandler<Str, NotesPtr>(
           [](const Context&, Str, NotesPtr) -> Result<Str> { throw Panic(Str("p2")); }),
       "[NodeRunError] panic error: panic in post handler: p2, \nstack: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Single(Echo(), {c.opt});
    ASSERT_TRUE(r);
    auto out = r->Invoke(Context::Background(), "x");
    ASSERT_FALSE(out.ok());
    // `rfind` with position 0 tests for a prefix: it can match at the very start or not at all.
    EXPECT_EQ(out.error().message().rfind(c.wantPrefix, 0), 0u) << out.error().message();
  }
}

TEST(GraphState, AddNodeChecks) {
  // This handler wants string input and a `NotesPtr` state. Each case below breaks one of the
  // conditions: no state, a state of type int, or a node taking int.
  auto pre = WithStatePreHandler<Str, NotesPtr>([](const Context&, Str in, NotesPtr) -> Result<Str> { return in; });
  auto echoInt = InvokableLambda<int, int>([](const Context&, const int& v) -> Result<int> { return v; });
  struct Case {
    const char* name;
    std::vector<NewGraphOption> graphOpts;
    Lambda node;
    std::string want;
  };
  std::vector<Case> cases = {
      {"no graph state", {}, Echo(), "node 'n' needs state but graph state is not enabled"},
      {"other state type",
       {WithGenLocalState<int>([](const Context&) { return 0; })},
       Echo(),
       "node[n]'s pre handler state type[" + TypeOf<NotesPtr>()->String() + "] is different from graph[int]"},
      {"other input type",
       {NotesState()},
       echoInt,
       "node[n]'s pre handler type[string] is different from its input type[int]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new graph per case, because a failed add sticks to its graph and would mask the next
    // case's error.
    auto g = NewGraph<Str, Str>(c.graphOpts);
    Error err = g->AddLambdaNode("n", c.node, {pre});
    ASSERT_TRUE(err);
    EXPECT_EQ(err.message(), c.want);
  }
  auto g = NewGraph<Str, Str>({NotesState()});
  // A passthrough has no input type of its own to match, so a handler typed for string is refused
  // even though the graph carries strings and has the right state.
  Error err = g->AddPassthroughNode("p", {pre});
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "passthrough node[p]'s pre handler type isn't any");
}

}  // namespace
}  // namespace ravo::compose
