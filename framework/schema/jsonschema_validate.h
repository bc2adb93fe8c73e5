// Checking a JSON value against a JSON Schema document (jsonschema.h).
//
//   Error err = jsonschema::ValidateJSON(*schema, R"({"location":"Beijing"})");
//   // err.message(): "missing required property \"passenger_name\""
//
// Meant for a check before a call whose callee has described what it takes
// (a tool's parameters): it refuses what surely does not fit and leaves the
// last word to the callee. The keywords checked:
//
//   boolean schemas, type (one name or a list; "integer" takes any number
//   without a fraction), enum, const, properties, required,
//   additionalProperties, dependentRequired, minProperties, maxProperties,
//   items, prefixItems, minItems, maxItems, uniqueItems, minLength and
//   maxLength (in code points), minimum, maximum, exclusiveMinimum,
//   exclusiveMaximum, allOf, anyOf, oneOf, not.
//
// Every other keyword ($ref, pattern, format, multipleOf, if/then/else, ...)
// is not checked, so a value it would refuse may pass. A schema with
// patternProperties leaves additionalProperties unchecked, since which
// properties are additional depends on the patterns.
//
// The error describes the first failure found, in lower case, followed by
// " at <pointer>" (the JSON Pointer of the failing value) when that value is
// not the document itself:
//
//   missing required property "location"
//   property "seat" is not allowed
//   expected string, got number at /location
//
// Schemas are followed at most `kMaxDepth` levels deep (a schema built in
// memory may refer to itself); deeper ones fail with "schema nests too
// deeply".
//
// Thread-safety: pure functions.
#pragma once

#include <string_view>

#include "ravo/framework/schema/jsonschema.h"
#include "ravo/platform/any.h"
#include "ravo/platform/error.h"

namespace ravo::jsonschema {

// Checks `value`, a value as ParseJSON (platform/json.h) gives it: objects as
// std::map<std::string, Any>, arrays as std::vector<Any>, numbers as double,
// strings, booleans, and null as an absent Any.
Error Validate(const Schema& schema, const Any& value);

// Reads `text` with ParseJSON and checks it; a text that is not JSON fails
// with the reader's error.
Error ValidateJSON(const Schema& schema, std::string_view text);

}  // namespace ravo::jsonschema
