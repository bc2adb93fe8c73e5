/*
 * Follows an interrupt from the component that raises it to the run that resumes it. Appending
 * address segments to a context names the component, `Interrupt` builds a tree of signals from
 * such contexts, and `SignalToPersistenceMaps` flattens the tree into addresses and states keyed
 * by signal ID. A later run loads those maps with `PopulateInterruptState`, adds the user's
 * answers with `BatchResumeWithData`, and enters the same addresses again to claim what belongs to
 * them. The resume tests depend on that order and on each state and answer being handed out at
 * most once per run, also across reloads and threads.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <string>
#include <thread>

#include "ravo/framework/internal/core/resume.h"
#include "ravo/platform/format.h"

namespace ravo::core {
namespace {

// Segments are written with the ID first and the type second, the reverse of their order in the
// text form.
Address Addr(std::initializer_list<AddressSegment> segs) { return Address(segs); }

TEST(Address, StringAndEquality) {
  EXPECT_EQ(Address{}.String(), "");
  Address a = Addr({{"a", AddressSegmentNode, ""}, {"t", AddressSegmentTool, "c"}});
  EXPECT_EQ(a.String(), "node:a;tool:t:c");
  // Differs from `a` only in the call ID, which must be enough to tell two calls of one tool
  // apart.
  Address sameButSub = Addr({{"a", AddressSegmentNode, ""}, {"t", AddressSegmentTool, "d"}});
  Address shorter = Addr({{"a", AddressSegmentNode, ""}});
  EXPECT_TRUE(a.Equals(a));
  EXPECT_FALSE(a.Equals(sameButSub));
  // The shorter address is a prefix of `a`, as checked below, so this holds only because equality
  // also compares the lengths.
  EXPECT_FALSE(a.Equals(shorter));
  EXPECT_FALSE(shorter.Equals(a));
  EXPECT_TRUE(a.HasPrefix(shorter));
}

TEST(Interrupt, RootCauseIdsAndText) {
  Context ctx = AppendAddressSegment(Context::Background(), AddressSegmentAgent, "TicketBooker");
  // The second argument is the info shown to the user and the third the state to save. A signal
  // without sub-signals is a root cause; one that wraps others is not.
  auto leaf = Interrupt(ctx, Any("info"), Any(1));
  auto parent = Interrupt(ctx, Any(), Any(), {leaf});
  EXPECT_TRUE(leaf->IsRootCause);
  EXPECT_FALSE(parent->IsRootCause);
  EXPECT_NE(leaf->ID, parent->ID);
  EXPECT_EQ(leaf->ID.size(), 36u);
  EXPECT_EQ(leaf->Addr().String(), "agent:TicketBooker");
  // The signal travels as an error and callers may wrap it, so it has to be found through the
  // added text.
  Error err = Errorf("node failed: %w", SignalError(leaf));
  auto found = FindSignal(err);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->ID, leaf->ID);
  // The ID is generated for each signal and has to be spliced into the expected text; everything
  // else is fixed.
  EXPECT_EQ(leaf->Message(), "interrupt signal: ID=" + leaf->ID +
                                 ", Addr=agent:TicketBooker, Info=interrupt info: Info=info, IsRootCause=true, "
                                 "State=interrupt state: State=1, LayerSpecificPayload=<nil>, SubsLen=0");
  auto withPayload = Interrupt(ctx, Any(), Any(), {}, {WithLayerPayload(Any(std::string("p")))});
  EXPECT_EQ(*withPayload->LayerSpecificPayload.As<std::string>(), "p");
}

TEST(Interrupt, ContextsAndBack) {
  Context root = AppendAddressSegment(Context::Background(), AddressSegmentAgent, "A");
  Context node = AppendAddressSegment(root, AddressSegmentNode, "ToolNode");
  // The tree is agent A, then the node, then two calls of one tool. The calls share everything but
  // their call IDs, c1 and c2.
  auto leaf1 = Interrupt(AppendAddressSegment(node, AddressSegmentTool, "BookTicket", "c1"), Any("r1"), Any(1));
  auto leaf2 = Interrupt(AppendAddressSegment(node, AddressSegmentTool, "BookTicket", "c2"), Any("r2"), Any(2));
  auto mid = Interrupt(node, Any(), Any(std::string("mid state")), {leaf1, leaf2});
  auto top = Interrupt(root, Any(), Any(), {mid});

  // Only the two leaves produce contexts, in the order they were passed to `Interrupt`. The node
  // and the agent appear as their ancestors: the parent of a leaf is `mid` and the next one up is
  // `top`.
  auto ctxs = ToInterruptContexts(top.get());
  ASSERT_EQ(ctxs.size(), 2u);
  EXPECT_EQ(ctxs[0]->ID, leaf1->ID);
  EXPECT_EQ(ctxs[1]->ID, leaf2->ID);
  ASSERT_TRUE(ctxs[0]->Parent && ctxs[0]->Parent->Parent);
  EXPECT_EQ(ctxs[0]->Parent->Parent->ID, top->ID);
  // Compares pointers, so both leaves must refer to one parent object and not to two equal copies.
  EXPECT_EQ(ctxs[0]->Parent, ctxs[1]->Parent);  // shared ancestors

  // Keeps tool segments as well as agents. The node drops out, so
  // "agent:A;node:ToolNode;tool:BookTicket:c1" becomes "agent:A;tool:BookTicket:c1".
  auto keepAgents = [](const Address& a) {
    Address out;
    for (const auto& s : a) {
      if (s.Type == AddressSegmentAgent || s.Type == AddressSegmentTool) out.push_back(s);
    }
    return out;
  };
  EXPECT_EQ(ToInterruptContexts(top.get(), keepAgents)[0]->Address.String(), "agent:A;tool:BookTicket:c1");

  // Goes the other way, from the leaves up. The two parent chains must merge into one tree under
  // the original root ID, or the node would appear twice.
  auto rebuilt = FromInterruptContexts(ctxs);
  ASSERT_NE(rebuilt, nullptr);
  EXPECT_EQ(rebuilt->ID, top->ID);
  ASSERT_EQ(rebuilt->Subs.size(), 1u);
  EXPECT_EQ(rebuilt->Subs[0]->Subs.size(), 2u);  // one parent with both leaves
  // Contexts do not carry the saved state, so the "mid state" given above is gone after the round
  // trip.
  EXPECT_FALSE(rebuilt->Subs[0]->State.has_value());
  EXPECT_EQ(FromInterruptContexts({}), nullptr);

  auto again = ToInterruptContexts(rebuilt.get());
  ASSERT_EQ(again.size(), 2u);
  EXPECT_TRUE(again[0]->EqualsWithoutID(ctxs[0].get()));
  // Works on a copy, so that changing the info leaves the context in `again` as it was.
  auto other = *again[0];
  other.Info = Any("different");
  EXPECT_FALSE(other.EqualsWithoutID(ctxs[0].get()));
  // The free function accepts null on either side: null differs from a context and equals null.
  EXPECT_FALSE(EqualsWithoutID(ctxs[0].get(), nullptr));
  EXPECT_TRUE(EqualsWithoutID(nullptr, nullptr));

  auto maps = SignalToPersistenceMaps(top.get());
  // One entry for each signal in the tree: `top`, `mid` and the two leaves. The state map has four
  // as well, although `top` was raised without a state.
  EXPECT_EQ(maps.id2Addr.size(), 4u);
  EXPECT_EQ(maps.id2State.size(), 4u);
  EXPECT_EQ(*maps.id2State[mid->ID].State.As<std::string>(), "mid state");
  EXPECT_TRUE(maps.id2Addr[leaf2->ID].Equals(leaf2->Addr()));
  EXPECT_TRUE(SignalToPersistenceMaps(nullptr).id2Addr.empty());
}

// Two interrupted calls of one tool, only one answered: both get their state
// back, only the answered one is a resume target, and nothing is handed out
// twice in one run.
TEST(Resume, StatesAndAnswersHandedOutOnce) {
  // This context belongs to the interrupted run. The resumed run starts again from the background
  // context and shares only the saved maps with it.
  Context node = AppendAddressSegment(Context::Background(), AddressSegmentNode, "ToolNode");
  auto c1 = Interrupt(AppendAddressSegment(node, AddressSegmentTool, "BookTicket", "c1"), Any(), Any(11));
  auto c2 = Interrupt(AppendAddressSegment(node, AddressSegmentTool, "BookTicket", "c2"), Any(), Any(22));
  auto top = Interrupt(node, Any(), Any(std::string("node state")), {c1, c2});
  auto maps = SignalToPersistenceMaps(top.get());

  // Nothing is claimed yet, since the background context has no address; the states wait until
  // their components are entered.
  Context resumed = PopulateInterruptState(Context::Background(), maps.id2Addr, maps.id2State);
  resumed = BatchResumeWithData(resumed, {{c1->ID, Any(std::string("first"))}});
  resumed = BatchResumeWithData(resumed, {{c1->ID, Any(std::string("approved"))}});  // later value wins

  Context n = AppendAddressSegment(resumed, AddressSegmentNode, "ToolNode");
  // The three results say whether this component was interrupted, whether its state has the
  // requested type, and the state itself.
  auto [wasNode, hasNodeState, nodeState] = GetInterruptState<std::string>(n);
  EXPECT_TRUE(wasNode && hasNodeState);
  EXPECT_EQ(nodeState, "node state");
  auto [nodeTarget, nodeHasData, nodeData] = GetResumeContext<Any>(n);
  EXPECT_FALSE(nodeTarget);  // the user answered the call, not the node

  // Both calls are entered from the node's context, as siblings, and each must receive the state
  // saved under its own call ID.
  Context t1 = AppendAddressSegment(n, AddressSegmentTool, "BookTicket", "c1");
  Context t2 = AppendAddressSegment(n, AddressSegmentTool, "BookTicket", "c2");
  auto [was1, has1, st1] = GetInterruptState<int>(t1);
  auto [was2, has2, st2] = GetInterruptState<int>(t2);
  EXPECT_TRUE(was1 && has1 && was2 && has2);
  EXPECT_EQ(st1, 11);
  EXPECT_EQ(st2, 22);
  auto [target1, hasData1, data1] = GetResumeContext<std::string>(t1);
  auto [target2, hasData2, data2] = GetResumeContext<std::string>(t2);
  EXPECT_TRUE(target1 && hasData1);
  EXPECT_EQ(data1, "approved");
  // The second call got its state back but no answer, so it can tell that it was interrupted and
  // that it is not the one being resumed.
  EXPECT_FALSE(target2 || hasData2);

  // A state of another type is present but not usable.
  auto [wasWrong, hasWrong, wrong] = GetInterruptState<std::string>(t1);
  EXPECT_TRUE(wasWrong);
  EXPECT_FALSE(hasWrong);
  EXPECT_EQ(wrong, "");

  // Entering the same address again in this run yields nothing.
  Context again = AppendAddressSegment(n, AddressSegmentTool, "BookTicket", "c1");
  auto [wasAgain, hasAgain, stAgain] = GetInterruptState<int>(again);
  auto [targetAgain, hasDataAgain, dataAgain] = GetResumeContext<std::string>(again);
  EXPECT_FALSE(wasAgain || hasAgain || targetAgain || hasDataAgain);

  // A fresh run builds addresses only.
  Context fresh = AppendAddressSegment(AppendAddressSegment(Context::Background(), AddressSegmentNode, "ToolNode"),
                                       AddressSegmentTool, "BookTicket", "c1");
  EXPECT_FALSE(std::get<0>(GetInterruptState<int>(fresh)));
  EXPECT_FALSE(GetNextResumptionPoints(fresh).ok());
  EXPECT_EQ(GetNextResumptionPoints(fresh).error().message(),
            "GetNextResumptionPoints: failed to get resume info from context");
}

TEST(Resume, PopulateClaimsForTheLoadingComponentAndNextPoints) {
  // The leaf lies two levels below the loading agent, at agent A, agent B, tool t.
  Context agent = AppendAddressSegment(Context::Background(), AddressSegmentAgent, "A");
  auto leaf = Interrupt(AppendAddressSegment(AppendAddressSegment(agent, AddressSegmentAgent, "B"),
                                             AddressSegmentTool, "t", "1"),
                        Any(), Any(5));
  auto top = Interrupt(agent, Any(), Any(std::string("agent state")), {leaf});
  auto maps = SignalToPersistenceMaps(top.get());

  // The loading component's address was computed before the maps were known;
  // without any answer it still becomes a resume target, with no data.
  Context a = AppendAddressSegment(Context::Background(), AddressSegmentAgent, "A");
  // Loading must claim for the address the context already has, because that component will not be
  // entered a second time.
  a = PopulateInterruptState(a, maps.id2Addr, maps.id2State);
  auto [was, has, st] = GetInterruptState<std::string>(a);
  EXPECT_TRUE(was && has);
  EXPECT_EQ(st, "agent state");
  auto [target, hasData, data] = GetResumeContext<Any>(a);
  EXPECT_TRUE(target);
  EXPECT_FALSE(hasData);

  auto next = GetNextResumptionPoints(a);
  ASSERT_TRUE(next.ok());
  // Only the segment directly below the current address is named: B, and not the tool further
  // down.
  EXPECT_EQ(*next, (std::set<std::string>{"B"}));
}

// A graph restored later in the same run loads the maps again: what was
// handed out before stays handed out, the rest is still there to claim.
TEST(Resume, ReloadingTheMapsKeepsEarlierClaims) {
  Context node = AppendAddressSegment(Context::Background(), AddressSegmentNode, "N");
  auto x = Interrupt(AppendAddressSegment(node, AddressSegmentTool, "t", "x"), Any(), Any(1));
  auto y = Interrupt(AppendAddressSegment(node, AddressSegmentTool, "t", "y"), Any(), Any(2));
  auto top = Interrupt(node, Any(), Any(), {x, y});
  auto maps = SignalToPersistenceMaps(top.get());

  Context resumed = PopulateInterruptState(Context::Background(), maps.id2Addr, maps.id2State);
  resumed = BatchResumeWithData(resumed, {{x->ID, Any(std::string("ok"))}});
  // Enters the node and then one call, always from the context passed in, so each use walks the
  // whole path again.
  auto enter = [](const Context& c, const std::string& sub) {
    return AppendAddressSegment(AppendAddressSegment(c, AddressSegmentNode, "N"), AddressSegmentTool, "t", sub);
  };
  Context first = enter(resumed, "x");
  EXPECT_TRUE(std::get<1>(GetInterruptState<int>(first)));
  EXPECT_TRUE(std::get<1>(GetResumeContext<std::string>(first)));

  // Loads into `resumed`, not into `first`, so the claim made by `first` must be kept in something
  // both contexts share.
  Context reloaded = PopulateInterruptState(resumed, maps.id2Addr, maps.id2State);
  Context again = enter(reloaded, "x");
  EXPECT_FALSE(std::get<0>(GetInterruptState<int>(again)));
  EXPECT_FALSE(std::get<0>(GetResumeContext<std::string>(again)));
  // The other call was never entered, so its state is still there after the reload. It had no
  // answer and is no resume target.
  Context other = enter(reloaded, "y");
  auto [wasY, hasY, stY] = GetInterruptState<int>(other);
  EXPECT_TRUE(wasY && hasY);
  EXPECT_EQ(stY, 2);
  EXPECT_FALSE(std::get<0>(GetResumeContext<std::string>(other)));
}

// Two stored points at one address (a component that stopped twice under
// the same name): each entry claims the next unclaimed one, and an answer
// goes with the state of its own ID.
TEST(Resume, PointsAtOneAddressAreClaimedInTurnWithTheirOwnAnswers) {
  Context node = AppendAddressSegment(Context::Background(), AddressSegmentNode, "N");
  // The two signals have the same address and differ in ID, so only the ID can link an answer to
  // its state.
  auto x = Interrupt(node, Any(), Any(1));
  auto y = Interrupt(node, Any(), Any(2));
  auto maps = SignalToPersistenceMaps(x.get());
  auto more = SignalToPersistenceMaps(y.get());
  // The signals have no common parent, so their maps are built separately and merged. Their IDs
  // differ, so neither entry displaces the other.
  maps.id2Addr.insert(more.id2Addr.begin(), more.id2Addr.end());
  maps.id2State.insert(more.id2State.begin(), more.id2State.end());

  Context resumed = PopulateInterruptState(Context::Background(), std::move(maps.id2Addr), std::move(maps.id2State));
  resumed = BatchResumeWithData(resumed, {{y->ID, Any(std::string("for y"))}});
  // Indexed by the state received, so the test does not depend on which of the two points is
  // claimed first.
  std::map<int, std::string> answerOfState;
  for (int i = 0; i < 2; ++i) {
    Context c = AppendAddressSegment(resumed, AddressSegmentNode, "N");
    auto [was, has, st] = GetInterruptState<int>(c);
    ASSERT_TRUE(was && has);
    auto [target, hasData, data] = GetResumeContext<std::string>(c);
    // A dash stands for a claim without an answer. The answer to `y` must arrive together with
    // state 2, whichever round claims it.
    answerOfState[st] = target && hasData ? data : "-";
  }
  EXPECT_EQ(answerOfState, (std::map<int, std::string>{{1, "-"}, {2, "for y"}}));
  // Both points are used up, so a third entry at this address finds no state.
  Context third = AppendAddressSegment(resumed, AddressSegmentNode, "N");
  EXPECT_FALSE(std::get<0>(GetInterruptState<int>(third)));
}

TEST(Resume, ConcurrentClaimsHandEachStateOutOnce) {
  Context node = AppendAddressSegment(Context::Background(), AddressSegmentNode, "N");
  auto leaf = Interrupt(AppendAddressSegment(node, AddressSegmentTool, "t", "x"), Any(), Any(1));
  auto maps = SignalToPersistenceMaps(leaf.get());
  // Starts with empty maps, which the first thread fills while the others already enter the
  // address, so loading and claiming overlap. The answer is added before the address of its ID is
  // known.
  Context resumed = PopulateInterruptState(node, {}, {});
  resumed = BatchResumeWithData(resumed, {{leaf->ID, Any(1)}});
  std::atomic<int> states{0}, answers{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    // The thread number is copied because the loop variable changes while the threads run.
    threads.emplace_back([&, i] {
      if (i == 0) PopulateInterruptState(resumed, maps.id2Addr, maps.id2State);
      for (int k = 0; k < 50; ++k) {
        Context c = AppendAddressSegment(resumed, AddressSegmentTool, "t", "x");
        if (std::get<1>(GetInterruptState<int>(c))) ++states;
        if (std::get<1>(GetResumeContext<int>(c))) ++answers;
      }
    });
  }
  for (auto& t : threads) t.join();
  // There are 400 entries to one address, and at most one may receive the state. The bound leaves
  // zero open, so the test does not insist that a claim succeeds.
  EXPECT_LE(states.load(), 1);
  EXPECT_LE(answers.load(), 1);
  // State and answer belong to one claim: a thread that got one without the other would make the
  // counts differ.
  EXPECT_EQ(states.load(), answers.load());
}

}  // namespace
}  // namespace ravo::core
