#include "ravo/framework/internal/serialization/copy.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>

#include "ravo/framework/internal/serialization/registry.h"
#include "ravo/framework/internal/serialization/serializer.h"

namespace ravo::serialization {
namespace {

struct Part {
  std::string Name;
  int hidden = 0;  // not a field the encodings write
};
RAVO_DESCRIBE(Part, RAVO_FIELD(Name), RAVO_HIDDEN(hidden))

struct Stranger {
  int N = 0;
};
RAVO_DESCRIBE(Stranger, RAVO_FIELD(N))

struct Whole {
  std::vector<std::shared_ptr<Part>> Parts;
  std::map<std::string, Any> Extra;
  Stranger Fixed;  // a fixed position needs no registration
  Any Loose;
};
RAVO_DESCRIBE(Whole, RAVO_FIELD(Parts), RAVO_FIELD(Extra), RAVO_FIELD(Fixed), RAVO_FIELD(Loose))

// A record whose constructor fills its fields.
struct Filled {
  std::string Text = "preset";
  std::vector<int> List = {1, 2};
  Any Loose = Any(5);
  std::map<std::string, int> Map = {{"preset", 1}};
  std::optional<int> Maybe = 3;
  std::shared_ptr<Part> Ptr = std::make_shared<Part>(Part{"preset", 0});
};
RAVO_DESCRIBE(Filled, RAVO_FIELD(Text), RAVO_FIELD(List), RAVO_FIELD(Loose), RAVO_FIELD(Map), RAVO_FIELD(Maybe),
              RAVO_FIELD(Ptr))

void RegisterOnce() {
  static bool done = [] {
    for (Error e : {GenericRegister<Part>("test_copy_part"), GenericRegister<Whole>("test_copy_whole"),
                    GenericRegister<Filled>("test_copy_filled")}) {
      if (e) FatalRegistration(e);
    }
    return true;
  }();
  (void)done;
}

// The copy is what encoding and decoding would give, and owns everything
// it refers to.
TEST(DeepCopy, EqualsTheRoundTripAndSharesNothing) {
  RegisterOnce();
  auto part = std::make_shared<Part>(Part{"wheel", 7});
  auto whole = std::make_shared<Whole>();
  whole->Parts = {part, nullptr};
  whole->Extra = {{"n", Any(3)}, {"part", Any(part)}, {"list", Any(std::vector<Any>{Any(1.5), Any()})}};
  whole->Fixed.N = 4;
  const Any v(whole);

  auto copy = DeepCopy(v);
  ASSERT_TRUE(copy.ok()) << copy.error().message();
  InternalSerializer s;
  auto text = s.Marshal(v);
  ASSERT_TRUE(text.ok());
  Any decoded;
  ASSERT_FALSE(s.Unmarshal(*text, &decoded));
  EXPECT_TRUE(DeepEqual(*copy, decoded));
  ASSERT_TRUE(copy->Is<std::shared_ptr<Whole>>());
  const auto& c = *copy->As<std::shared_ptr<Whole>>();
  EXPECT_NE(c, whole);
  ASSERT_NE(c->Parts[0], nullptr);
  EXPECT_NE(c->Parts[0], part);
  EXPECT_EQ(c->Parts[0]->hidden, 0);  // like a decoded value: hidden fields stay zero
  c->Parts[0]->Name = "changed";
  EXPECT_EQ(part->Name, "wheel");
}

// Fields emptied in the source are empty in the copy, though a record made
// afresh holds something else there: the copy is what decoding gives, and a
// map holds only the source's entries.
TEST(DeepCopy, EmptiedFieldsStayEmpty) {
  RegisterOnce();
  Filled emptied;
  emptied.Text.clear();
  emptied.List.clear();
  emptied.Loose.Reset();
  emptied.Map = {{"other", 2}};
  emptied.Maybe.reset();
  emptied.Ptr = nullptr;
  auto copy = DeepCopy(Any(emptied));
  ASSERT_TRUE(copy.ok()) << copy.error().message();
  const Filled* c = copy->As<Filled>();
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->Text, "");
  EXPECT_TRUE(c->List.empty());
  EXPECT_FALSE(c->Loose.has_value());
  EXPECT_EQ(c->Map, (std::map<std::string, int>{{"other", 2}}));
  EXPECT_FALSE(c->Maybe.has_value());
  EXPECT_EQ(c->Ptr, nullptr);
  // Emptied as well.
  emptied.Map.clear();
  copy = DeepCopy(Any(emptied));
  ASSERT_TRUE(copy.ok()) << copy.error().message();
  EXPECT_TRUE(copy->As<Filled>()->Map.empty());
}

TEST(DeepCopy, FailsWhereEncodingFails) {
  RegisterOnce();
  Whole w;
  w.Loose = Any(Stranger{1});
  auto copy = DeepCopy(Any(w));
  ASSERT_FALSE(copy.ok());
  EXPECT_EQ(copy.error().message().rfind("unknown type: serialization.Stranger", 0), 0u) << copy.error().message();
  // The encoder names the same type (and adds how to register it).
  const std::string encoded = InternalSerializer().Marshal(Any(w)).error().message();
  EXPECT_EQ(encoded.rfind(copy.error().message(), 0), 0u) << encoded;
}

}  // namespace
}  // namespace ravo::serialization
