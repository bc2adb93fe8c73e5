/*
 * Checks that per-call options reach only the record type they were made for, and that the
 * callback conversions accept both records and plain texts.
 */
#include "ravo/framework/components/tool/option.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ravo/framework/components/tool/callback_extra.h"

namespace ravo::tool {
namespace {

// Both records have a field of the same name, so only their types keep the options apart.
struct SearchOptions {
  int TopK = 3;
};
struct OtherOptions {
  int TopK = 0;
};

TEST(ToolOptionTest, OnlyOptionsForTheRecordApplyInOrder) {
  const std::vector<Option> opts = {
      WrapImplSpecificOptFn<SearchOptions>([](SearchOptions* o) { o->TopK = 10; }),
      WrapImplSpecificOptFn<OtherOptions>([](OtherOptions* o) { o->TopK = 99; }),
      WrapImplSpecificOptFn<SearchOptions>([](SearchOptions* o) { o->TopK += 1; }),
      Option{},
  };
  // Goes from 3 to 10 and then to 11; in the reverse order the result would be 10.
  EXPECT_EQ(GetImplSpecificOptions(SearchOptions{}, opts).TopK, 11);
  EXPECT_EQ(GetImplSpecificOptions(SearchOptions{}, {}).TopK, 3);
}

TEST(ToolCallbackRecordsTest, TextsBecomeRecords) {
  auto in = std::make_shared<CallbackInput>();
  // Compares pointers, so a copy with equal contents would not pass.
  EXPECT_EQ(ConvCallbackInput(Any(in)), in);
  EXPECT_EQ(ConvCallbackInput(Any(std::string(R"({"a":1})")))->ArgumentsInJSON, R"({"a":1})");
  EXPECT_EQ(ConvCallbackInput(Any(42)), nullptr);

  auto out = std::make_shared<CallbackOutput>();
  EXPECT_EQ(ConvCallbackOutput(Any(out)), out);
  EXPECT_EQ(ConvCallbackOutput(Any(CallbackOutput{"by value", {}}))->Response, "by value");
  EXPECT_EQ(ConvCallbackOutput(Any(std::string("done")))->Response, "done");
  EXPECT_EQ(ConvCallbackOutput(Any()), nullptr);
}

}  // namespace
}  // namespace ravo::tool
