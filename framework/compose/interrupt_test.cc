/*
 * Builds two tool interrupts below one node and checks the composite made from them, then the case
 * without children and the case with a foreign error. The address context made first is the parent
 * of both tool contexts, so the composite is expected at the node's own address.
 */
#include "ravo/framework/compose/interrupt.h"

#include <gtest/gtest.h>

#include "ravo/platform/format.h"

namespace ravo::compose {
namespace {

TEST(CompositeInterrupt, CollectsSignalsAndRejectsOtherErrors) {
  Context node = AppendAddressSegment(Context::Background(), core::AddressSegmentNode, "ToolNode");
  Error a = StatefulInterrupt(AppendAddressSegment(node, core::AddressSegmentTool, "t", "1"), Any("a"), Any(1));
  // The extra text layer makes the composite search the error chain for the signal.
  Error b = Errorf("tool failed: %w",
                   StatefulInterrupt(AppendAddressSegment(node, core::AddressSegmentTool, "t", "2"), Any("b"), Any(2)));
  Error composite = CompositeInterrupt(node, Any(), Any(std::string("node state")), {a, b});
  auto sig = core::FindSignal(composite);
  ASSERT_NE(sig, nullptr);
  EXPECT_FALSE(sig->IsRootCause);
  ASSERT_EQ(sig->Subs.size(), 2u);
  // Equal IDs show that the child's signal was reused, since a fresh signal would get a new ID.
  EXPECT_EQ(sig->Subs[0]->ID, core::FindSignal(a)->ID);
  EXPECT_EQ(sig->Subs[1]->ID, core::FindSignal(b)->ID);
  EXPECT_EQ(sig->Addr().String(), "node:ToolNode");

  Error alone = CompositeInterrupt(node, Any("self"), Any(), {});
  EXPECT_TRUE(core::FindSignal(alone)->IsRootCause);

  Error plain = Error::New("boom");
  Error bad = CompositeInterrupt(node, Any(), Any(), {a, plain});
  EXPECT_EQ(core::FindSignal(bad), nullptr);
  EXPECT_EQ(bad.message(), "composite interrupt but one of the sub error is not interrupt and rerun error: boom");
  EXPECT_TRUE(Is(bad, plain));
}

}  // namespace
}  // namespace ravo::compose
