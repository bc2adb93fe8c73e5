/*
 * Checks that the capability queries find optional interfaces on a component held by a contract
 * that knows nothing of them, and that the kind type has an identity of its own. Runner derives
 * from neither capability, so a hit on a Runner can only come from a cast across to another base
 * of the concrete object.
 */
#include "ravo/framework/components/component.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

namespace ravo::components {
namespace {

// A contract the engine would hold a component by.
class Runner {
 public:
  virtual ~Runner() = default;
  virtual int Run() = 0;
};

class Plain : public Runner {
 public:
  int Run() override { return 1; }
};

class Named : public Runner, public Typer, public Checker {
 public:
  explicit Named(bool callbacks) : callbacks_(callbacks) {}
  int Run() override { return 2; }
  std::string GetType() const override { return "Named"; }
  bool IsCallbacksEnabled() const override { return callbacks_; }

 private:
  // Chosen per instance so the table can tell a Checker that answers false from a missing one:
  // both give false, but only the first still has the type name "Named".
  bool callbacks_;
};

TEST(ComponentTest, CapabilitiesAreFoundThroughTheContractTheComponentIsHeldBy) {
  std::shared_ptr<Runner> named = std::make_shared<Named>(true);
  std::shared_ptr<Runner> quiet = std::make_shared<Named>(false);
  std::shared_ptr<Runner> plain = std::make_shared<Plain>();
  // Stays null; the queries test the pointer before they dereference it.
  std::shared_ptr<Runner> absent;

  struct Case {
    const char* name;
    std::pair<std::string, bool> type;
    bool callbacks;
    std::pair<std::string, bool> want_type;
    bool want_callbacks;
  };
  // The queries run while this table is built and the loop only compares. In the last row neither
  // argument has virtual functions, so the branch without dynamic_cast is chosen at compile time;
  // the cast would not compile for them.
  const Case cases[] = {
      {"shared pointer", GetType(named), IsCallbacksEnabled(named), {"Named", true}, true},
      {"raw pointer", GetType(named.get()), IsCallbacksEnabled(named.get()), {"Named", true}, true},
      {"object", GetType(*named), IsCallbacksEnabled(*named), {"Named", true}, true},
      {"checker says false", GetType(quiet), IsCallbacksEnabled(quiet), {"Named", true}, false},
      {"no capabilities", GetType(plain), IsCallbacksEnabled(plain), {"", false}, false},
      {"absent component", GetType(absent), IsCallbacksEnabled(absent), {"", false}, false},
      {"not polymorphic", GetType(std::function<int()>()), IsCallbacksEnabled(42), {"", false}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.type, c.want_type) << c.name;
    EXPECT_EQ(c.callbacks, c.want_callbacks) << c.name;
  }
}

TEST(ComponentTest, KindTextsAreDistinctTypesWithTheFixedTexts) {
  EXPECT_EQ(ComponentOfChatModel.value, "ChatModel");
  EXPECT_EQ(ComponentOfTransformer.value, "DocumentTransformer");
  // The described name carries the inner namespace only, without ravo.
  EXPECT_EQ(TypeOf<Component>()->String(), "components.Component");
  EXPECT_NE(TypeOf<Component>(), TypeOf<std::string>());
}

}  // namespace
}  // namespace ravo::components
