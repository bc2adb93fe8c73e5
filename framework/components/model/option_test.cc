/*
 * Covers the two passes over a call's options and the conversion of model callback payloads. The
 * option tests feed mixed lists to GetCommonOptions and GetImplSpecificOptions and check that each
 * pass picks up its own kind only; the last test checks which payloads become records.
 */
#include "ravo/framework/components/model/option.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ravo/framework/components/model/callback_extra.h"

namespace ravo::model {
namespace {

// Has a Region field like BarOptions, so a match by field name instead of record type would show
// up as a wrong region.
struct FooOptions {
  std::string Region = "default";
  int Retries = 0;
};
struct BarOptions {
  std::string Region;
};

TEST(ModelOptionTest, CommonOptionsStartFromTheBaseAndApplyInOrder) {
  Options base;
  base.Temperature = 0.7f;
  base.Model = "configured";

  struct Case {
    const char* name;
    std::vector<Option> opts;
    Options want;
  };
  Options lowered = base;
  lowered.Temperature = 0.2f;
  Options last_wins = base;
  last_wins.Model = "second";
  Options no_tools = base;
  // A present but empty list, which is different from an absent one: it stands for a call without
  // tools rather than for the model's bound tools.
  no_tools.Tools = std::vector<schema::ToolInfo>{};
  no_tools.ToolChoice = schema::ToolChoiceForced;
  no_tools.MaxTokens = 5;
  no_tools.TopP = 0.5f;
  no_tools.Stop = std::vector<std::string>{"END"};
  // In the third row both setters run on "configured": it becomes "first", then "second". The
  // fourth row must leave the base as it is, since its option has no common function.
  const Case cases[] = {
      {"no options", {}, base},
      {"a lower temperature", {WithTemperature(0.2f)}, lowered},
      {"the last one wins", {WithModel("first"), WithModel("second")}, last_wins},
      {"implementation options are not common ones",
       {WrapImplSpecificOptFn<FooOptions>([](FooOptions* o) { o->Retries = 3; })},
       base},
      {"an empty tool list is present",
       {WithTools({}), WithToolChoice(schema::ToolChoiceForced), WithMaxTokens(5), WithTopP(0.5f),
        WithStop({"END"})},
       no_tools},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    Options got = GetCommonOptions(base, tc.opts);
    EXPECT_EQ(got.Temperature, tc.want.Temperature);
    EXPECT_EQ(got.MaxTokens, tc.want.MaxTokens);
    EXPECT_EQ(got.Model, tc.want.Model);
    EXPECT_EQ(got.TopP, tc.want.TopP);
    EXPECT_EQ(got.Stop, tc.want.Stop);
    // Presence is what counts here: WithTools({}) has to leave the field set.
    EXPECT_EQ(got.Tools.has_value(), tc.want.Tools.has_value());
    EXPECT_EQ(got.ToolChoice.has_value(), tc.want.ToolChoice.has_value());
  }
  // Unset fields stay absent instead of turning into zero, so an implementation can tell "not
  // given" from a temperature of 0.
  EXPECT_FALSE(GetCommonOptions(Options{}, {}).Temperature.has_value());
}

TEST(ModelOptionTest, ImplementationOptionsApplyOnlyToTheirOwnRecord) {
  // One list for both records. The FooOptions pass runs the first and last entries, giving "eu"
  // and 0 + 2 = 2 retries; the BarOptions pass runs only the second, giving "us".
  const std::vector<Option> opts = {
      WrapImplSpecificOptFn<FooOptions>([](FooOptions* o) { o->Region = "eu"; }),
      WrapImplSpecificOptFn<BarOptions>([](BarOptions* o) { o->Region = "us"; }),
      WithTemperature(1.0f),
      WrapImplSpecificOptFn<FooOptions>([](FooOptions* o) { o->Retries += 2; }),
  };
  FooOptions foo = GetImplSpecificOptions(FooOptions{}, opts);
  EXPECT_EQ(foo.Region, "eu");
  EXPECT_EQ(foo.Retries, 2);
  EXPECT_EQ(GetImplSpecificOptions(BarOptions{"base"}, opts).Region, "us");
  // Without options of its own the base comes back unchanged.
  EXPECT_EQ(GetImplSpecificOptions(FooOptions{"base", 1}, {WithTemperature(1.0f)}).Region, "base");
}

TEST(ModelCallbackRecordsTest, PayloadsBecomeRecordsOrNothing) {
  auto msg = schema::UserMessage("hi");
  auto in = std::make_shared<CallbackInput>();
  auto out = std::make_shared<CallbackOutput>();

  // Compares pointers: the reported record itself must come back, not a copy.
  EXPECT_EQ(ConvCallbackInput(Any(in)), in);
  EXPECT_EQ(ConvCallbackInput(Any(std::vector<schema::MessagePtr>{msg}))->Messages,
            std::vector<schema::MessagePtr>{msg});
  CallbackInput by_value;
  by_value.Messages = {msg};
  EXPECT_EQ(ConvCallbackInput(Any(by_value))->Messages, std::vector<schema::MessagePtr>{msg});
  // A single message is the plain form of an output, so the input converter must refuse it.
  EXPECT_EQ(ConvCallbackInput(Any(msg)), nullptr);
  EXPECT_EQ(ConvCallbackInput(Any()), nullptr);

  EXPECT_EQ(ConvCallbackOutput(Any(out)), out);
  auto wrapped = ConvCallbackOutput(Any(msg));
  // Stops the test here on null, because the next lines dereference the result.
  ASSERT_NE(wrapped, nullptr);
  EXPECT_EQ(wrapped->Message, msg);
  EXPECT_EQ(wrapped->TokenUsage, nullptr);
  EXPECT_EQ(ConvCallbackOutput(Any(std::string("text"))), nullptr);
}

}  // namespace
}  // namespace ravo::model
