// OpenAPI 3.0 schema objects: the part of the OpenAPI data model that
// describes a value (types, bounds, properties, composition).
//
// `Schema` is a plain record with one field per OpenAPI keyword; nested
// schemas are held by `SchemaPtr` (absent = nullptr). Empty fields (empty
// text or list, false, 0 for the minimum counts, absent optionals and `Any`)
// mean that the keyword is not there. In OpenAPI 3.0 the exclusive bounds
// are flags beside `Minimum` and `Maximum`, and "additionalProperties" is
// either a schema (`AdditionalProperties`) or a boolean
// (`AdditionalPropertiesAllowed`, used when no schema is set). "properties"
// has no defined order and is kept sorted by name. `Extensions` holds the
// extensions ("x-..." keys).
//
// JSON form: an object with the OpenAPI 3.0 keyword names, written in the
// order of the fields below, each only when set, then the extensions (an
// extension named like a keyword is left out). A schema with nothing set is
// `{}`. Reading fills a fresh schema; keys starting with "x-" go to
// `Extensions`, other unknown keys are ignored. Numbers are written in their
// shortest form; a non-finite number cannot be written. Schemas nest at most
// `kMaxDepth` levels; deeper documents, and reference cycles when writing,
// fail with an error saying so.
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
#include "ravo/platform/types.h"

namespace ravo::openapi {

struct Schema;
using SchemaPtr = std::shared_ptr<Schema>;

// The deepest nesting of schemas that reading and writing accept.
inline constexpr int kMaxDepth = 100;

struct Schema {
  std::string Type;  // "object", "array", "string", "number", "integer", "boolean"
  std::string Title;
  std::string Format;
  std::string Description;
  std::vector<Any> Enum;
  Any Default;
  Any Example;
  bool Nullable = false;
  bool ReadOnly = false;
  bool WriteOnly = false;
  bool Deprecated = false;

  std::vector<SchemaPtr> OneOf;
  std::vector<SchemaPtr> AnyOf;
  std::vector<SchemaPtr> AllOf;
  SchemaPtr Not;

  std::optional<double> MultipleOf;
  std::optional<double> Minimum;
  bool ExclusiveMinimum = false;  // Minimum itself is excluded
  std::optional<double> Maximum;
  bool ExclusiveMaximum = false;  // Maximum itself is excluded

  uint64_t MinLength = 0;
  std::optional<uint64_t> MaxLength;
  std::string Pattern;

  SchemaPtr Items;
  uint64_t MinItems = 0;
  std::optional<uint64_t> MaxItems;
  bool UniqueItems = false;

  std::map<std::string, SchemaPtr> Properties;
  std::vector<std::string> Required;
  uint64_t MinProperties = 0;
  std::optional<uint64_t> MaxProperties;
  SchemaPtr AdditionalProperties;
  std::optional<bool> AdditionalPropertiesAllowed;

  std::map<std::string, Any> Extensions;
};

// The schema's JSON text.
Result<std::string> Marshal(const Schema& s);
// Reads an OpenAPI 3.0 schema object into `out`, replacing what it held.
Error Unmarshal(std::string_view text, Schema* out);

RAVO_DESCRIBE(Schema, RAVO_FIELD(Type), RAVO_FIELD(Title), RAVO_FIELD(Format), RAVO_FIELD(Description),
              RAVO_FIELD(Enum), RAVO_FIELD(Default), RAVO_FIELD(Example), RAVO_FIELD(Nullable),
              RAVO_FIELD(ReadOnly), RAVO_FIELD(WriteOnly), RAVO_FIELD(Deprecated), RAVO_FIELD(OneOf),
              RAVO_FIELD(AnyOf), RAVO_FIELD(AllOf), RAVO_FIELD(Not), RAVO_FIELD(MultipleOf),
              RAVO_FIELD(Minimum), RAVO_FIELD(ExclusiveMinimum), RAVO_FIELD(Maximum),
              RAVO_FIELD(ExclusiveMaximum), RAVO_FIELD(MinLength), RAVO_FIELD(MaxLength), RAVO_FIELD(Pattern),
              RAVO_FIELD(Items), RAVO_FIELD(MinItems), RAVO_FIELD(MaxItems), RAVO_FIELD(UniqueItems),
              RAVO_FIELD(Properties), RAVO_FIELD(Required), RAVO_FIELD(MinProperties),
              RAVO_FIELD(MaxProperties), RAVO_FIELD(AdditionalProperties),
              RAVO_FIELD(AdditionalPropertiesAllowed), RAVO_FIELD(Extensions))

}  // namespace ravo::openapi

namespace ravo {
template <>
struct JSONSelf<openapi::Schema> {
  static Error Marshal(const openapi::Schema& s, std::string* out);
  static Error Unmarshal(std::string_view text, openapi::Schema* out);
};
}  // namespace ravo
