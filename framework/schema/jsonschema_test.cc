/*
 * Checks the JSON form of schemas in both directions: which keywords are written and in what
 * order, which documents can be read, and how failures are worded. Written results are compared as
 * whole texts, so a change in member order, number form or escaping makes a test fail. Some tests
 * call `Marshal` and `Unmarshal` directly, others go through the generic `MarshalJSON` and
 * `UnmarshalJSON`, since the generic writer adds its own prefix to an error while the direct one
 * does not.
 */
#include "ravo/framework/schema/jsonschema.h"

#include <gtest/gtest.h>

#include <functional>

#include "ravo/platform/json.h"

namespace ravo::jsonschema {
namespace {

// Builds a sub-schema that holds nothing but a type; the name is not checked when writing, so the
// tests also use made-up ones such as "a".
SchemaPtr Typed(std::string type) {
  auto s = std::make_shared<Schema>();
  s->Type = std::move(type);
  return s;
}

// A failure is recorded with its message and a marker text is returned, so the calling test goes
// on and its comparison fails too.
std::string Write(const Schema& s) {
  auto text = Marshal(s);
  EXPECT_TRUE(text.ok()) << text.error().message();
  return text.ok() ? *text : "<error>";
}

struct WriteCase {
  const char* name;
  std::function<void(Schema&)> build;
  const char* want;
};

TEST(JSONSchemaTest, WritingRules) {
  const WriteCase cases[] = {
      {"nothing set", [](Schema&) {}, "true"},
      {"boolean true", [](Schema& s) { s.Boolean = true; }, "true"},
      {"boolean false wins over fields",
       [](Schema& s) {
         s.Boolean = false;
         s.Type = "string";
       },
       "false"},
      {"only a description writes no type", [](Schema& s) { s.Description = "d"; },
       R"({"description":"d"})"},
      {"type list",
       [](Schema& s) {
         s.TypeEnhanced = {"string", "null"};
       },
       R"({"type":["string","null"]})"},
      {"engaged empty properties",
       [](Schema& s) {
         // `emplace` engages the optional with an empty map; a disengaged one would write no
         // "properties" at all.
         s.Type = "object";
         s.Properties.emplace();
       },
       R"({"properties":{},"type":"object"})"},
      {"extras only", [](Schema& s) { s.Extras["x-b"] = 1.0; }, R"({"x-b":1})"},
      {"keywords in their order, type, then extras by key",
       [](Schema& s) {
         // Fields are set mostly from last to first, so the expected order can come from the
         // keyword table and not from the order of the assignments.
         s.Extras["zz"] = std::string("last");
         s.Extras["a-extra"] = true;
         s.Extras["title"] = std::string("ignored: the field wins");
         s.Type = "number";
         s.Examples = {Any(1.5)};
         s.Title = "T";
         s.Format = "f";
         s.Required = {"r"};
         s.MinLength = 0;  // set to zero is still set
         // As a binary number this would be written 0.1; the lost zero would show if the text were
         // converted.
         s.ExclusiveMinimum = "0.10";
         s.Maximum = "-1e3";
         s.MultipleOf = "5";
         s.Enum = {Any(std::string("a")), Any(2.0)};
         s.AdditionalProperties = FalseSchema();
         s.Not = TrueSchema();
         // A missing sub-schema in a list keeps its place and is written as null.
         s.AllOf = {Typed("a"), nullptr};
         s.Definitions["d"] = Typed("x");
         s.Ref = "#/$defs/d";
         s.Version = "v";
         s.UniqueItems = true;
         s.Default = Any(std::string("<&>"));
       },
       R"({"$schema":"v","$ref":"#/$defs/d","$defs":{"d":{"type":"x"}},"allOf":[{"type":"a"},null],)"
       R"("not":true,"additionalProperties":false,"enum":["a",2],"multipleOf":5,"maximum":-1e3,)"
       R"("exclusiveMinimum":0.10,"minLength":0,"uniqueItems":true,"required":["r"],"format":"f",)"
       R"("title":"T","default":"\u003c\u0026\u003e","examples":[1.5],"type":"number","a-extra":true,)"
       R"("zz":"last"})"},
  };
  for (const auto& c : cases) {
    Schema s;
    c.build(s);
    EXPECT_EQ(Write(s), c.want) << c.name;
  }
}

// The argument record of a booking tool, as a schema built from its fields.
Schema BookingSchema() {
  Schema s;
  s.Type = "object";
  // The map keeps the order of these calls, which the expected text and the key check in the round
  // trip rely on.
  auto& props = s.Properties.emplace();
  props.Set("location", Typed("string"));
  props.Set("passenger_name", Typed("string"));
  props.Set("passenger_phone_number", Typed("string"));
  s.Required = {"location", "passenger_name", "passenger_phone_number"};
  s.AdditionalProperties = FalseSchema();
  return s;
}

constexpr const char* kBookingJSON =
    R"({"properties":{"location":{"type":"string"},"passenger_name":{"type":"string"},)"
    R"("passenger_phone_number":{"type":"string"}},"additionalProperties":false,)"
    R"("required":["location","passenger_name","passenger_phone_number"],"type":"object"})";

TEST(JSONSchemaTest, ToolSchemaRoundTrip) {
  Schema s = BookingSchema();
  // Through the generic codec too, as a field of another record would be.
  auto text = MarshalJSON(std::make_shared<Schema>(s));
  ASSERT_TRUE(text.ok()) << text.error().message();
  EXPECT_EQ(*text, kBookingJSON);

  SchemaPtr back;
  ASSERT_TRUE(UnmarshalJSON(*text, &back).ok());
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(back->Properties->Keys(),
            (std::vector<std::string>{"location", "passenger_name", "passenger_phone_number"}));
  ASSERT_NE(back->AdditionalProperties, nullptr);
  EXPECT_EQ(back->AdditionalProperties->Boolean, std::optional<bool>(false));
  EXPECT_TRUE(DeepEqual(Any(*back), Any(s)));
  EXPECT_EQ(Write(*back), kBookingJSON);
}

// The document is read, some fields are examined, then it is written and compared with a text in
// the writer's own order. A second read and write must give that text again.
TEST(JSONSchemaTest, ReadsOrdinaryDocumentsAndWritesThemBack) {
  // Properties out of name order, numbers in forms a float would change,
  // unknown keywords, boolean sub-schemas and white space everywhere.
  const char* doc = R"( {
    "$schema": "https://json-schema.org/draft/2020-12/schema",
    "$id": "urn:example:order",
    "title": "Order",
    "type": "object",
    "properties": {
      "zip":   {"type": "string", "pattern": "^[0-9]{5}$", "minLength": 5, "maxLength": 5},
      "price": {"type": ["number", "null"], "exclusiveMinimum": 0, "multipleOf": 0.01, "maximum": 1.50},
      "tags":  {"type": "array", "items": {"$ref": "#/$defs/tag"}, "uniqueItems": true, "maxItems": 3},
      "kind":  {"enum": ["a", "b"], "default": "a", "x-ui": {"w": 2}},
      "any":   true
    },
    "required": ["zip", "price"],
    "additionalProperties": false,
    "$defs": {"tag": {"type": "string", "minLength": 1}},
    "dependentRequired": {"zip": ["price"]},
    "oneOf": [{"required": ["zip"]}, {"not": {}}]
  } )";
  Schema s;
  Error err = Unmarshal(doc, &s);
  ASSERT_TRUE(err.ok()) << err.message();
  EXPECT_EQ(s.Properties->Keys(), (std::vector<std::string>{"zip", "price", "tags", "kind", "any"}));
  // `Get` gives a pointer to the stored `SchemaPtr`, hence the two dereferences.
  const Schema& price = **s.Properties->Get("price");
  EXPECT_EQ(price.TypeEnhanced, (std::vector<std::string>{"number", "null"}));
  // The trailing zero shows that the digits were kept as text.
  EXPECT_EQ(price.Maximum, "1.50");
  EXPECT_EQ(price.MultipleOf, "0.01");
  EXPECT_EQ(price.ExclusiveMinimum, "0");
  const Schema& kind = **s.Properties->Get("kind");
  EXPECT_EQ(kind.Type, "");
  ASSERT_EQ(kind.Extras.count("x-ui"), 1u);
  EXPECT_EQ(kind.Default.Get<std::string>(), "a");
  EXPECT_EQ((*s.Properties->Get("any"))->Boolean, std::optional<bool>(true));
  EXPECT_EQ(s.Definitions.at("tag")->MinLength, std::optional<uint64_t>(1));
  EXPECT_EQ(s.DependentRequired.at("zip"), std::vector<std::string>{"price"});

  // Differs from the source in order and white space: "$defs" moves forward and "type" goes behind
  // the other keywords of its object, while the properties keep their order.
  const std::string want =
      R"({"$schema":"https://json-schema.org/draft/2020-12/schema","$id":"urn:example:order",)"
      R"("$defs":{"tag":{"minLength":1,"type":"string"}},"oneOf":[{"required":["zip"]},{"not":true}],)"
      R"("properties":{"zip":{"maxLength":5,"minLength":5,"pattern":"^[0-9]{5}$","type":"string"},)"
      R"("price":{"multipleOf":0.01,"maximum":1.50,"exclusiveMinimum":0,"type":["number","null"]},)"
      R"("tags":{"items":{"$ref":"#/$defs/tag"},"maxItems":3,"uniqueItems":true,"type":"array"},)"
      R"("kind":{"enum":["a","b"],"default":"a","x-ui":{"w":2}},"any":true},)"
      R"("additionalProperties":false,"required":["zip","price"],"dependentRequired":{"zip":["price"]},)"
      R"("title":"Order","type":"object"})";
  std::string written = Write(s);
  EXPECT_EQ(written, want);
  // What was written reads back as a schema that writes the same text (the
  // empty "not" comes back as the boolean schema it was written as).
  Schema again;
  ASSERT_TRUE(Unmarshal(written, &again).ok());
  EXPECT_EQ(Write(again), want);
  EXPECT_EQ(again.OneOf[1]->Not->Boolean, std::optional<bool>(true));
}

TEST(JSONSchemaTest, TypeAndTypeEnhancedTogetherFail) {
  Schema s;
  s.Type = "string";
  // Even the same single name in both fields counts as a conflict.
  s.TypeEnhanced = {"string"};
  EXPECT_EQ(Marshal(s).error().message(), "'Type' and 'TypeEnhanced' cannot be set at the same time");

  // Nested, and through the generic codec, the reason is kept at the end.
  Schema outer;
  // The prefix is expected once although the error comes from one level down, because sub-schemas
  // are written by the same codec and not by the generic one.
  outer.Items = std::make_shared<Schema>(s);
  auto text = MarshalJSON(outer);
  ASSERT_FALSE(text.ok());
  EXPECT_EQ(text.error().message(),
            "json: error calling MarshalJSON for type jsonschema.Schema: "
            "'Type' and 'TypeEnhanced' cannot be set at the same time");
}

// The rows cover wrong kinds for "type", a numeric keyword, sub-schemas, lists and plain counts,
// then documents that are wrong as a whole. Offsets count from 0: in the last row the closing
// brace after the comma is at 17.
TEST(JSONSchemaTest, ReadingErrors) {
  const std::string type_error = "keyword 'type' must be of type 'string' or '[]string'";
  const struct {
    const char* text;
    std::string want;
  } cases[] = {
      {R"({"type":1})", type_error},
      {R"({"type":{"a":"b"}})", type_error},
      {R"({"type":true})", type_error},
      {R"({"type":null})", type_error},
      {R"({"type":["string",1]})", type_error},
      {R"({"properties":{"a":{"type":[null]}}})", type_error},
      {R"({"maximum":"ten"})", R"(json: invalid number literal "ten")"},
      {R"({"maximum":[1]})", "json: cannot unmarshal array into value of type number"},
      {R"({"items":"x"})", "json: cannot unmarshal string into value of type jsonschema.Schema"},
      {R"({"allOf":{}})", "json: cannot unmarshal object into value of type []*jsonschema.Schema"},
      {R"({"maxLength":"5"})", "json: cannot unmarshal string into value of type uint64"},
      {"[]", "json: cannot unmarshal array into value of type jsonschema.Schema"},
      {R"({"type":"string",})",
       "json: syntax error at offset 17: invalid character '}' looking for beginning of object key string"},
  };
  for (const auto& c : cases) {
    Schema s;
    EXPECT_EQ(Unmarshal(c.text, &s).message(), c.want) << c.text;
  }
  // The generic reader passes the reason through unchanged.
  SchemaPtr p;
  EXPECT_EQ(UnmarshalJSON(R"({"type":5})", &p).message(), type_error);

  // Numeric keywords also take a text holding a number; a repeated "type"
  // replaces the earlier one.
  Schema s;
  ASSERT_TRUE(Unmarshal(R"({"minimum":"-2.5e1","type":"x","type":["y"]})", &s).ok());
  EXPECT_EQ(s.Minimum, "-2.5e1");
  EXPECT_EQ(s.Type, "");
  EXPECT_EQ(s.TypeEnhanced, std::vector<std::string>{"y"});
}

TEST(JSONSchemaTest, NumbersThatAreNotJSONNumbersCannotBeWritten) {
  // Several of these are numbers in other notations but break the JSON grammar: "01" has a leading
  // zero, "+1" a plus sign, "1." lacks digits after the point and "1e" lacks an exponent.
  for (const char* bad : {"abc", "1.", ".5", "01", "+1", "1e", "NaN"}) {
    Schema s;
    s.ExclusiveMaximum = bad;
    EXPECT_EQ(Marshal(s).error().message(), std::string("json: invalid number literal \"") + bad + "\"")
        << bad;
  }
}

TEST(JSONSchemaTest, DepthIsBoundedBothWays) {
  // A reference cycle fails instead of recursing without end.
  auto a = std::make_shared<Schema>();
  a->Items = a;
  EXPECT_EQ(Marshal(*a).error().message(), "json: unsupported value: exceeded max depth of 100");
  // Breaks the cycle; otherwise the schema would hold a reference to itself and would not be
  // freed.
  a->Items.reset();

  std::string deep;
  // Builds 101 objects around `true`, which then sits at depth 101, one past the limit.
  for (int i = 0; i < kMaxDepth + 1; ++i) deep += R"({"items":)";
  deep += "true";
  for (int i = 0; i < kMaxDepth + 1; ++i) deep += "}";
  Schema s;
  EXPECT_EQ(Unmarshal(deep, &s).message(), "json: cannot unmarshal: exceeded max depth of 100");
  // Cuts the 9 characters of one opening `{"items":` and one closing brace, so 100 objects remain
  // and `true` sits at depth 100, which is still accepted.
  ASSERT_TRUE(Unmarshal(deep.substr(9, deep.size() - 10), &s).ok());  // one level less
}

}  // namespace
}  // namespace ravo::jsonschema
