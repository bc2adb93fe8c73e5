#include "ravo/framework/schema/tool.h"

#include <charconv>
#include <cmath>
#include <system_error>

#include "ravo/platform/format.h"

namespace ravo::schema {
namespace {

// Both conversion directions stop at the depth the schema codecs accept.
constexpr int kMaxDepth = jsonschema::kMaxDepth;

Error TooDeep() { return Errorf("schema nesting exceeds %d levels", kMaxDepth); }

// ---- parameter trees ----

std::vector<Any> EnumValues(const std::vector<std::string>& values) {
  return std::vector<Any>(values.begin(), values.end());
}

jsonschema::SchemaPtr ParamToJSONSchema(const ParameterInfo& p) {
  auto js = std::make_shared<jsonschema::Schema>();
  js->Type = p.Type.value;
  js->Description = p.Desc;
  js->Enum = EnumValues(p.Enum);
  if (p.ElemInfo) js->Items = ParamToJSONSchema(*p.ElemInfo);
  if (!p.SubParams.empty()) {
    auto& props = js->Properties.emplace();
    for (const auto& [name, sub] : p.SubParams) {
      if (!sub) continue;
      props.Set(name, ParamToJSONSchema(*sub));
      if (sub->Required) js->Required.push_back(name);
    }
  }
  return js;
}

openapi::SchemaPtr ParamToOpenAPI(const ParameterInfo& p) {
  auto s = std::make_shared<openapi::Schema>();
  s->Type = p.Type.value;
  s->Description = p.Desc;
  s->Enum = EnumValues(p.Enum);
  if (p.ElemInfo) s->Items = ParamToOpenAPI(*p.ElemInfo);
  for (const auto& [name, sub] : p.SubParams) {
    if (!sub) continue;
    s->Properties[name] = ParamToOpenAPI(*sub);
    if (sub->Required) s->Required.push_back(name);
  }
  return s;
}

// ---- OpenAPI 3.0 to JSON Schema ----
//
//   OpenAPI                               JSON Schema
//   type title format description         the same keyword
//   default pattern maxLength uniqueItems
//   readOnly writeOnly deprecated
//   maxItems maxProperties
//   minLength minItems minProperties      the same keyword, only when not 0
//   example                               examples: [example]
//   oneOf anyOf allOf not items           the same keyword, each converted
//   minimum (+ exclusiveMinimum)          minimum, or exclusiveMinimum when
//                                         the flag is set (shortest decimal)
//   maximum (+ exclusiveMaximum)          likewise
//   multipleOf                            multipleOf (shortest decimal)
//   enum required                         the same values, in order
//   properties                            properties (absent entries skipped)
//   additionalProperties                  additionalProperties, converted; a
//                                         boolean one becomes a boolean schema
//   extensions                            Extras
// nullable has no counterpart and is dropped.

// The shortest decimal text (never in exponent form) that reads back as v.
Result<std::string> Decimal(double v, std::string_view what) {
  if (!std::isfinite(v)) return Errorf("%s is not a finite number: %v", what, v);
  char buf[400];  // the longest fixed form of a double is 309 digits plus sign
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  if (ec != std::errc()) return Errorf("%s cannot be written as a decimal: %v", what, v);
  return std::string(buf, end);
}

Result<jsonschema::SchemaPtr> FromOpenAPI(const openapi::Schema& s, int depth);

// Converts each present member of a list of sub-schemas.
Result<std::vector<jsonschema::SchemaPtr>> FromOpenAPIList(const std::vector<openapi::SchemaPtr>& list,
                                                           int depth) {
  std::vector<jsonschema::SchemaPtr> out;
  for (const auto& member : list) {
    if (!member) continue;
    auto c = FromOpenAPI(*member, depth);
    if (!c.ok()) return c.error();
    out.push_back(std::move(*c));
  }
  return out;
}

// Converts a sub-schema when it is present.
Error FromOpenAPISub(const openapi::SchemaPtr& sub, int depth, jsonschema::SchemaPtr* out) {
  if (!sub) return nullptr;
  auto c = FromOpenAPI(*sub, depth);
  if (!c.ok()) return c.error();
  *out = std::move(*c);
  return nullptr;
}

// A bound with its exclusive flag: one of the two keywords gets the text.
Error FromOpenAPIBound(const std::optional<double>& value, bool exclusive, std::string_view what,
                       std::string* inclusive_kw, std::string* exclusive_kw) {
  if (!value) return nullptr;
  auto text = Decimal(*value, what);
  if (!text.ok()) return text.error();
  *(exclusive ? exclusive_kw : inclusive_kw) = std::move(*text);
  return nullptr;
}

Result<jsonschema::SchemaPtr> FromOpenAPI(const openapi::Schema& s, int depth) {
  if (depth > kMaxDepth) return TooDeep();
  auto js = std::make_shared<jsonschema::Schema>();
  js->Type = s.Type;
  js->Title = s.Title;
  js->Format = s.Format;
  js->Description = s.Description;
  js->Default = s.Default;
  js->Pattern = s.Pattern;
  js->MaxLength = s.MaxLength;
  js->UniqueItems = s.UniqueItems;
  js->ReadOnly = s.ReadOnly;
  js->WriteOnly = s.WriteOnly;
  js->Deprecated = s.Deprecated;
  js->MaxItems = s.MaxItems;
  js->MaxProperties = s.MaxProperties;
  if (s.MinLength != 0) js->MinLength = s.MinLength;
  if (s.MinItems != 0) js->MinItems = s.MinItems;
  if (s.MinProperties != 0) js->MinProperties = s.MinProperties;
  if (s.Example.has_value()) js->Examples = {s.Example};

  for (auto [from, to] :
       {std::pair{&s.OneOf, &js->OneOf}, std::pair{&s.AnyOf, &js->AnyOf}, std::pair{&s.AllOf, &js->AllOf}}) {
    auto list = FromOpenAPIList(*from, depth + 1);
    if (!list.ok()) return list.error();
    *to = std::move(*list);
  }
  if (Error err = FromOpenAPISub(s.Not, depth + 1, &js->Not)) return err;
  if (Error err = FromOpenAPISub(s.Items, depth + 1, &js->Items)) return err;

  if (Error err =
          FromOpenAPIBound(s.Minimum, s.ExclusiveMinimum, "minimum", &js->Minimum, &js->ExclusiveMinimum)) {
    return err;
  }
  if (Error err =
          FromOpenAPIBound(s.Maximum, s.ExclusiveMaximum, "maximum", &js->Maximum, &js->ExclusiveMaximum)) {
    return err;
  }
  if (Error err = FromOpenAPIBound(s.MultipleOf, false, "multipleOf", &js->MultipleOf, nullptr)) return err;

  js->Enum = s.Enum;
  if (!s.Properties.empty()) {
    auto& props = js->Properties.emplace();
    for (const auto& [name, sub] : s.Properties) {
      if (!sub) continue;
      auto c = FromOpenAPI(*sub, depth + 1);
      if (!c.ok()) return c.error();
      props.Set(name, std::move(*c));
    }
  }
  js->Required = s.Required;
  if (s.AdditionalProperties) {
    if (Error err = FromOpenAPISub(s.AdditionalProperties, depth + 1, &js->AdditionalProperties)) return err;
  } else if (s.AdditionalPropertiesAllowed) {
    js->AdditionalProperties =
        *s.AdditionalPropertiesAllowed ? jsonschema::TrueSchema() : jsonschema::FalseSchema();
  }
  js->Extras = s.Extensions;
  return js;
}

// ---- JSON Schema to OpenAPI 3.0 ----
//
// The inverse of the table above, with these choices:
//   - examples: the first one becomes example;
//   - minimum / maximum set the bound; exclusiveMinimum / exclusiveMaximum
//     set the bound and its exclusive flag (and win over the inclusive
//     keyword when both are present); the decimal texts are parsed;
//   - "type" given as a list: its one type other than "null" becomes type
//     ("null" in the list sets nullable); with several other types, type is
//     left empty (OpenAPI 3.0 cannot name several);
//   - a boolean schema `true` becomes an empty schema, `false` a schema
//     whose "not" is empty (nothing matches); as additionalProperties a
//     boolean schema becomes the boolean form;
//   - Extras become extensions; keywords OpenAPI 3.0 lacks ($ref, $defs,
//     const, if/then/else, prefixItems, ...) are dropped.

Error ParseNumber(const std::string& text, double* out) {
  double v = 0;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, v, std::chars_format::general);
  if (ec == std::errc::result_out_of_range && ptr == end)
    return Errorf("parsing %q: value out of range", text);
  if (ec != std::errc() || ptr != end || !std::isfinite(v)) return Errorf("parsing %q: invalid syntax", text);
  *out = v;
  return nullptr;
}

// Parses a decimal keyword when it is set; `name` names it in the error.
Error ParseBound(const std::string& text, std::string_view name, std::optional<double>* out) {
  if (text.empty()) return nullptr;
  double v = 0;
  if (Error err = ParseNumber(text, &v)) return Errorf("`%s` in JSONSchema must be a number: %w", name, err);
  *out = v;
  return nullptr;
}

Result<openapi::SchemaPtr> ToOpenAPI(const jsonschema::Schema& js, int depth);

Result<std::vector<openapi::SchemaPtr>> ToOpenAPIList(const std::vector<jsonschema::SchemaPtr>& list,
                                                      int depth) {
  std::vector<openapi::SchemaPtr> out;
  for (const auto& member : list) {
    if (!member) continue;
    auto c = ToOpenAPI(*member, depth);
    if (!c.ok()) return c.error();
    out.push_back(std::move(*c));
  }
  return out;
}

Error ToOpenAPISub(const jsonschema::SchemaPtr& sub, int depth, openapi::SchemaPtr* out) {
  if (!sub) return nullptr;
  auto c = ToOpenAPI(*sub, depth);
  if (!c.ok()) return c.error();
  *out = std::move(*c);
  return nullptr;
}

Result<openapi::SchemaPtr> ToOpenAPI(const jsonschema::Schema& js, int depth) {
  if (depth > kMaxDepth) return TooDeep();
  auto s = std::make_shared<openapi::Schema>();
  if (js.Boolean) {
    if (!*js.Boolean) s->Not = std::make_shared<openapi::Schema>();
    return s;
  }
  if (js.TypeEnhanced.empty()) {
    s->Type = js.Type;
  } else {
    std::vector<std::string> types;
    for (const auto& t : js.TypeEnhanced) {
      if (t == "null") {
        s->Nullable = true;
      } else {
        types.push_back(t);
      }
    }
    if (types.size() == 1) s->Type = types[0];
  }
  s->Title = js.Title;
  s->Format = js.Format;
  s->Description = js.Description;
  s->Default = js.Default;
  s->Pattern = js.Pattern;
  s->MaxLength = js.MaxLength;
  s->UniqueItems = js.UniqueItems;
  s->ReadOnly = js.ReadOnly;
  s->WriteOnly = js.WriteOnly;
  s->Deprecated = js.Deprecated;
  s->MaxItems = js.MaxItems;
  s->MaxProperties = js.MaxProperties;
  s->MinLength = js.MinLength.value_or(0);
  s->MinItems = js.MinItems.value_or(0);
  s->MinProperties = js.MinProperties.value_or(0);
  if (!js.Examples.empty()) s->Example = js.Examples.front();

  for (auto [from, to] :
       {std::pair{&js.OneOf, &s->OneOf}, std::pair{&js.AnyOf, &s->AnyOf}, std::pair{&js.AllOf, &s->AllOf}}) {
    auto list = ToOpenAPIList(*from, depth + 1);
    if (!list.ok()) return list.error();
    *to = std::move(*list);
  }
  if (Error err = ToOpenAPISub(js.Not, depth + 1, &s->Not)) return err;
  if (Error err = ToOpenAPISub(js.Items, depth + 1, &s->Items)) return err;

  if (Error err = ParseBound(js.Minimum, "Minimum", &s->Minimum)) return err;
  if (Error err = ParseBound(js.Maximum, "Maximum", &s->Maximum)) return err;
  if (!js.ExclusiveMinimum.empty()) {
    if (Error err = ParseBound(js.ExclusiveMinimum, "ExclusiveMinimum", &s->Minimum)) return err;
    s->ExclusiveMinimum = true;
  }
  if (!js.ExclusiveMaximum.empty()) {
    if (Error err = ParseBound(js.ExclusiveMaximum, "ExclusiveMaximum", &s->Maximum)) return err;
    s->ExclusiveMaximum = true;
  }
  if (Error err = ParseBound(js.MultipleOf, "MultipleOf", &s->MultipleOf)) return err;

  s->Enum = js.Enum;
  if (js.Properties) {
    for (const auto& [name, sub] : *js.Properties) {
      if (!sub) continue;
      auto c = ToOpenAPI(*sub, depth + 1);
      if (!c.ok()) return c.error();
      s->Properties[name] = std::move(*c);
    }
  }
  s->Required = js.Required;
  if (const auto& ap = js.AdditionalProperties) {
    if (ap->Boolean) {
      s->AdditionalPropertiesAllowed = *ap->Boolean;
    } else if (Error err = ToOpenAPISub(ap, depth + 1, &s->AdditionalProperties)) {
      return err;
    }
  }
  s->Extensions = js.Extras;
  return s;
}

}  // namespace

// ---- ParamsOneOf ----

std::shared_ptr<ParamsOneOf> NewParamsOneOfByParamInfos(ParameterInfos params) {
  auto p = std::make_shared<ParamsOneOf>();
  p->params_ = std::move(params);
  return p;
}

std::shared_ptr<ParamsOneOf> NewParamsOneOfByOpenAPIV3(openapi::SchemaPtr schema) {
  auto p = std::make_shared<ParamsOneOf>();
  p->openapi_ = std::move(schema);
  return p;
}

std::shared_ptr<ParamsOneOf> NewParamsOneOfByJSONSchema(jsonschema::SchemaPtr schema) {
  auto p = std::make_shared<ParamsOneOf>();
  p->jsonschema_ = std::move(schema);
  return p;
}

Result<jsonschema::SchemaPtr> ParamsOneOf::ToJSONSchema() const {
  if (params_) {
    auto js = std::make_shared<jsonschema::Schema>();
    js->Type = Object.value;
    auto& props = js->Properties.emplace();
    for (const auto& [name, p] : *params_) {
      if (!p) continue;
      props.Set(name, ParamToJSONSchema(*p));
      if (p->Required) js->Required.push_back(name);
    }
    return js;
  }
  if (openapi_) {
    auto js = FromOpenAPI(*openapi_, 0);
    if (!js.ok()) return Errorf("convert OpenAPIV3 to JSONSchema failed: %w", js.error());
    return js;
  }
  return jsonschema_;
}

Result<openapi::SchemaPtr> ParamsOneOf::ToOpenAPIV3() const {
  if (params_) {
    auto s = std::make_shared<openapi::Schema>();
    s->Type = Object.value;
    for (const auto& [name, p] : *params_) {
      if (!p) continue;
      s->Properties[name] = ParamToOpenAPI(*p);
      if (p->Required) s->Required.push_back(name);
    }
    return s;
  }
  if (jsonschema_) {
    auto s = ToOpenAPI(*jsonschema_, 0);
    if (!s.ok()) return Errorf("convert JSONSchema to OpenAPIV3 failed: %w", s.error());
    return s;
  }
  return openapi_;
}

bool operator==(const ParamsOneOf& a, const ParamsOneOf& b) {
  return TypeOf<std::optional<ParameterInfos>>()->Equal(&a.params_, &b.params_) &&
         TypeOf<openapi::SchemaPtr>()->Equal(&a.openapi_, &b.openapi_) &&
         TypeOf<jsonschema::SchemaPtr>()->Equal(&a.jsonschema_, &b.jsonschema_);
}

// ---- ToolInfo ----

Result<jsonschema::SchemaPtr> ToolInfo::ToJSONSchema() const {
  if (!ParamsOneOf) return jsonschema::SchemaPtr();
  return ParamsOneOf->ToJSONSchema();
}

Result<openapi::SchemaPtr> ToolInfo::ToOpenAPIV3() const {
  if (!ParamsOneOf) return openapi::SchemaPtr();
  return ParamsOneOf->ToOpenAPIV3();
}

}  // namespace ravo::schema
