// Parameter schemas inferred from argument records.
//
// A function tool describes its arguments with a schema derived from the
// argument record's type through the run-time type layer (platform/types.h):
// the fields in declaration order, their json names and their tags.
//
// `InferJSONSchema(t, modifier)` builds a JSON Schema document in which every
// nested type is written inline (no "$schema", "$id", "$ref" or "$defs"):
//
//   type                               schema
//   shared_ptr<E>, optional<E>         the schema of E
//   bool                               {"type":"boolean"}
//   every integer kind                 {"type":"integer"}
//   float, double                      {"type":"number"}
//   std::string, named scalars         by the kind of their value
//   std::chrono::system_clock::        {"type":"string","format":"date-time"}
//     time_point
//   byte lists (elements of kind       {"type":"string","contentEncoding":"base64"}
//     uint8, as the JSON codec writes them)
//   other lists                        {"type":"array","items":<element>}
//   std::array<E, N>                   the same, plus "minItems" and "maxItems" N
//   maps with signed integer keys      {"type":"object","patternProperties":
//                                        {"^[0-9]+$":<value>},"additionalProperties":false}
//   other maps                         {"type":"object","additionalProperties":<value>},
//                                      without "additionalProperties" when the
//                                      values are interfaces (Any, Error, ...)
//   Any and other interfaces           the empty schema (written as `true`)
//   described records                  {"properties":{...},"additionalProperties":false,
//                                        "required":[...],"type":"object"}
//
// C++ has no standard URL or IP address types, so none is recognised; a
// record standing for one is described by its fields like any other. Nor is
// there a raw JSON value type in the type layer. Every other type (complex
// numbers, functions and other opaque types) fails with "unsupported type "
// followed by the type's canonical text. A record that contains itself,
// directly or through fields, lists or references, cannot be written without
// references and fails with "recursive type %s cannot be described without
// references".
//
// Record fields, in declaration order:
//   - hidden fields, fields whose json name is "-" and fields whose jsonschema
//     tag starts with the part "-" are left out;
//   - the property name is the json name (the tag text before its first
//     comma), else the declared name;
//   - an embedded record without json name, and a field whose json options
//     include "inline" (a record or a reference to one), add their own fields
//     to the enclosing schema instead of a property;
//   - a field is required unless its json options include "omitempty"; the
//     jsonschema part "required" makes it required in any case;
//   - the property is the schema of the field's type, then
//       jsonschema_description:"..."  sets "description";
//       jsonschema:"k=v,k=v,..."      applies keywords (below): the ones for
//                                     any type first, then those for the
//                                     property's "type";
//       jsonschema_extras:"k=v,..."   adds extra keywords: a new key stores
//                                     true for "true", an integer for
//                                     "minimum", else the text; a repeated
//                                     key turns a text into a list of texts
//                                     and appends to a list;
//     and the jsonschema part "nullable" wraps it as
//     {"oneOf":[<property>,{"type":"null"}]}.
//
// jsonschema keywords (parts are split at commas; a comma preceded by a
// backslash belongs to the value, so `enum=a\,b` is the one value "a,b". The
// tag reader of the type layer takes a backslash as an escape itself, so in
// the tag text this is written `enum=a\\,b`):
//   any type:  type, title, anchor, description; oneof_type and anyof_type
//              (";"-separated type names, one "oneOf"/"anyOf" member each;
//              "type" is cleared); oneof_ref and anyof_ref (";"-separated
//              references, added to the items of an array); oneof_required
//              and anyof_required (adds the property's name to the "required"
//              list of the member with that title of the enclosing record's
//              "oneOf"/"anyOf", creating the member);
//   string:    minLength, maxLength, pattern, format, readOnly, writeOnly,
//              default, example (repeatable), enum (repeatable);
//   number, integer: minimum, maximum, exclusiveMinimum, exclusiveMaximum,
//              multipleOf, default, example, enum (values that are not JSON
//              numbers are ignored);
//   boolean:   default ("true" or "false");
//   array:     minItems, maxItems, uniqueItems (any value sets it), default
//              (repeatable, collected into a list); format and pattern set the
//              items'; other keys apply to the items by the items' type.
// Unknown keys and malformed counts are ignored.
//
// The schema modifier, when given, is called
//   - after the schema of a type is built, with the name under which the type
//     is used (the property name; "" for the record itself; the enclosing
//     property's name for list elements and map values), the type (references
//     already followed), the tag of that use ("" for the record itself) and
//     the schema, before the field's tag keywords are applied;
//   - once more per property, after the property was added, with the property
//     name, the record type that declares the field, the field's tag and the
//     schema of the record being built.
//
// `InferOpenAPISchema(t, customizer)` is a simpler generator for OpenAPI 3.0:
// the same kinds map to the same types (integers and floats with their usual
// formats, byte lists as "string" with format "byte", fixed arrays with
// minItems and maxItems, maps with "additionalProperties", interface values
// as `{}`), records become objects whose properties follow the json names and
// the field rules above, with "required" as above. Of the jsonschema tags only
// the parts "-" and "required" are read: the customizer does what the others
// do on the other path. It is called for every schema built, with the same name,
// type and tag as the modifier's first call; its first error ends the
// generation and is returned. Unsupported and recursive types fail as above.
//
// Thread-safety: pure functions; the callbacks are called on the calling
// thread.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "ravo/framework/schema/jsonschema.h"
#include "ravo/framework/schema/openapi.h"
#include "ravo/platform/error.h"
#include "ravo/platform/types.h"

namespace ravo::tool::utils {

// Adjusts a JSON Schema being built: (name, type, tag text, schema).
using SchemaModifierFn = std::function<void(const std::string& name, const Type* type, const std::string& tag,
                                            jsonschema::Schema* schema)>;

// Adjusts an OpenAPI schema being built: (name, type, tag text, schema); an
// error stops the generation.
using SchemaCustomizerFn = std::function<Error(const std::string& name, const Type* type,
                                               const std::string& tag, openapi::Schema* schema)>;

Result<jsonschema::SchemaPtr> InferJSONSchema(const Type* type, const SchemaModifierFn& modifier = nullptr);

Result<openapi::SchemaPtr> InferOpenAPISchema(const Type* type,
                                              const SchemaCustomizerFn& customizer = nullptr);

// The value of `key` in a tag text such as `json:"id,omitempty" jsonschema:"required"`
// (what the callbacks above receive), or nullopt when absent.
std::optional<std::string> LookupTag(const std::string& tag, std::string_view key);

}  // namespace ravo::tool::utils
