#include "ravo/platform/error.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ravo {
namespace {

// Records of every shape the lookups meet: a final record with several bases,
// the error base not first (found by comparing its type, the pointer moved
// from the base to the whole record), a final one with a single base, and a
// record type that others derive from (found by a dynamic cast).
struct Extra {
  int n = 0;
};

class SeveralBases final : public Extra, public std::vector<int>, public ErrorRecord {
 public:
  std::string Message() const override { return "several bases"; }
};

class Plain final : public ErrorRecord {
 public:
  std::string Message() const override { return "plain"; }
};

class Family : public ErrorRecord {
 public:
  std::string Message() const override { return "family"; }
};

class Member : public Family {
 public:
  std::string Message() const override { return "member"; }
};

TEST(ErrorAs, FindsTheFirstRecordOfTheTypeInTheChain) {
  auto several = std::make_shared<SeveralBases>();
  several->n = 7;
  const Error member = MakeError<Member>();
  const Error chain = Error::Wrap("outer", Error::Wrap("middle", Error(several)));

  struct Case {
    const char* name;
    Error err;
    bool several, plain, family;
  };
  const std::vector<Case> cases = {
      {"several bases, wrapped twice", chain, true, false, false},
      {"several bases alone", Error(several), true, false, false},
      {"plain alone", MakeError<Plain>(), false, true, false},
      {"derived record, wrapped", Error::Wrap("outer", member), false, false, true},
      {"text only", Error::Wrap("outer", Error::New("inner")), false, false, false},
      {"null", Error(), false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(As<SeveralBases>(c.err) != nullptr, c.several);
    EXPECT_EQ(AsShared<SeveralBases>(c.err) != nullptr, c.several);
    EXPECT_EQ(As<Plain>(c.err) != nullptr, c.plain);
    EXPECT_EQ(AsShared<Plain>(c.err) != nullptr, c.plain);
    EXPECT_EQ(As<Family>(c.err) != nullptr, c.family);
    EXPECT_EQ(AsShared<Family>(c.err) != nullptr, c.family);
  }
  // The very record, at its own address, whichever base the chain holds it by.
  EXPECT_EQ(As<SeveralBases>(chain), several.get());
  EXPECT_EQ(As<SeveralBases>(chain)->n, 7);
  EXPECT_EQ(As<Family>(member), member.record());
}

TEST(ErrorAs, SharedLookupKeepsTheRecordAlive) {
  std::shared_ptr<const SeveralBases> kept;
  std::weak_ptr<const ErrorRecord> watch;
  {
    auto several = std::make_shared<SeveralBases>();
    watch = several;
    const Error chain = Error::Wrap("outer", Error(std::move(several)));
    kept = AsShared<SeveralBases>(chain);
  }
  ASSERT_NE(kept, nullptr);
  EXPECT_FALSE(watch.expired());
  EXPECT_EQ(kept->Message(), "several bases");
  kept.reset();
  EXPECT_TRUE(watch.expired());
}

}  // namespace
}  // namespace ravo
