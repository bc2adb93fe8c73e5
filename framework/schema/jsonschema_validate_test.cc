/*
 * Runs the schema checker over a table of schema and value pairs given as JSON text, then over two
 * schemas built in memory. The table goes through Unmarshal and ValidateJSON and compares whole
 * error messages, so a change in wording or in the order of checks shows up as a failure. The
 * in-memory cases call Validate directly, because parsed text yields neither integer-typed values
 * nor a schema that refers to itself.
 */
#include "ravo/framework/schema/jsonschema_validate.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace ravo::jsonschema {
namespace {

// A booking tool's parameters, as they are inferred from its argument record.
constexpr const char* kBooking =
    R"({"type":"object","properties":{"location":{"type":"string"},"passenger_name":{"type":"string"},)"
    R"("passenger_phone_number":{"type":"string"}},"additionalProperties":false,)"
    R"("required":["location","passenger_name","passenger_phone_number"]})";

// One row of the table: name only labels a failure, while schema and value are parsed anew when
// the row runs.
struct Case {
  const char* name;
  const char* schema;
  const char* value;
  const char* want;  // "" when the value fits
};

TEST(ValidateJSON, RefusesWhatDoesNotFitWithTheFirstFailureAndWhereItIs) {
  // Some expected texts depend on details. The key "a~/b" appears in the pointer as "a~0~1b",
  // since ~ is written ~0 and / is written ~1. Item positions count from 0, so in
  // [1,{"a":2},{"a":2.0}] the equal pair is 1 and 2. A number without a fraction is reported as
  // "integer", and 2.5 as "number".
  const Case cases[] = {
      {"booking fits", kBooking, R"({"location":"Moscow","passenger_name":"T","passenger_phone_number":"1"})",
       ""},
      {"empty object", kBooking, "{}", R"(missing required property "location")"},
      {"unknown field", kBooking,
       R"({"location":"M","passenger_name":"T","passenger_phone_number":"1","seat":"12A"})",
       R"(property "seat" is not allowed)"},
      {"wrong field type", kBooking, R"({"location":1,"passenger_name":"T","passenger_phone_number":"1"})",
       "expected string, got integer at /location"},
      {"not an object", kBooking, R"(["Moscow"])", "expected object, got array"},
      {"null", kBooking, "null", "expected object, got null"},
      {"integer takes 2.0, not 2.5", R"({"type":"integer"})", "2.0", ""},
      {"integer refuses a fraction", R"({"type":"integer"})", "2.5", "expected integer, got number"},
      {"type list", R"({"type":["string","null"]})", "true", "expected string or null, got boolean"},
      {"enum", R"({"enum":["a",1]})", "1.0", ""},
      {"not in enum", R"({"enum":["a",1]})", R"("b")", "value is not one of the allowed values"},
      {"const object ignores key order", R"({"const":{"a":1,"b":[true]}})", R"({"b":[true],"a":1})", ""},
      {"const", R"({"const":"x"})", R"("y")", "value is not the allowed constant"},
      {"additional properties by schema", R"({"additionalProperties":{"type":"number"}})", R"({"a~/b":"x"})",
       "expected number, got string at /a~0~1b"},
      {"pattern properties leave additional ones unchecked",
       R"({"patternProperties":{"^x":{}},"additionalProperties":false})", R"({"y":1})", ""},
      {"dependent required", R"({"dependentRequired":{"a":["b"]}})", R"({"a":1})",
       R"(property "a" requires property "b")"},
      {"property count", R"({"maxProperties":1})", R"({"a":1,"b":2})", "more than 1 properties"},
      {"nested item", R"({"items":{"properties":{"n":{"minimum":0}}}})", R"([{"n":1},{"n":-1}])",
       "number below the minimum 0 at /1/n"},
      {"prefix items before items", R"({"prefixItems":[{"type":"string"}],"items":{"type":"number"}})",
       R"(["a",1,"b"])", "expected number, got string at /2"},
      {"item count", R"({"minItems":2})", "[1]", "fewer than 2 items"},
      {"unique items", R"({"uniqueItems":true})", R"([1,{"a":2},{"a":2.0}])", "items 1 and 2 are equal"},
      {"length counts code points", R"({"maxLength":2})", R"("\u00e9\u00e9")", ""},
      {"too long", R"({"maxLength":2})", R"("abc")", "string longer than 2 characters"},
      {"exclusive maximum", R"({"exclusiveMaximum":10})", "10", "number not below 10"},
      {"all of", R"({"allOf":[{"type":"number"},{"maximum":3}]})", "4", "number above the maximum 3"},
      {"any of", R"({"anyOf":[{"type":"string"},{"type":"null"}]})", "1",
       "value matches none of the schemas of anyOf"},
      {"one of matching two", R"({"oneOf":[{"type":"number"},{"minimum":0}]})", "1",
       "value matches 2 of the schemas of oneOf, not one"},
      {"not", R"({"not":{"type":"string"}})", R"("s")", "value matches the schema of not"},
      {"false schema", "false", "1", "no value is allowed"},
      {"keywords not checked let the value pass", R"({"pattern":"^a$","format":"email","$ref":"#/x"})",
       R"("b")", ""},
      {"not JSON", kBooking,
       "{\"location\":", "json: syntax error at offset 12: unexpected end of JSON input"},
  };
  for (const Case& c : cases) {
    // A fresh schema for each row keeps keywords of the previous row from carrying over.
    Schema s;
    // A true Error means failure. ASSERT leaves the whole test here, so a schema that cannot be
    // read also stops the rows after it.
    ASSERT_FALSE(Unmarshal(c.schema, &s)) << c.name;
    Error err = ValidateJSON(s, c.value);
    // No error is turned into empty text, so one comparison covers both fitting and refused
    // values. EXPECT lets the remaining rows run after a mismatch.
    EXPECT_EQ(err ? err.message() : "", c.want) << c.name;
  }
}

TEST(Validate, ValuesOfOtherTypesAreComparedByTheirJSON) {
  Schema s;
  // The allowed 3 is held as an int, yet it must match both the double 3.0 and the int64_t 3
  // below; 4.0 equals neither entry and is refused.
  s.Enum = {Any(3), Any(std::string("x"))};
  EXPECT_FALSE(Validate(s, Any(3.0)));
  EXPECT_FALSE(Validate(s, Any(int64_t{3})));
  EXPECT_TRUE(Validate(s, Any(4.0)));
}

TEST(Validate, ASchemaThatContainsItselfEndsWithAnError) {
  auto s = std::make_shared<Schema>();
  // The schema now holds a shared reference to itself, so its count cannot reach zero until the
  // list is emptied.
  s->AllOf.push_back(s);
  Error err = Validate(*s, Any(1.0));
  // This comes before the ASSERT, which could return early and leave the cycle in place. The local
  // pointer keeps the schema alive while its own list is cleared.
  s->AllOf.clear();  // break the cycle so the schema is freed
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "schema nests too deeply");
}

}  // namespace
}  // namespace ravo::jsonschema
