/*
 * Turns schemas into JSON text and back, driven by one table that ties each keyword to its field.
 * `Marshal`, `Unmarshal` and the `JSONSelf` hooks all end in `Codec`, whose `Write` walks the
 * table in order and whose `Read` looks up each incoming key in it. Sub-schemas come back to
 * `Codec` through the keyword helpers with a depth that both directions limit. "type" and the
 * extras stand outside the table, because one has two fields and the others have free names.
 */
#include "ravo/framework/schema/jsonschema.h"

#include "ravo/framework/schema/schema_json_internal.h"
#include "ravo/platform/format.h"
#include "ravo/platform/json.h"

namespace ravo::jsonschema {
namespace {

using schema_json_internal::Keyword;
using schema_json_internal::NumberText;
using N = NumberText<Schema>;

// The keywords in writing order. "type" is written after them, the extras
// last.
constexpr Keyword<Schema> kKeywords[] = {
    {"$schema", &Schema::Version},
    {"$id", &Schema::ID},
    {"$anchor", &Schema::Anchor},
    {"$ref", &Schema::Ref},
    {"$dynamicRef", &Schema::DynamicRef},
    {"$defs", &Schema::Definitions},
    {"$comment", &Schema::Comments},
    {"allOf", &Schema::AllOf},
    {"anyOf", &Schema::AnyOf},
    {"oneOf", &Schema::OneOf},
    {"not", &Schema::Not},
    {"if", &Schema::If},
    {"then", &Schema::Then},
    {"else", &Schema::Else},
    {"dependentSchemas", &Schema::DependentSchemas},
    {"prefixItems", &Schema::PrefixItems},
    {"items", &Schema::Items},
    {"contains", &Schema::Contains},
    {"properties", &Schema::Properties},
    {"patternProperties", &Schema::PatternProperties},
    {"additionalProperties", &Schema::AdditionalProperties},
    {"propertyNames", &Schema::PropertyNames},
    {"enum", &Schema::Enum},
    {"const", &Schema::Const},
    {"multipleOf", N{&Schema::MultipleOf}},
    {"maximum", N{&Schema::Maximum}},
    {"exclusiveMaximum", N{&Schema::ExclusiveMaximum}},
    {"minimum", N{&Schema::Minimum}},
    {"exclusiveMinimum", N{&Schema::ExclusiveMinimum}},
    {"maxLength", &Schema::MaxLength},
    {"minLength", &Schema::MinLength},
    {"pattern", &Schema::Pattern},
    {"maxItems", &Schema::MaxItems},
    {"minItems", &Schema::MinItems},
    {"uniqueItems", &Schema::UniqueItems},
    {"maxContains", &Schema::MaxContains},
    {"minContains", &Schema::MinContains},
    {"maxProperties", &Schema::MaxProperties},
    {"minProperties", &Schema::MinProperties},
    {"required", &Schema::Required},
    {"dependentRequired", &Schema::DependentRequired},
    {"format", &Schema::Format},
    {"contentEncoding", &Schema::ContentEncoding},
    {"contentMediaType", &Schema::ContentMediaType},
    {"contentSchema", &Schema::ContentSchema},
    {"title", &Schema::Title},
    {"description", &Schema::Description},
    {"default", &Schema::Default},
    {"deprecated", &Schema::Deprecated},
    {"readOnly", &Schema::ReadOnly},
    {"writeOnly", &Schema::WriteOnly},
    {"examples", &Schema::Examples},
};

Error TypeConflict() { return Error::New("'Type' and 'TypeEnhanced' cannot be set at the same time"); }
Error TypeKind() { return Error::New("keyword 'type' must be of type 'string' or '[]string'"); }

// Tests for names that `Extras` cannot use; "type" is named by hand since the table lacks it.
bool IsKeyword(std::string_view name) {
  return name == "type" || schema_json_internal::FindKeyword(kKeywords, name) != nullptr;
}

// Strips the four white-space characters of JSON, so that `Read` can compare the rest with `null`,
// `true` and `false` as whole texts.
std::string_view Trim(std::string_view text) {
  auto ws = [](char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; };
  while (!text.empty() && ws(text.front())) text.remove_prefix(1);
  while (!text.empty() && ws(text.back())) text.remove_suffix(1);
  return text;
}

// Both fields are emptied first, so a repeated "type" replaces the earlier one: "x" followed by
// ["y"] leaves `Type` empty and `TypeEnhanced` holding "y". Without this, both would be set and
// the schema could no longer be written.
Error ReadType(std::string_view text, Schema* s) {
  s->Type.clear();
  s->TypeEnhanced.clear();
  std::string_view kind = JSONKindOf(text);
  if (kind == "string") return UnmarshalJSON(text, &s->Type);
  if (kind != "array") return TypeKind();
  return ForEachJSONElement(text, "[]string", [s](std::string_view e) -> Error {
    if (JSONKindOf(e) != "string") return TypeKind();
    return UnmarshalJSON(e, &s->TypeEnhanced.emplace_back());
  });
}

struct Codec {
  using Schema = jsonschema::Schema;

  static Error Write(const Schema& s, std::string& out, int depth) {
    // The outermost schema has depth 0, so depth 100 still passes and 101 fails. This also ends
    // the recursion when a schema refers back to itself.
    if (depth > kMaxDepth) return Errorf("json: unsupported value: exceeded max depth of %d", kMaxDepth);
    // Comes before the test for two types, so a boolean schema is written even when both type
    // fields are set.
    if (s.Boolean) {
      out += *s.Boolean ? "true" : "false";
      return nullptr;
    }
    if (!s.Type.empty() && !s.TypeEnhanced.empty()) return TypeConflict();
    bool any = !s.Type.empty() || !s.TypeEnhanced.empty() || !s.Extras.empty();
    for (const auto& kw : kKeywords) {
      if (any) break;
      any = schema_json_internal::IsSet(kw, s);
    }
    if (!any) {
      out += "true";
      return nullptr;
    }
    out += '{';
    // Shared by the keywords, "type" and the extras, so that a comma goes before each member
    // except the first, whichever part writes it.
    bool first = true;
    for (const auto& kw : kKeywords) {
      if (Error err = schema_json_internal::WriteKeyword<Codec>(kw, s, out, &first, depth)) return err;
    }
    // An empty type is no type at all: `"type":""` is not a valid schema.
    if (!s.TypeEnhanced.empty() || !s.Type.empty()) {
      schema_json_internal::AppendKey(out, "type", &first);
      Error err = s.TypeEnhanced.empty() ? schema_json_internal::AppendJSON(out, s.Type)
                                         : schema_json_internal::AppendJSON(out, s.TypeEnhanced);
      if (err) return err;
    }
    for (const auto& [key, value] : s.Extras) {
      // Skipped even when the keyword's own field is unset: an extra "title" is dropped with an
      // empty `Title` as well. This keeps a key from appearing twice.
      if (IsKeyword(key)) continue;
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
    text = Trim(text);
    // Leaves `s` as it was, so this test has to stand before the reset.
    if (text == "null") return nullptr;
    *s = Schema{};
    if (text == "true" || text == "false") {
      s->Boolean = text == "true";
      return nullptr;
    }
    return ForEachJSONMember(text, TypeOf<Schema>()->String(),
                             [s, depth](const std::string& key, std::string_view value) -> Error {
                               // Handled ahead of the lookup, which does not know "type" and would
                               // let it fall through to `Extras`.
                               if (key == "type") return ReadType(value, s);
                               if (const auto* kw = schema_json_internal::FindKeyword(kKeywords, key)) {
                                 return schema_json_internal::ReadKeyword<Codec>(*kw, value, *s, depth);
                               }
                               return UnmarshalJSON(value, &s->Extras[key]);
                             });
  }
};

}  // namespace

SchemaPtr TrueSchema() {
  auto s = std::make_shared<Schema>();
  s->Boolean = true;
  return s;
}

SchemaPtr FalseSchema() {
  auto s = std::make_shared<Schema>();
  s->Boolean = false;
  return s;
}

Result<std::string> Marshal(const Schema& s) {
  std::string out;
  // On failure the partly written text is dropped with `out`.
  if (Error err = Codec::Write(s, out, 0)) return err;
  return out;
}

Error Unmarshal(std::string_view text, Schema* out) { return Codec::Read(text, out, 0); }

}  // namespace ravo::jsonschema

namespace ravo {

// Appends to what `out` already holds and counts depth from 0 at this schema.
Error JSONSelf<jsonschema::Schema>::Marshal(const jsonschema::Schema& s, std::string* out) {
  return jsonschema::Codec::Write(s, *out, 0);
}

Error JSONSelf<jsonschema::Schema>::Unmarshal(std::string_view text, jsonschema::Schema* out) {
  return jsonschema::Codec::Read(text, out, 0);
}

}  // namespace ravo
