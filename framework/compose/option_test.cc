/*
 * Checks that constructors leave other fields at their defaults and that designating nodes works
 * on a copy. The second test chains two designations from one base, so that each step can be
 * compared with the record it came from.
 */
#include "ravo/framework/compose/option.h"

#include <gtest/gtest.h>

namespace ravo::compose {
namespace {

TEST(OptionTest, ConstructorsSetOnlyTheirField) {
  Option m = WithChatModelOption(model::WithTemperature(0.5f), model::WithMaxTokens(3));
  ASSERT_EQ(m.options.size(), 2u);
  EXPECT_TRUE(m.options[0].Is<model::Option>());
  EXPECT_TRUE(m.paths.empty());
  EXPECT_FALSE(m.checkPointID.has_value());

  Option t = WithToolsNodeOption(ToolsNodeOption{});
  ASSERT_EQ(t.options.size(), 1u);
  EXPECT_TRUE(t.options[0].Is<ToolsNodeOption>());

  EXPECT_EQ(WithRuntimeMaxSteps(7).maxRunSteps, 7);
  EXPECT_EQ(WithCheckPointID("1").checkPointID, "1");
  EXPECT_EQ(WithWriteToCheckPointID("2").writeToCheckPointID, "2");
  EXPECT_TRUE(WithForceNewRun().forceNewRun);
  // Tests only that the optional is set; the modifier itself is not called.
  EXPECT_TRUE(WithStateModifier([](const Context&, const NodePath&, Any) { return Error(); }).stateModifier);
  // A null handler still counts as one entry, as the list is stored unfiltered.
  EXPECT_EQ(WithCallbacks(std::vector<internal::callbacks::HandlerPtr>{nullptr}).handler.size(), 1u);
}

TEST(OptionTest, DesignateAppendsToACopy) {
  Option base = WithCheckPointID("1");
  Option a = base.DesignateNode("x", "y");
  Option b = a.DesignateNodeWithPath(NewNodePath("g", "inner"));
  EXPECT_TRUE(base.paths.empty());
  ASSERT_EQ(a.paths.size(), 2u);
  EXPECT_EQ(a.paths[1]->GetPath(), std::vector<std::string>{"y"});
  // Two one-key paths from `a` plus one two-key path give three, with the new one last.
  ASSERT_EQ(b.paths.size(), 3u);
  EXPECT_EQ(b.paths[2]->GetPath(), (std::vector<std::string>{"g", "inner"}));
  EXPECT_EQ(b.paths[2]->String(), "[g inner]");
  EXPECT_EQ(a.checkPointID, "1");
}

}  // namespace
}  // namespace ravo::compose
