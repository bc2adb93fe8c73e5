/*
 * Checks which manager a context carries after each way of putting handlers in, and which handlers
 * a callback then selects. The tests build contexts from do-nothing handlers and read the result
 * back through `managerFromCtx`, or run `On` to see its effect on the manager and the handler
 * list. The process-wide list is shared by all of them, so the fixture empties it after each test.
 */
#include "ravo/framework/internal/callbacks/manager.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace ravo::internal::callbacks {
namespace {

// A handler that does nothing; tests only look at where it ends up.
class Nop : public Handler {
 public:
  Context OnEnd(const Context& ctx, const RunInfoPtr&, const CallbackOutput&) override { return ctx; }
  Context OnEndWithStreamOutput(const Context& ctx, const RunInfoPtr&,
                                schema::StreamReader<CallbackOutput> sr) override {
    // The reader is this handler's own copy, so it has to be closed even though nothing reads it.
    sr.Close();
    return ctx;
  }
  Context OnError(const Context& ctx, const RunInfoPtr&, const Error&) override { return ctx; }
  Context OnStart(const Context& ctx, const RunInfoPtr&, const CallbackInput&) override { return ctx; }
  Context OnStartWithStreamInput(const Context& ctx, const RunInfoPtr&,
                                 schema::StreamReader<CallbackInput> sr) override {
    sr.Close();
    return ctx;
  }
};

RunInfoPtr Info(std::string name, std::string type, std::string component) {
  return std::make_shared<RunInfo>(
      RunInfo{std::move(name), std::move(type), components::Component(component)});
}

// Leaves the process-wide list empty for the next test.
class ManagerTest : public ::testing::Test {
 protected:
  // Without this, a global handler left by one test would give managers to contexts that another
  // expects to have none, such as the "init without handlers" case.
  void TearDown() override { SetGlobalHandlers({}); }
};

TEST_F(ManagerTest, HandlerListsAndRunInformationOfEachWayIn) {
  auto a = std::make_shared<Nop>();
  auto b = std::make_shared<Nop>();
  auto c = std::make_shared<Nop>();
  RunInfoPtr graph = Info("g", "", "Graph");
  RunInfoPtr node = Info("n", "T", "Lambda");
  // Most cases below derive from this one context, so the check at the end can show that none of
  // them changed it.
  const Context with_ab = InitCallbacks(Context(), graph, {a, b});

  struct Case {
    const char* name;
    Context ctx;
    bool want_manager;
    std::vector<HandlerPtr> want_handlers;
    RunInfo want_info;  // compared when a manager is expected
  };
  // The contexts are all built here, before the loop runs, while the process-wide list is empty.
  // That is why `InitCallbacks` with no handlers yields an absent manager even on top of
  // `with_ab`.
  const Case cases[] = {
      {"init without handlers", InitCallbacks(Context(), graph, {}), false, {}, {}},
      {"init", with_ab, true, {a, b}, *graph},
      {"init hides the outer manager", InitCallbacks(with_ab, node, {}), false, {}, {}},
      {"init replaces the outer handlers", InitCallbacks(with_ab, node, {c}), true, {c}, *node},
      {"reuse keeps the handlers", ReuseHandlers(with_ab, node), true, {a, b}, *node},
      {"reuse without manager", ReuseHandlers(Context(), node), false, {}, {}},
      {"append adds after", AppendHandlers(with_ab, node, {c}), true, {a, b, c}, *node},
      {"append without manager", AppendHandlers(Context(), node, {c}), true, {c}, *node},
      {"ensure keeps what the caller set",
       EnsureRunInfo(with_ab, "Model", components::ComponentOfChatModel),
       true,
       {a, b},
       *graph},
      {"ensure without manager",
       EnsureRunInfo(Context(), "Model", components::ComponentOfChatModel),
       false,
       {},
       {}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto [mgr, found] = managerFromCtx(tc.ctx);
    ASSERT_EQ(found, tc.want_manager);
    if (!found) continue;
    // Compares shared pointers, so it checks identity and order: a, b and c are distinct although
    // they behave alike.
    EXPECT_EQ(*mgr->handlers, tc.want_handlers);
    EXPECT_TRUE(mgr->globalHandlers->empty());
    ASSERT_TRUE(mgr->runInfo);
    EXPECT_TRUE(DeepEqual(Any(*mgr->runInfo), Any(tc.want_info))) << mgr->runInfo->Name;
  }
  // The context the others came from is unchanged.
  EXPECT_EQ(managerFromCtx(with_ab).first->runInfo, graph);
}

TEST_F(ManagerTest, EnsureRunInfoFillsAManagerWhoseComponentHasStarted) {
  auto a = std::make_shared<Nop>();
  // A real start is run because that is what takes the run information out of the manager. `Nop`
  // returns its context unchanged, so `Finish` goes on with the prebuilt started context.
  const Context started =
      On(InitCallbacks(Context(), Info("g", "", "Graph"), {a}), Any(), &OnStartHandle, TimingOnStart, true)
          .first;
  ASSERT_FALSE(managerFromCtx(started).first->runInfo);

  // The manager is present but has no run information, so this takes the `ReuseHandlers` path:
  // same handlers, new information with an empty name.
  const Context ctx = EnsureRunInfo(started, "Model", components::ComponentOfChatModel);
  auto [mgr, found] = managerFromCtx(ctx);
  ASSERT_TRUE(found);
  EXPECT_EQ(*mgr->handlers, std::vector<HandlerPtr>{a});
  ASSERT_TRUE(mgr->runInfo);
  EXPECT_EQ(mgr->runInfo->Name, "");
  EXPECT_EQ(mgr->runInfo->Type, "Model");
  EXPECT_EQ(mgr->runInfo->Component, components::ComponentOfChatModel);
}

TEST_F(ManagerTest, GlobalHandlersAreCopiedWhenAManagerIsMadeAndCalledAfterTheRunHandlers) {
  auto run = std::make_shared<Nop>();
  auto g1 = std::make_shared<Nop>();
  auto g2 = std::make_shared<Nop>();
  AppendGlobalHandlers({g1});

  // Global handlers alone are enough for a manager.
  const Context only_global = EnsureRunInfo(Context(), "Model", components::ComponentOfChatModel);
  ASSERT_TRUE(managerFromCtx(only_global).second);
  EXPECT_EQ(managerFromCtx(only_global).first->runInfo->Type, "Model");

  const Context ctx = InitCallbacks(Context(), Info("g", "", "Graph"), {run});
  // Comes after `ctx` was made, so g2 shows up in the process-wide list but not in that manager.
  AppendGlobalHandlers({g2});
  EXPECT_EQ(*GlobalHandlers(), (std::vector<HandlerPtr>{g1, g2}));
  // The manager made before keeps its copy.
  EXPECT_EQ(*managerFromCtx(ctx).first->globalHandlers, std::vector<HandlerPtr>{g1});

  // A lambda stands in for a handle and records the list that `Begin` selected. `Nop` has no
  // `TimingChecker`, so nothing is filtered out: the run handler comes first, then g1 from the
  // manager's snapshot.
  std::vector<HandlerPtr> seen;
  On(
      ctx, Any(),
      [&](const Context& c, Any v, const RunInfoPtr&, const std::vector<HandlerPtr>& hs) {
        seen = hs;
        return std::pair<Context, Any>(c, v);
      },
      TimingOnEnd, false);
  EXPECT_EQ(seen, (std::vector<HandlerPtr>{run, g1}));
}

}  // namespace
}  // namespace ravo::internal::callbacks
