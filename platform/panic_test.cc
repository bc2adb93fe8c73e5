#include "ravo/platform/panic.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "ravo/platform/eof.h"

namespace ravo {
namespace {

const std::string kPrefix = "panic error: ";
const std::string kStackSep = ", \nstack: ";

void ThrowPanic() { throw Panic("boom"); }

Error Convert(void (*thrower)()) {
  try {
    thrower();
  } catch (...) {
    return PanicErrorFromCurrentException();
  }
  return nullptr;
}

TEST(PanicTest, ConvertsEveryKindOfException) {
  struct Case {
    const char* name;
    void (*thrower)();
    std::string value;
  };
  const Case cases[] = {
      {"panic", &ThrowPanic, "boom"},
      {"std exception", [] { throw std::runtime_error("bad state"); }, "bad state"},
      {"foreign value", [] { throw 42; }, "unknown panic"},
      {"panic with error", [] { throw Panic(Error::New("wrapped failure")); }, "wrapped failure"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Error err = Convert(c.thrower);
    ASSERT_TRUE(err);
    const auto* rec = As<PanicError>(err);
    ASSERT_NE(rec, nullptr);
    EXPECT_EQ(rec->value(), c.value);
    EXPECT_FALSE(rec->stack().empty());
    EXPECT_EQ(err.message(), kPrefix + c.value + kStackSep + rec->stack());
  }
}

TEST(PanicTest, KeepsTheThrowSiteStack) {
  std::string thrown_stack;
  Error err;
  try {
    Panic p("at the source");
    thrown_stack = p.stack();
    throw p;
  } catch (...) {
    err = PanicErrorFromCurrentException();
  }
  ASSERT_NE(As<PanicError>(err), nullptr);
  EXPECT_EQ(As<PanicError>(err)->stack(), thrown_stack);
  // One line per frame.
  EXPECT_NE(thrown_stack.find('\n'), std::string::npos);
}

// A function of the program that no table of exported symbols lists.
[[gnu::noinline]] std::string StackOfAnInnerFunction() {
  std::string stack = CaptureStack();
  asm volatile("" ::: "memory");  // keeps the call from becoming a jump
  return stack;
}

TEST(PanicTest, StackNamesTheProgramsOwnFunctions) {
  const std::string stack = StackOfAnInnerFunction();
  // Innermost first: the function that captured it, then its caller.
  const auto inner = stack.find("StackOfAnInnerFunction");  // may carry an ABI tag
  const auto test = stack.find("PanicTest_StackNamesTheProgramsOwnFunctions_Test::TestBody()+0x");
  ASSERT_NE(inner, std::string::npos) << stack;
  ASSERT_NE(test, std::string::npos) << stack;
  EXPECT_LT(inner, test);
  EXPECT_EQ(stack.find("CaptureStack"), std::string::npos) << stack;
  EXPECT_EQ(stack.back(), '\n');
}

TEST(PanicTest, ErrorValueIsKeptButNotACause) {
  // A panic raised with the end-of-stream sentinel must not read as the end
  // of a stream to a caller testing the cause chain.
  Error err = Convert([] { throw Panic(ErrEOF); });
  ASSERT_NE(As<PanicError>(err), nullptr);
  EXPECT_FALSE(Is(err, ErrEOF));
  EXPECT_EQ(As<PanicError>(err)->value_error(), ErrEOF);
}

TEST(PanicTest, CallCatchingPanic) {
  EXPECT_FALSE(CallCatchingPanic([] {}));
  Error err = CallCatchingPanic([] { throw Panic("inside"); });
  ASSERT_NE(As<PanicError>(err), nullptr);
  EXPECT_EQ(As<PanicError>(err)->value(), "inside");
}

TEST(PanicTest, OutsideACatchBlock) {
  Error err = PanicErrorFromCurrentException();
  ASSERT_NE(As<PanicError>(err), nullptr);
  EXPECT_EQ(As<PanicError>(err)->value(), "unknown panic");
}

TEST(PanicTest, NewPanicErrorMessage) {
  EXPECT_EQ(NewPanicError("v", "frames").message(), "panic error: v, \nstack: frames");
}

}  // namespace
}  // namespace ravo
