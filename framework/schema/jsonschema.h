// JSON Schema documents (the keywords of draft 2020-12 that this system reads
// or writes).
//
// `Schema` is a plain record: one field per keyword, sub-schemas held by
// `SchemaPtr` (a shared reference; absent = nullptr). A field left empty (an
// empty text or list, false, an absent optional or `Any`) means that the
// keyword is not there. Beside the keywords:
//
//   - `Type` holds one type name and `TypeEnhanced` a list of them ("type":
//     "string" versus "type": ["string", "null"]); at most one may be set;
//   - `Extras` holds further keywords, written after the others;
//   - `Boolean`, when set, makes the schema the boolean schema `true` or
//     `false`, whatever the other fields say.
//
// "properties" is an insertion-ordered map, so that a schema built from a
// record lists its fields in declaration order; an engaged but empty map
// writes `"properties":{}`. The five numeric keywords (multipleOf, maximum,
// exclusiveMaximum, minimum, exclusiveMinimum) keep their decimal texts
// exactly as written, so that no value changes by going through binary
// floating point.
//
// JSON form (through `MarshalJSON` / `UnmarshalJSON` of platform/json.h, or
// `Marshal` / `Unmarshal` below, which return the errors unwrapped):
//
//   1. A boolean schema is written as `true` or `false`.
//   2. A schema with no field set is written as `true`.
//   3. Otherwise the keywords are written in the order of the fields below,
//      each only when set, followed by "type": the list `TypeEnhanced` when
//      it is set, else the text `Type` when it is not empty (an empty type
//      text is no valid schema, so the key is then left out). Setting both
//      fails with "'Type' and 'TypeEnhanced' cannot be set at the same time".
//   4. The `Extras` follow, in key order; an extra named like one of the
//      record's keywords (or "type") is left out, the field wins.
//
// A numeric keyword whose text is not a JSON number fails to write with
// "json: invalid number literal %q". A property whose schema is nullptr is
// written as null.
//
// Reading accepts any JSON Schema document: `true` and `false` give boolean
// schemas, an object gives a fresh schema with its keywords filled in
// (unknown keys go to `Extras`). Reading what was written gives the same
// schema back, except that a schema with no field set comes back as the
// boolean schema `true` it was written as. "type" takes a text (into `Type`) or a list of texts (into
// `TypeEnhanced`); anything else fails with "keyword 'type' must be of type
// 'string' or '[]string'". Numeric keywords take a JSON number or a text
// holding one.
//
// Schemas nest at most `kMaxDepth` levels; deeper documents, and reference
// cycles when writing, fail with an error saying so.
//
// Thread-safety: plain data; see the standard containers.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ravo/platform/any.h"
#include "ravo/platform/error.h"
#include "ravo/platform/ordered_map.h"
#include "ravo/platform/types.h"

namespace ravo::jsonschema {

struct Schema;
using SchemaPtr = std::shared_ptr<Schema>;
// The "properties" map.
using Properties = OrderedMap<std::string, SchemaPtr>;

// The deepest nesting of schemas that reading and writing accept.
inline constexpr int kMaxDepth = 100;

struct Schema {
  std::string Version;                           // $schema
  std::string ID;                                // $id
  std::string Anchor;                            // $anchor
  std::string Ref;                               // $ref
  std::string DynamicRef;                        // $dynamicRef
  std::map<std::string, SchemaPtr> Definitions;  // $defs
  std::string Comments;                          // $comment

  std::vector<SchemaPtr> AllOf;
  std::vector<SchemaPtr> AnyOf;
  std::vector<SchemaPtr> OneOf;
  SchemaPtr Not;
  SchemaPtr If;
  SchemaPtr Then;
  SchemaPtr Else;
  std::map<std::string, SchemaPtr> DependentSchemas;

  std::vector<SchemaPtr> PrefixItems;
  SchemaPtr Items;
  SchemaPtr Contains;
  std::optional<::ravo::jsonschema::Properties> Properties;
  std::map<std::string, SchemaPtr> PatternProperties;
  SchemaPtr AdditionalProperties;
  SchemaPtr PropertyNames;

  std::vector<Any> Enum;
  Any Const;
  std::string MultipleOf;        // decimal text
  std::string Maximum;           // decimal text
  std::string ExclusiveMaximum;  // decimal text
  std::string Minimum;           // decimal text
  std::string ExclusiveMinimum;  // decimal text
  std::optional<uint64_t> MaxLength;
  std::optional<uint64_t> MinLength;
  std::string Pattern;
  std::optional<uint64_t> MaxItems;
  std::optional<uint64_t> MinItems;
  bool UniqueItems = false;
  std::optional<uint64_t> MaxContains;
  std::optional<uint64_t> MinContains;
  std::optional<uint64_t> MaxProperties;
  std::optional<uint64_t> MinProperties;
  std::vector<std::string> Required;
  std::map<std::string, std::vector<std::string>> DependentRequired;

  std::string Format;
  std::string ContentEncoding;
  std::string ContentMediaType;
  SchemaPtr ContentSchema;

  std::string Title;
  std::string Description;
  Any Default;
  bool Deprecated = false;
  bool ReadOnly = false;
  bool WriteOnly = false;
  std::vector<Any> Examples;

  std::string Type;
  std::vector<std::string> TypeEnhanced;
  std::map<std::string, Any> Extras;
  std::optional<bool> Boolean;
};

// Fresh boolean schemas (`true` accepts everything, `false` nothing).
SchemaPtr TrueSchema();
SchemaPtr FalseSchema();

// The schema's JSON text (rules above).
Result<std::string> Marshal(const Schema& s);
// Reads a JSON Schema document into `out`, replacing what it held.
Error Unmarshal(std::string_view text, Schema* out);

RAVO_DESCRIBE(Schema, RAVO_FIELD(Version), RAVO_FIELD(ID), RAVO_FIELD(Anchor), RAVO_FIELD(Ref),
              RAVO_FIELD(DynamicRef), RAVO_FIELD(Definitions), RAVO_FIELD(Comments), RAVO_FIELD(AllOf),
              RAVO_FIELD(AnyOf), RAVO_FIELD(OneOf), RAVO_FIELD(Not), RAVO_FIELD(If), RAVO_FIELD(Then),
              RAVO_FIELD(Else), RAVO_FIELD(DependentSchemas), RAVO_FIELD(PrefixItems), RAVO_FIELD(Items),
              RAVO_FIELD(Contains), RAVO_FIELD(Properties), RAVO_FIELD(PatternProperties),
              RAVO_FIELD(AdditionalProperties), RAVO_FIELD(PropertyNames), RAVO_FIELD(Enum),
              RAVO_FIELD(Const), RAVO_FIELD(MultipleOf), RAVO_FIELD(Maximum), RAVO_FIELD(ExclusiveMaximum),
              RAVO_FIELD(Minimum), RAVO_FIELD(ExclusiveMinimum), RAVO_FIELD(MaxLength), RAVO_FIELD(MinLength),
              RAVO_FIELD(Pattern), RAVO_FIELD(MaxItems), RAVO_FIELD(MinItems), RAVO_FIELD(UniqueItems),
              RAVO_FIELD(MaxContains), RAVO_FIELD(MinContains), RAVO_FIELD(MaxProperties),
              RAVO_FIELD(MinProperties), RAVO_FIELD(Required), RAVO_FIELD(DependentRequired),
              RAVO_FIELD(Format), RAVO_FIELD(ContentEncoding), RAVO_FIELD(ContentMediaType),
              RAVO_FIELD(ContentSchema), RAVO_FIELD(Title), RAVO_FIELD(Description), RAVO_FIELD(Default),
              RAVO_FIELD(Deprecated), RAVO_FIELD(ReadOnly), RAVO_FIELD(WriteOnly), RAVO_FIELD(Examples),
              RAVO_FIELD(Type), RAVO_FIELD(TypeEnhanced), RAVO_FIELD(Extras), RAVO_FIELD(Boolean))

}  // namespace ravo::jsonschema

namespace ravo {
template <>
struct JSONSelf<jsonschema::Schema> {
  static Error Marshal(const jsonschema::Schema& s, std::string* out);
  static Error Unmarshal(std::string_view text, jsonschema::Schema* out);
};
}  // namespace ravo
