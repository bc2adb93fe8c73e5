/*
 * Checks the record encoding in both directions: expected output for chosen values, round trips
 * through fields of fixed and of any type, and errors for bad input. The described structs give
 * the encoder fields to walk, and the fixture registers three of them under fixed names before
 * each test body runs. Registration is shared by the whole process and rejects repeats, so it sits
 * behind function-local statics. Unregistered never gets a name, and the test of the failing
 * encode depends on that.
 */
#include "ravo/framework/internal/serialization/serializer.h"

#include <gtest/gtest.h>

#include <cstdint>

#include <nlohmann/json.hpp>

#include "ravo/framework/internal/serialization/binary.h"
#include "ravo/framework/internal/serialization/registry.h"
#include "ravo/platform/ordered_map.h"

namespace ravo::serialization {
namespace {

using nlohmann::json;

struct Point {
  int X = 0;
  std::string Label;
};
RAVO_DESCRIBE(Point, RAVO_FIELD(X), RAVO_FIELD(Label))

struct Holder {
  // Value and the entries of Extra may hold any type, so their records must carry names; the
  // remaining fields have types known from the declaration.
  Any Value;
  std::vector<int> Numbers;
  std::map<std::string, Any> Extra;
  std::shared_ptr<Point> Ref;
  std::optional<std::string> Maybe;
  std::array<int, 2> Pair{};
};
RAVO_DESCRIBE(Holder, RAVO_FIELD(Value), RAVO_FIELD(Numbers), RAVO_FIELD(Extra), RAVO_FIELD(Ref), RAVO_FIELD(Maybe),
              RAVO_FIELD(Pair))

struct Unregistered {
  int N = 0;
};
RAVO_DESCRIBE(Unregistered, RAVO_FIELD(N))

struct WithUnregistered {
  // The same struct can stand in both fields: Own needs no name because the field fixes its type,
  // while Loose needs one for whatever it holds.
  Unregistered Own;
  Any Loose;
};
RAVO_DESCRIBE(WithUnregistered, RAVO_FIELD(Own), RAVO_FIELD(Loose))

void RegisterOnce() {
  // A local static is initialised once per process, so SetUp can call this before each test
  // although registering a key twice is an error.
  static bool done = [] {
    for (Error e : {GenericRegister<Point>("test_point"), GenericRegister<Holder>("test_holder"),
                     GenericRegister<WithUnregistered>("test_with_unregistered")}) {
      if (e) FatalRegistration(e);
    }
    return true;
  }();
  (void)done;
}

class SerializerTest : public ::testing::Test {
 protected:
  void SetUp() override { RegisterOnce(); }
  InternalSerializer s;

  template <typename T>
  T RoundTrip(const T& v) {
    // The ASSERT macros return without a value, so a helper that returns T has to use the EXPECT
    // forms.
    auto bytes = s.Marshal(Any(v));
    EXPECT_TRUE(bytes.ok()) << bytes.error().message();
    T out{};
    Error e = s.Unmarshal(*bytes, &out);
    EXPECT_FALSE(e) << e.message();
    return out;
  }
};

TEST_F(SerializerTest, RegistryRejectsDuplicates) {
  // Even the identical pair of key and type is refused the second time; SetUp has already made the
  // first registration.
  EXPECT_EQ(GenericRegister<Point>("test_point").message(),
            "key[test_point] already registered to serialization.Point");
  // The key is new, but a shared_ptr is registered as the type it points to, and Point already has
  // a name.
  EXPECT_EQ(GenericRegister<std::shared_ptr<Point>>("another").message(),
            "type[serialization.Point] already registered to test_point");
  EXPECT_EQ(TypeByName("_ravo_int"), TypeOf<int>());
  EXPECT_EQ(*NameOfType(TypeOf<std::shared_ptr<Point>>()), "test_point");
  // Derived names carry the full namespace and mark a pointer with a star, whereas NameOfType
  // above gives the same name for Point and a pointer to it.
  EXPECT_EQ(DerivedName(TypeOf<Point>()), "ravo::serialization.Point");
  EXPECT_EQ(DerivedName(TypeOf<std::shared_ptr<Point>>()), "*ravo::serialization.Point");
}

TEST_F(SerializerTest, TopLevelShapes) {
  struct Case {
    Any value;
    const char* text;
  };
  const Case cases[] = {
      {Any(), "null"},
      {Any(7), R"({"Type":{"SimpleType":"_ravo_int"},"JSONValue":7})"},
      {Any(0), R"({"Type":{"SimpleType":"_ravo_int"},"JSONValue":0})"},  // zero written in full at the top
      {Any(std::shared_ptr<Point>()), R"({"Type":{"PointerNum":1,"SimpleType":"test_point"},"JSONValue":null})"},
      {Any(std::make_shared<Point>(Point{1, ""})),
       R"({"Type":{"PointerNum":1,"StructType":"test_point"},"MapValues":{"X":{"JSONValue":1},"Label":null}})"},
      {Any(std::vector<int>{0, 0, 0}),
       R"({"Type":{"SliceValueType":{"SimpleType":"_ravo_int"}},"SliceValues":[null,null,null]})"},
      {Any(std::map<std::string, Any>{{"n", Any(1)}}),
       R"({"Type":{"MapKeyType":{"SimpleType":"_ravo_string"},"MapValueType":{"SimpleType":"_ravo_any"}},)"
       R"("MapValues":{"\"n\"":{"Type":{"SimpleType":"_ravo_int"},"JSONValue":1}}})"},
  };
  for (const auto& c : cases) {
    auto bytes = s.Marshal(c.value);
    ASSERT_TRUE(bytes.ok()) << bytes.error().message();
    // Both sides are parsed first, so member order and spacing do not matter here.
    EXPECT_EQ(json::parse(*bytes), json::parse(c.text)) << *bytes;
  }
}

TEST_F(SerializerTest, RoundTripsThroughInterfacePositions) {
  Holder h;
  // Names are needed at two depths: for the map's values, and again for the bool and the double
  // inside the nested list.
  h.Value = std::map<std::string, Any>{{"n", Any(1)}, {"list", Any(std::vector<Any>{Any(true), Any(2.5)})}};
  h.Numbers = {0, 0, 3};
  h.Extra = {{"p", Any(std::make_shared<Point>(Point{4, "four"}))}, {"s", Any(std::string("x"))}};
  h.Ref = std::make_shared<Point>(Point{5, "five"});
  // An optional that holds the empty string is a different value from an absent one.
  h.Maybe = "";
  h.Pair = {7, 8};
  Holder back = RoundTrip(h);
  EXPECT_TRUE(DeepEqual(Any(h), Any(back)));
  using AnyMap = std::map<std::string, Any>;
  // Looks at the concrete type on its own: the number must come back as int, not merely as
  // something that equals 1.
  EXPECT_TRUE(back.Value.As<AnyMap>()->at("n").Is<int>());

  // Into a destination of any type: the concrete type comes back.
  auto bytes = s.Marshal(Any(std::make_shared<Point>(Point{9, "nine"})));
  ASSERT_TRUE(bytes.ok());
  Any dst;
  ASSERT_FALSE(s.Unmarshal(*bytes, &dst));
  ASSERT_TRUE(dst.Is<std::shared_ptr<Point>>());
  EXPECT_EQ((*dst.As<std::shared_ptr<Point>>())->Label, "nine");

  // A reference to a map at an interface position decodes as the map itself.
  auto mapRef = std::make_shared<std::map<std::string, int>>(std::map<std::string, int>{{"a", 1}});
  TypeOf<std::shared_ptr<std::map<std::string, int>>>();
  bytes = s.Marshal(Any(mapRef));
  ASSERT_TRUE(bytes.ok()) << bytes.error().message();
  // dst still holds the Point reference from above, so this also shows that decoding replaces an
  // earlier value of another type.
  ASSERT_FALSE(s.Unmarshal(*bytes, &dst));
  EXPECT_TRUE((dst.Is<std::map<std::string, int>>())) << (dst.type() ? dst.type()->String() : "absent");

  // The absent value decodes to the destination's zero value.
  Point p{3, "x"};
  // p starts at 3, so a decode that left the destination alone would fail the check for 0.
  ASSERT_FALSE(s.Unmarshal("null", &p));
  EXPECT_EQ(p.X, 0);
}

// Strings that are not UTF-8 (encoded bytes kept in a string) come back byte
// for byte in both encodings, at the top, in a field and behind an interface;
// text stays a plain JSON string.
TEST_F(SerializerTest, StringsHoldingBytesRoundTrip) {
  static constexpr char kRaw[] = "\xa1\x00\xff\xc3\x28 \xed\xa0\x80 end";
  // The explicit length keeps the zero byte at index 1 and what follows; building from a plain C
  // string would stop after one byte. Subtracting 1 drops the terminator.
  const std::string bytes(kRaw, sizeof kRaw - 1);
  const std::vector<std::string> cases = {bytes, std::string("\x00", 1), "plain text", "caf\xc3\xa9 \xf0\x9f\x99\x82"};
  for (const std::string& v : cases) {
    SCOPED_TRACE(v);
    // Puts v at four kinds of position at once: a field of any type, a map entry of any type, a
    // field behind a reference, and an optional.
    Holder h;
    h.Value = Any(v);
    h.Extra = {{"raw", Any(v)}};
    h.Ref = std::make_shared<Point>(Point{1, v});
    h.Maybe = v;
    EXPECT_EQ(RoundTrip(v), v);
    Holder back = RoundTrip(h);
    EXPECT_TRUE(DeepEqual(Any(h), Any(back)));

    auto bin = MarshalBinary(Any(h));
    ASSERT_TRUE(bin.ok()) << bin.error().message();
    Holder fromBin;
    ASSERT_FALSE(UnmarshalBinary(*bin, &fromBin));
    EXPECT_TRUE(DeepEqual(Any(h), Any(fromBin)));
  }
  // Compared as raw text, since parsing would hide whether the accented letter was written
  // directly or as an escape.
  auto text = s.Marshal(Any(std::string("caf\xc3\xa9")));
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text, R"({"Type":{"SimpleType":"_ravo_string"},"JSONValue":"café"})");
}

// A type with its own JSON form keeps it whatever its kind, here a map that
// keeps insertion order.
TEST_F(SerializerTest, OwnJSONFormOfAMapKind) {
  using Ordered = OrderedMap<std::string, int>;
  static bool registered = [] {
    if (Error e = GenericRegister<Ordered>("test_ordered")) FatalRegistration(e);
    return true;
  }();
  (void)registered;
  Ordered m;
  // Set out of alphabetical order on purpose: a sorted map would write "a" first and fail the text
  // comparison below.
  m.Set("z", 1);
  m.Set("a", 2);
  auto bytes = s.Marshal(Any(m));
  ASSERT_TRUE(bytes.ok()) << bytes.error().message();
  // The exact bytes are compared because nlohmann's default object sorts its keys, which would
  // hide a lost insertion order.
  EXPECT_EQ(*bytes, R"({"Type":{"SimpleType":"test_ordered"},"JSONValue":{"z":1,"a":2}})");
  Any back;
  ASSERT_FALSE(s.Unmarshal(*bytes, &back));
  ASSERT_TRUE(back.Is<Ordered>());
  EXPECT_TRUE(*back.As<Ordered>() == m);
}

TEST_F(SerializerTest, UnregisteredTypesAndRenamedFields) {
  WithUnregistered w;
  w.Own.N = 1;
  EXPECT_TRUE(s.Marshal(Any(w)).ok());  // a fixed position needs no name
  // The field of any type now holds a struct without a name, so the encode that succeeded a line
  // earlier must fail.
  w.Loose = Unregistered{2};
  auto bad = s.Marshal(Any(w));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(),
            "unknown type: serialization.Unregistered (register it once before it is encoded: "
            "ravo::schema::RegisterName<T>(\"a stable name\") or ravo::schema::Register<T>())");

  // A field that is gone from the type is ignored when decoding.
  Point p;
  ASSERT_FALSE(s.Unmarshal(
      R"({"Type":{"StructType":"test_point"},"MapValues":{"X":{"JSONValue":6},"Removed":{"JSONValue":"x"}}})", &p));
  EXPECT_EQ(p.X, 6);
}

TEST_F(SerializerTest, BadInputIsAnError) {
  const char* inputs[] = {
      "",
      "{",
      "[1,2]",
      R"({"Type":{"SimpleType":"no_such_name"},"JSONValue":1})",
      R"({"Type":{"StructType":"no_such_name"}})",
      R"({"Type":{"SimpleType":"_ravo_int"},"JSONValue":"text"})",
      R"({"Type":{"SliceValueType":{}},"SliceValues":[1]})",
      R"({"Type":{"MapKeyType":{"SimpleType":"_ravo_int"},"MapValueType":{"SimpleType":"_ravo_any"}},"MapValues":{"x":null}})",
      R"({"Type":{"StructType":"test_point"},"MapValues":{"X":{"JSONValue":"not a number"}}})",
      R"({"Type":{"StructType":"test_point"},"MapValues":7})",
      "{}",  // a record without a type description where any type may stand
      R"({"JSONValue":1})",
      R"({"Type":{"SimpleType":"_ravo_any"},"JSONValue":1})",
      R"({"Type":{"StructType":"_ravo_any"}})",
  };
  for (const char* in : inputs) {
    Any dst;
    Error e = s.Unmarshal(in, &dst);
    EXPECT_TRUE(e) << in;
    if (e) {
      // Searching backwards from position 0 can match only at the start, so this is a prefix test.
      EXPECT_EQ(e.message().rfind("failed to unmarshal: ", 0), 0u) << e.message();
    }
  }
  // Nests 100 times deeper than kMaxDecodeDepth (100000 against 1000); the decoder must return an
  // error instead of recursing until the stack runs out.
  std::string deep(100000, '[');
  Any dst;
  EXPECT_TRUE(s.Unmarshal(deep, &dst));
  // The cast gives the template its T, which cannot be deduced from a bare nullptr.
  EXPECT_EQ(s.Unmarshal("null", static_cast<Any*>(nullptr)).message(),
            "failed to unmarshal: value must be a non-nil pointer");
  Any unknownKey;
  EXPECT_EQ(s.Unmarshal(R"({"Type":{"SimpleType":"nope"},"JSONValue":1})", &unknownKey).message(),
            "failed to unmarshal: unknown type key: nope");
}

}  // namespace
}  // namespace ravo::serialization
