/*
 * Converts schemas to and from JSON with one table that pairs each keyword with its field, so both
 * directions agree on names. Writing walks the table in order; reading looks up each key it meets.
 * "additionalProperties" is handled by hand because its two possible forms live in two fields. The
 * public functions and the JSON hooks at the end all start the same codec at depth 0, and nested
 * schemas are counted from there.
 */
#include "ravo/framework/schema/openapi.h"

#include "ravo/framework/schema/schema_json_internal.h"
#include "ravo/platform/format.h"
#include "ravo/platform/json.h"
#include "ravo/platform/ordered_map.h"

namespace ravo::openapi {
namespace {

using schema_json_internal::Keyword;

// The keywords in writing order; "additionalProperties" and the extensions
// follow them.
constexpr Keyword<Schema> kKeywords[] = {
    {"type", &Schema::Type},
    {"title", &Schema::Title},
    {"format", &Schema::Format},
    {"description", &Schema::Description},
    {"enum", &Schema::Enum},
    {"default", &Schema::Default},
    {"example", &Schema::Example},
    {"nullable", &Schema::Nullable},
    {"readOnly", &Schema::ReadOnly},
    {"writeOnly", &Schema::WriteOnly},
    {"deprecated", &Schema::Deprecated},
    {"oneOf", &Schema::OneOf},
    {"anyOf", &Schema::AnyOf},
    {"allOf", &Schema::AllOf},
    {"not", &Schema::Not},
    {"multipleOf", &Schema::MultipleOf},
    {"minimum", &Schema::Minimum},
    {"exclusiveMinimum", &Schema::ExclusiveMinimum},
    {"maximum", &Schema::Maximum},
    {"exclusiveMaximum", &Schema::ExclusiveMaximum},
    {"minLength", &Schema::MinLength},
    {"maxLength", &Schema::MaxLength},
    {"pattern", &Schema::Pattern},
    {"items", &Schema::Items},
    {"minItems", &Schema::MinItems},
    {"maxItems", &Schema::MaxItems},
    {"uniqueItems", &Schema::UniqueItems},
    {"properties", &Schema::Properties},
    {"required", &Schema::Required},
    {"minProperties", &Schema::MinProperties},
    {"maxProperties", &Schema::MaxProperties},
};

// Kept out of the table, so both the writer and the reader must test for it separately.
constexpr std::string_view kAdditionalProperties = "additionalProperties";

// Passed as a template argument to the shared keyword helpers.
struct Codec {
  using Schema = openapi::Schema;

  // Appends to `out` and does not clear it. After an error the text written so far is still there,
  // so the caller must discard it.
  static Error Write(const Schema& s, std::string& out, int depth) {
    // The outermost schema has depth 0, so depth 100 still passes and 101 fails. This also ends
    // the recursion when a schema refers back to itself.
    if (depth > kMaxDepth) return Errorf("json: unsupported value: exceeded max depth of %d", kMaxDepth);
    out += '{';
    bool first = true;
    // `first` is shared by the three stages below, so a comma goes between members whichever stage
    // wrote the previous one.
    for (const auto& kw : kKeywords) {
      if (Error err = schema_json_internal::WriteKeyword<Codec>(kw, s, out, &first, depth)) return err;
    }
    // A schema takes precedence over the boolean when both are set. The boolean is tested for
    // presence, not for its value, so a set false is written as "additionalProperties":false.
    if (s.AdditionalProperties) {
      schema_json_internal::AppendKey(out, kAdditionalProperties, &first);
      if (Error err = Write(*s.AdditionalProperties, out, depth + 1)) return err;
    } else if (s.AdditionalPropertiesAllowed) {
      schema_json_internal::AppendKey(out, kAdditionalProperties, &first);
      out += *s.AdditionalPropertiesAllowed ? "true" : "false";
    }
    for (const auto& [key, value] : s.Extensions) {
      // Skips extensions whose name is already taken by a keyword, which could otherwise put the
      // same key into the object twice. The rest come out sorted, as the map iterates by key.
      if (key == kAdditionalProperties || schema_json_internal::FindKeyword(kKeywords, key)) continue;
      if (!first) out += ',';
      first = false;
      if (Error e = schema_json_internal::AppendJSON(out, key)) return e;
      out += ':';
      if (Error e = schema_json_internal::AppendJSON(out, value)) return e;
    }
    out += '}';
    return nullptr;
  }

  static Error Read(std::string_view text, Schema* s, int depth) {
    if (depth > kMaxDepth) return Errorf("json: cannot unmarshal: exceeded max depth of %d", kMaxDepth);
    // JSON null returns before the reset below, so the target keeps what it held.
    if (JSONKindOf(text) == "null") return nullptr;
    *s = Schema{};
    return ForEachJSONMember(text, TypeOf<Schema>()->String(),
                             [s, depth](const std::string& key, std::string_view value) -> Error {
                               if (const auto* kw = schema_json_internal::FindKeyword(kKeywords, key)) {
                                 return schema_json_internal::ReadKeyword<Codec>(*kw, value, *s, depth);
                               }
                               if (key == kAdditionalProperties) {
                                 // Clears both forms first, so that if the key is repeated the
                                 // later one replaces the earlier: after true and then
                                 // {"type":"string"}, just the schema remains.
                                 s->AdditionalProperties.reset();
                                 s->AdditionalPropertiesAllowed.reset();
                                 if (JSONKindOf(value) == "bool")
                                   return UnmarshalJSON(value, &s->AdditionalPropertiesAllowed);
                                 return schema_json_internal::ReadSchemaPtr<Codec>(
                                     value, &s->AdditionalProperties, depth + 1);
                               }
                               // Searching backwards from position 0 can match only at the start,
                               // so this is a prefix test: "x-order" is kept, "max-x-1" is not.
                               if (key.rfind("x-", 0) == 0) return UnmarshalJSON(value, &s->Extensions[key]);
                               return nullptr;
                             });
  }
};

}  // namespace

Result<std::string> Marshal(const Schema& s) {
  // Writes into a local string, so a failure returns the error alone and the partial text is
  // dropped.
  std::string out;
  if (Error err = Codec::Write(s, out, 0)) return err;
  return out;
}

Error Unmarshal(std::string_view text, Schema* out) { return Codec::Read(text, out, 0); }

}  // namespace ravo::openapi

namespace ravo {

// Lets the general JSON functions handle a schema found inside other values. It appends straight
// to the caller's text, and depth starts at 0 again here, whatever surrounds the schema.
Error JSONSelf<openapi::Schema>::Marshal(const openapi::Schema& s, std::string* out) {
  return openapi::Codec::Write(s, *out, 0);
}

Error JSONSelf<openapi::Schema>::Unmarshal(std::string_view text, openapi::Schema* out) {
  return openapi::Codec::Read(text, out, 0);
}

}  // namespace ravo
