/*
 * Exercises the schema conversions through their public entry points: a test builds a tool or
 * `ParamsOneOf` in one form, asks for the other, and compares the result with literal JSON text.
 * Because whole texts are compared, key order, omitted keywords and number spelling are all part
 * of what is checked. Small builders at the top and middle make parameter trees and nested
 * schemas, and the two marshalling helpers turn either schema kind into text. Failing conversions
 * are checked by their error message instead, including the prefix that the outer call adds. The
 * later tests go through both directions in a row and check that nothing is lost.
 */
#include "ravo/framework/schema/tool.h"

#include <gtest/gtest.h>

#include <limits>

#include "ravo/platform/json.h"

namespace ravo::schema {
namespace {

// Leaves ElemInfo, SubParams and Enum empty. Tests fill them in through the returned pointer,
// which works even after the parameter is placed in a map, since the map shares it.
ParameterInfoPtr Param(DataType type, bool required = false, std::string desc = "") {
  auto p = std::make_shared<ParameterInfo>();
  p->Type = std::move(type);
  p->Required = required;
  p->Desc = std::move(desc);
  return p;
}

// A marshalling failure is recorded without stopping the test, and the placeholder text returned
// then makes the caller's comparison fail too instead of reading a failed result.
std::string JSON(const jsonschema::SchemaPtr& s) {
  auto text = MarshalJSON(s);
  EXPECT_TRUE(text.ok()) << text.error().message();
  return text.ok() ? *text : "<error>";
}

// Same contract for OpenAPI schemas. Expected texts can't be shared between the two kinds: here
// "type" is written first, while the JSON Schema text puts it after keywords such as "properties"
// and "required".
std::string JSON(const openapi::SchemaPtr& s) {
  auto text = MarshalJSON(s);
  EXPECT_TRUE(text.ok()) << text.error().message();
  return text.ok() ? *text : "<error>";
}

TEST(ToolInfoTest, NoParamsGiveNothing) {
  ToolInfo info{"t", "d", {}, nullptr};
  auto js = info.ToJSONSchema();
  ASSERT_TRUE(js.ok());
  // Success holding a null pointer is how "no parameters" is told apart from a failed conversion,
  // so both the ok state and the pointer are checked.
  EXPECT_EQ(*js, nullptr);
  auto oa = info.ToOpenAPIV3();
  ASSERT_TRUE(oa.ok());
  EXPECT_EQ(*oa, nullptr);

  // A ParamsOneOf made from an absent schema holds nothing either.
  info.ParamsOneOf = NewParamsOneOfByJSONSchema(nullptr);
  // With no form set, each conversion falls through to returning its own stored pointer, which is
  // null. The null JSON Schema must not be dereferenced on the OpenAPI path.
  EXPECT_EQ(*info.ToJSONSchema(), nullptr);
  EXPECT_EQ(*info.ToOpenAPIV3(), nullptr);
}

// An empty map is not the same as no ParamsOneOf: the optional is engaged, so the result is an
// object schema without fields instead of null.
TEST(ToolInfoTest, EmptyParameterMap) {
  ToolInfo info{"t", "d", {}, NewParamsOneOfByParamInfos({})};
  auto js = info.ToJSONSchema();
  ASSERT_TRUE(js.ok());
  ASSERT_NE(*js, nullptr);
  // Properties is an optional that is filled before the loop over parameters, so "properties":{}
  // is written even for zero entries. The OpenAPI side has a plain map, which is left out of the
  // text when empty.
  EXPECT_TRUE((*js)->Properties.has_value());
  EXPECT_TRUE((*js)->Required.empty());
  EXPECT_EQ(JSON(*js), R"({"properties":{},"type":"object"})");

  auto oa = info.ToOpenAPIV3();
  ASSERT_TRUE(oa.ok());
  EXPECT_EQ(JSON(*oa), R"({"type":"object"})");
}

TEST(ToolInfoTest, ParameterTrees) {
  auto tags = Param(Array, true, "tags");
  tags->ElemInfo = Param(String);
  tags->ElemInfo->Enum = {"x", "y"};
  auto address = Param(Object, false, "where");
  // street is listed before city, yet city comes first in the output because the map sorts by
  // name.
  address->SubParams = {{"street", Param(String)}, {"city", Param(String)}};  // none required
  auto contact = Param(Object, true);
  // Mixes required, optional and null fields: phone and name end up in "required" as
  // ["name","phone"], and the null entry shows up in neither "properties" nor "required".
  contact->SubParams = {{"phone", Param(String, true)},
                        {"email", Param(String)},
                        {"name", Param(String, true)},
                        {"skipped", nullptr}};
  ParameterInfos params = {
      {"tags", tags}, {"address", address}, {"contact", contact}, {"age", Param(Integer)}};
  auto p = NewParamsOneOfByParamInfos(params);

  auto js = p->ToJSONSchema();
  ASSERT_TRUE(js.ok());
  // Parameters in name order; "required" only where something is required.
  EXPECT_EQ(JSON(*js),
            R"({"properties":{)"
            R"("address":{"properties":{"city":{"type":"string"},"street":{"type":"string"}},)"
            R"("description":"where","type":"object"},)"
            R"("age":{"type":"integer"},)"
            R"("contact":{"properties":{"email":{"type":"string"},"name":{"type":"string"},)"
            R"("phone":{"type":"string"}},"required":["name","phone"],"type":"object"},)"
            R"("tags":{"items":{"enum":["x","y"],"type":"string"},"description":"tags","type":"array"}},)"
            R"("required":["contact","tags"],"type":"object"})");

  // Converts the same object a second time. Each call builds a new tree from the parameters, so
  // the first conversion must not have changed them.
  auto oa = p->ToOpenAPIV3();
  ASSERT_TRUE(oa.ok());
  EXPECT_EQ(JSON(*oa),
            R"({"type":"object","properties":{)"
            R"("address":{"type":"object","description":"where","properties":{"city":{"type":"string"},)"
            R"("street":{"type":"string"}}},)"
            R"("age":{"type":"integer"},)"
            R"("contact":{"type":"object","properties":{"email":{"type":"string"},"name":{"type":"string"},)"
            R"("phone":{"type":"string"}},"required":["name","phone"]},)"
            R"("tags":{"type":"array","description":"tags","items":{"type":"string","enum":["x","y"]}}},)"
            R"("required":["contact","tags"]})");
}

TEST(ToolInfoTest, SchemasInTheirOwnFormAreReturnedThemselves) {
  auto js = std::make_shared<jsonschema::Schema>();
  js->Type = "object";
  // Comparing shared pointers checks identity, so an equal copy would fail here.
  EXPECT_EQ(*NewParamsOneOfByJSONSchema(js)->ToJSONSchema(), js);
  auto oa = std::make_shared<openapi::Schema>();
  EXPECT_EQ(*NewParamsOneOfByOpenAPIV3(oa)->ToOpenAPIV3(), oa);
}

// Takes a callback so that a schema, and schemas nested in it, can be written inside a table
// initializer. The callback has run by the time the pointer is returned.
openapi::SchemaPtr OA(std::function<void(openapi::Schema&)> build) {
  auto s = std::make_shared<openapi::Schema>();
  build(*s);
  return s;
}

// Bounds are held as decimal text in the JSON Schema but written as bare numbers, so the expected
// strings show the exact digits the conversion chose.
TEST(ToolInfoTest, OpenAPIToJSONSchema) {
  const struct {
    const char* name;
    openapi::SchemaPtr in;
    const char* want;
  } cases[] = {
      {"exclusive minimum", OA([](auto& s) {
         s.Type = "integer";
         s.Minimum = 1;
         // The flag moves the bound to the other keyword: 1 appears as "exclusiveMinimum" and no
         // "minimum" is written.
         s.ExclusiveMinimum = true;
       }),
       R"({"exclusiveMinimum":1,"type":"integer"})"},
      {"inclusive bounds and multipleOf in shortest decimal form", OA([](auto& s) {
         s.Minimum = -0.25;
         // Fixed notation spells 1e21 as a 1 followed by 21 zeros, never with an exponent.
         // Likewise 0.1 must stay "0.1" and not grow extra digits.
         s.Maximum = 1e21;
         s.MultipleOf = 0.1;
       }),
       R"({"multipleOf":0.1,"maximum":1000000000000000000000,"minimum":-0.25})"},
      {"exclusive maximum", OA([](auto& s) {
         s.Maximum = 2.5;
         s.ExclusiveMaximum = true;
       }),
       R"({"exclusiveMaximum":2.5})"},
      {"minimum counts only when not zero", OA([](auto& s) {
         s.Type = "string";
         // A zero minimum says nothing and is dropped, whereas a zero maximum is a real limit and
         // must survive, hence "maxLength":0 in the result.
         s.MinLength = 0;
         s.MaxLength = 0;
         s.MinItems = 2;
         s.MinProperties = 0;
       }),
       R"({"maxLength":0,"minItems":2,"type":"string"})"},
      {"plain keywords, example, enum", OA([](auto& s) {
         s.Title = "T";
         s.Format = "date";
         s.Description = "d";
         s.Default = Any(std::string("x"));
         s.Pattern = "^a";
         s.UniqueItems = s.ReadOnly = s.WriteOnly = s.Deprecated = true;
         s.MaxItems = 3;
         s.MaxProperties = 4;
         s.Example = Any(std::string("e"));
         s.Enum = {Any(std::string("x"))};
         s.Nullable = true;  // no counterpart
       }),
       R"({"enum":["x"],"pattern":"^a","maxItems":3,"uniqueItems":true,"maxProperties":4,"format":"date",)"
       R"("title":"T","description":"d","default":"x","deprecated":true,"readOnly":true,"writeOnly":true,)"
       R"("examples":["e"]})"},
      {"sub-schemas, absent ones skipped", OA([](auto& s) {
         s.Type = "object";
         s.OneOf = {OA([](auto& m) { m.Type = "string"; }), nullptr};
         s.Not = OA([](auto& m) { m.Type = "null"; });
         s.Properties["b"] = OA([](auto& m) {
           m.Type = "array";
           m.Items = OA([](auto& i) { i.Type = "number"; });
         });
         s.Properties["a"] = nullptr;
         // Required is copied as it is, without looking at Properties, so "a" stays in the list
         // although its null property was skipped.
         s.Required = {"b", "a"};
         s.AdditionalProperties = OA([](auto& m) { m.Type = "string"; });
         s.Extensions["x-k"] = Any(true);
       }),
       R"({"oneOf":[{"type":"string"}],"not":{"type":"null"},)"
       R"("properties":{"b":{"items":{"type":"number"},"type":"array"}},)"
       R"("additionalProperties":{"type":"string"},"required":["b","a"],"type":"object","x-k":true})"},
      {"boolean additionalProperties", OA([](auto& s) {
         s.Type = "object";
         // Only consulted when no AdditionalProperties schema is present; it becomes a boolean
         // schema, written as a bare false.
         s.AdditionalPropertiesAllowed = false;
       }),
       R"({"additionalProperties":false,"type":"object"})"},
  };
  for (const auto& c : cases) {
    auto js = NewParamsOneOfByOpenAPIV3(c.in)->ToJSONSchema();
    ASSERT_TRUE(js.ok()) << c.name << ": " << js.error().message();
    EXPECT_EQ(JSON(*js), c.want) << c.name;
  }

  // The infinite bound sits one level down, in Items, so the error has to travel up through the
  // recursion before the outer call adds its prefix once.
  auto inf =
      OA([](auto& s) { s.Items = OA([](auto& i) { i.Maximum = std::numeric_limits<double>::infinity(); }); });
  auto failed = NewParamsOneOfByOpenAPIV3(inf)->ToJSONSchema();
  ASSERT_FALSE(failed.ok());
  // Searching backwards from position 0 can only match at the start, so this is a prefix test that
  // leaves the formatted value at the end of the message open.
  EXPECT_EQ(failed.error().message().rfind(
                "convert OpenAPIV3 to JSONSchema failed: maximum is not a finite number", 0),
            0u)
      << failed.error().message();
}

TEST(ToolInfoTest, JSONSchemaNumbersMustParse) {
  // The rows cover the ways a number is rejected: "abc" has no digits, "1e999" is read to its end
  // but doesn't fit a double, and "1.5x" leaves an unread character.
  const struct {
    void (*set)(jsonschema::Schema&);
    const char* want;
  } cases[] = {
      {[](jsonschema::Schema& s) { s.ExclusiveMaximum = "abc"; },
       "convert JSONSchema to OpenAPIV3 failed: `ExclusiveMaximum` in JSONSchema must be a number: "
       "parsing \"abc\": invalid syntax"},
      {[](jsonschema::Schema& s) { s.ExclusiveMinimum = "1e999"; },
       "convert JSONSchema to OpenAPIV3 failed: `ExclusiveMinimum` in JSONSchema must be a number: "
       "parsing \"1e999\": value out of range"},
      {[](jsonschema::Schema& s) { s.MultipleOf = "1.5x"; },
       "convert JSONSchema to OpenAPIV3 failed: `MultipleOf` in JSONSchema must be a number: "
       "parsing \"1.5x\": invalid syntax"},
  };
  for (const auto& c : cases) {
    auto js = std::make_shared<jsonschema::Schema>();
    c.set(*js);
    // Deep inside the tree the failure is the same, and there is no result.
    auto outer = std::make_shared<jsonschema::Schema>();
    // The prefix is added only by the outermost call and no property path is recorded, so a
    // failure at depth 0 and one under "p" give identical messages.
    outer->Properties.emplace().Set("p", js);
    for (const auto& s : {js, outer}) {
      auto oa = NewParamsOneOfByJSONSchema(s)->ToOpenAPIV3();
      ASSERT_FALSE(oa.ok());
      EXPECT_EQ(oa.error().message(), c.want);
      EXPECT_TRUE(oa.error().cause());
    }
  }
}

// Covers the choices needed where OpenAPI 3.0 is narrower: type lists, number-valued exclusive
// bounds, several examples, boolean schemas and dropped keywords.
TEST(ToolInfoTest, JSONSchemaToOpenAPI) {
  auto js = std::make_shared<jsonschema::Schema>();
  ASSERT_TRUE(jsonschema::Unmarshal(R"({
    "type": "object",
    "properties": {
      "n": {"type": ["integer", "null"], "minimum": 0, "exclusiveMaximum": "10.5", "multipleOf": 2,
            "examples": ["first", "second"], "x-unit": "kg"},
      "any": true,
      "none": false,
      "both": {"minimum": 1, "exclusiveMinimum": 3, "$ref": "#/dropped", "const": 1},
      "list": {"type": "array", "items": {"type": "string"}, "minItems": 1, "prefixItems": [true]}
    },
    "required": ["n"],
    "additionalProperties": false
  })",
                                    js.get())
                  .ok());
  auto oa = NewParamsOneOfByJSONSchema(js)->ToOpenAPIV3();
  ASSERT_TRUE(oa.ok()) << oa.error().message();
  // In "n", ["integer","null"] becomes type integer plus nullable, and the quoted "10.5" is parsed
  // into maximum with its flag. In "both", minimum is first set to 1, then overwritten by the
  // exclusive 3. As a property, false turns into {"not":{}}, but as additionalProperties it stays
  // a boolean.
  EXPECT_EQ(JSON(*oa),
            R"({"type":"object","properties":{)"
            R"("any":{},)"
            R"("both":{"minimum":3,"exclusiveMinimum":true},)"
            R"("list":{"type":"array","items":{"type":"string"},"minItems":1},)"
            R"("n":{"type":"integer","example":"first","nullable":true,"multipleOf":2,"minimum":0,)"
            R"("maximum":10.5,"exclusiveMaximum":true,"x-unit":"kg"},)"
            R"("none":{"not":{}}},)"
            R"("required":["n"],"additionalProperties":false})");
}

// The argument record of the console application's booking tool.
jsonschema::SchemaPtr BookingSchema() {
  auto s = std::make_shared<jsonschema::Schema>();
  s->Type = "object";
  auto& props = s->Properties.emplace();
  // The names are in alphabetical order, which the round trip relies on: OpenAPI properties are
  // held by name, so another order would not come back the same.
  for (const char* name : {"location", "passenger_name", "passenger_phone_number"}) {
    auto p = std::make_shared<jsonschema::Schema>();
    p->Type = "string";
    props.Set(name, p);
    s->Required.push_back(name);
  }
  s->AdditionalProperties = jsonschema::FalseSchema();
  return s;
}

TEST(ToolInfoTest, BookingToolRoundTrip) {
  ToolInfo info{"BookTicket", "books a ticket", {}, NewParamsOneOfByJSONSchema(BookingSchema())};
  auto js = info.ToJSONSchema();
  ASSERT_TRUE(js.ok());
  const std::string want =
      R"({"properties":{"location":{"type":"string"},"passenger_name":{"type":"string"},)"
      R"("passenger_phone_number":{"type":"string"}},"additionalProperties":false,)"
      R"("required":["location","passenger_name","passenger_phone_number"],"type":"object"})";
  EXPECT_EQ(JSON(*js), want);

  // Through OpenAPI and back: properties come back in name order, which here
  // is the same order.
  auto oa = info.ToOpenAPIV3();
  ASSERT_TRUE(oa.ok());
  // The boolean schema must arrive as the flag, not as a schema with an empty "not", or the way
  // back would not yield a plain false.
  EXPECT_EQ((*oa)->AdditionalPropertiesAllowed, std::optional<bool>(false));
  auto again = NewParamsOneOfByOpenAPIV3(*oa)->ToJSONSchema();
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(JSON(*again), want);
  // The double dereference goes through the result and the shared pointer, so the schemas are
  // compared by content.
  EXPECT_TRUE(DeepEqual(Any(**again), Any(**js)));

  // ParamsOneOf compare by form and content.
  ToolInfo copy = info;
  // The two tools now hold different ParamsOneOf objects and different schema objects, so equality
  // below can only come from deep comparison.
  copy.ParamsOneOf = NewParamsOneOfByJSONSchema(*again);
  EXPECT_TRUE(*copy.ParamsOneOf == *info.ParamsOneOf);
  EXPECT_TRUE(DeepEqual(Any(copy), Any(info)));
  // Both describe the same arguments, but one is held as OpenAPI and the other as JSON Schema, and
  // a difference in form alone makes them unequal.
  EXPECT_FALSE(*NewParamsOneOfByOpenAPIV3(*oa) == *info.ParamsOneOf);
}

TEST(ToolInfoTest, NamedTextTypes) {
  EXPECT_EQ(ToolChoiceForbidden.value, "forbidden");
  EXPECT_EQ(ToolChoiceAllowed.value, "allowed");
  EXPECT_EQ(ToolChoiceForced.value, "forced");
  // The named scalars wrap strings yet have runtime types of their own, distinct from std::string
  // and from each other.
  EXPECT_NE(TypeOf<ToolChoice>(), TypeOf<std::string>());
  EXPECT_NE(TypeOf<DataType>(), TypeOf<ToolChoice>());
  EXPECT_EQ(TypeOf<ToolChoice>()->String(), "schema.ToolChoice");
  // Building a vector of strings from the constants also checks that a DataType converts
  // implicitly to std::string.
  EXPECT_EQ(std::vector<std::string>({Object, Array, String, Number, Integer, Boolean, Null}),
            (std::vector<std::string>{"object", "array", "string", "number", "integer", "boolean", "null"}));
}

}  // namespace
}  // namespace ravo::schema
