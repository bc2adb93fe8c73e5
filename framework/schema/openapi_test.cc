/*
 * Pins the JSON form of openapi::Schema in both directions. The first test fills a record in
 * scrambled order and compares the exact text, then covers the two forms of additionalProperties
 * and a value that cannot be encoded. The second reads a document, inspects the members it filled,
 * sends the record through text again and ends with two refused inputs.
 */
#include "ravo/framework/schema/openapi.h"

#include <gtest/gtest.h>

#include <limits>

#include "ravo/platform/json.h"

namespace ravo::openapi {
namespace {

SchemaPtr Typed(std::string type) {
  auto s = std::make_shared<Schema>();
  s->Type = std::move(type);
  return s;
}

TEST(OpenAPISchemaTest, WritesKeywordsInFieldOrder) {
  EXPECT_EQ(*Marshal(Schema{}), "{}");

  Schema s;
  // Extensions come after the keywords in the output, although this one is set first.
  s.Extensions["x-order"] = 1.0;
  s.Extensions["type"] = std::string("ignored: the field wins");
  s.AdditionalPropertiesAllowed = false;
  s.MaxProperties = 4;
  // Required is a list and keeps its order, b before a. Properties is written by sorted key, so a
  // precedes b there even though b is inserted first.
  s.Required = {"b", "a"};
  s.Properties["b"] = Typed("integer");
  s.Properties["a"] = Typed("string");
  s.Items = Typed("string");
  s.MinItems = 0;  // zero counts are not written
  // Unlike MinItems, MaxLength tells zero from absent, so the expected text contains
  // "maxLength":0.
  s.MaxLength = 0;
  s.ExclusiveMinimum = true;
  s.Minimum = 0.5;
  s.MultipleOf = 1e-7;
  // A null entry is written as null instead of being dropped, which keeps the positions in the
  // list.
  s.AnyOf = {Typed("x"), nullptr};
  s.Nullable = true;
  s.Example = Any(3.0);
  s.Enum = {Any(1.0), Any(std::string("two"))};
  s.Description = "d";
  s.Type = "object";
  EXPECT_EQ(*Marshal(s),
            R"({"type":"object","description":"d","enum":[1,"two"],"example":3,"nullable":true,)"
            R"("anyOf":[{"type":"x"},null],"multipleOf":1e-7,"minimum":0.5,"exclusiveMinimum":true,)"
            R"("maxLength":0,"items":{"type":"string"},"properties":{"a":{"type":"string"},)"
            R"("b":{"type":"integer"}},"required":["b","a"],"maxProperties":4,)"
            R"("additionalProperties":false,"x-order":1})");

  // A schema for additionalProperties wins over the boolean form.
  s = Schema{};
  s.AdditionalPropertiesAllowed = false;
  s.AdditionalProperties = Typed("string");
  EXPECT_EQ(*Marshal(s), R"({"additionalProperties":{"type":"string"}})");

  s = Schema{};
  // JSON has no literal for infinity, so encoding must report an error.
  s.Maximum = std::numeric_limits<double>::infinity();
  EXPECT_FALSE(Marshal(s).ok());
}

TEST(OpenAPISchemaTest, ReadsDocumentsAndRoundTrips) {
  const char* doc = R"({
    "type": "object", "x-go-name": "Order", "discriminator": {"propertyName": "k"},
    "properties": {
      "qty":  {"type": "integer", "minimum": 1, "maximum": 10, "exclusiveMaximum": true, "default": 1},
      "tags": {"type": "array", "items": {"type": "string", "minLength": 1}, "maxItems": 5, "uniqueItems": true},
      "meta": {"type": "object", "additionalProperties": {"type": "string"}},
      "open": {"type": "object", "additionalProperties": true}
    },
    "required": ["qty"],
    "additionalProperties": false
  })";
  Schema s;
  Error err = Unmarshal(doc, &s);
  ASSERT_TRUE(err.ok()) << err.message();
  EXPECT_EQ(s.Extensions.size(), 1u);  // "discriminator" is not kept
  EXPECT_EQ(s.Extensions.at("x-go-name").Get<std::string>(), "Order");
  // An explicit false has to stay distinct from an absent keyword, hence the comparison with a
  // filled optional.
  EXPECT_EQ(s.AdditionalPropertiesAllowed, std::optional<bool>(false));
  const Schema& qty = *s.Properties.at("qty");
  EXPECT_EQ(qty.Minimum, std::optional<double>(1));
  EXPECT_TRUE(qty.ExclusiveMaximum);
  EXPECT_EQ(s.Properties.at("tags")->Items->MinLength, 1u);
  ASSERT_NE(s.Properties.at("meta")->AdditionalProperties, nullptr);
  EXPECT_EQ(s.Properties.at("meta")->AdditionalProperties->Type, "string");
  EXPECT_EQ(s.Properties.at("open")->AdditionalPropertiesAllowed, std::optional<bool>(true));

  // The round trip uses the general MarshalJSON and UnmarshalJSON, while the rest of the test
  // calls the schema's own Marshal and Unmarshal.
  auto text = MarshalJSON(s);
  ASSERT_TRUE(text.ok()) << text.error().message();
  Schema back;
  ASSERT_TRUE(UnmarshalJSON(*text, &back).ok());
  EXPECT_TRUE(DeepEqual(Any(back), Any(s))) << *text;

  // The value of items must be a single schema, so the list form is an error.
  EXPECT_EQ(Unmarshal(R"({"items":[1]})", &s).message(),
            "json: cannot unmarshal array into value of type openapi.Schema");
  EXPECT_EQ(Unmarshal(R"({"minLength":-1})", &s).message(),
            "json: cannot unmarshal number -1 into value of type uint64");
}

}  // namespace
}  // namespace ravo::openapi
