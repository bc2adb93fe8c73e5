// Tool descriptions: what a chat model is told about a tool it may call.
//
// `ToolInfo` names a tool, says what it does and describes its arguments.
// The argument schema (`ParamsOneOf`) is given in exactly one of three forms:
//
//   - a map from parameter name to `ParameterInfo` (a simple tree: type,
//     description, enum, element and field descriptions, required flag);
//   - an OpenAPI 3.0 schema (framework/schema/openapi.h);
//   - a JSON Schema document (framework/schema/jsonschema.h).
//
// Every form can be asked for as JSON Schema (`ToJSONSchema`, what chat
// models are sent) or as OpenAPI 3.0 (`ToOpenAPIV3`). A tool without a
// `ParamsOneOf` takes no parameters: both conversions give nothing (nullptr)
// and no error.
//
// Conversions:
//   - Parameter map: an object schema with type "object", "properties" with
//     one entry per parameter and "required" listing the required ones. The
//     parameters (and the sub-parameters of nested objects) are visited in
//     name order, so "properties" and "required" are sorted by name. A nested
//     object gets "required" only when one of its sub-parameters is required.
//     Entries holding nullptr are skipped. Never fails (the tree must be
//     free of reference cycles).
//   - A schema asked for in its own form is returned itself, not copied.
//   - OpenAPI 3.0 to JSON Schema and back: keyword by keyword (see tool.cc
//     for the table), failing with "convert OpenAPIV3 to JSONSchema failed:
//     %w" or "convert JSONSchema to OpenAPIV3 failed: %w" and no partial
//     result. Numbers become their shortest decimal text one way and are
//     parsed back the other way.
//
// `ToolChoice` tells a model whether it may ("allowed"), must ("forced") or
// must not ("forbidden") call tools.
//
// Thread-safety: plain data. The conversions only read; a schema returned
// "itself" is shared with the `ParamsOneOf`, so change it only if nobody
// else reads it.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ravo/framework/schema/jsonschema.h"
#include "ravo/framework/schema/openapi.h"
#include "ravo/platform/any.h"
#include "ravo/platform/error.h"
#include "ravo/platform/types.h"

namespace ravo::schema {

// A JSON Schema type name, copied unchanged into schemas.
RAVO_NAMED_SCALAR(DataType, std::string);

inline const DataType Object{"object"};
inline const DataType Array{"array"};
inline const DataType String{"string"};
inline const DataType Number{"number"};
inline const DataType Integer{"integer"};
inline const DataType Boolean{"boolean"};
inline const DataType Null{"null"};

struct ParameterInfo;
using ParameterInfoPtr = std::shared_ptr<ParameterInfo>;
// Parameters by name (the fields of an object).
using ParameterInfos = std::map<std::string, ParameterInfoPtr>;

// One parameter.
struct ParameterInfo {
  DataType Type;
  ParameterInfoPtr ElemInfo;  // the elements of an "array"
  ParameterInfos SubParams;   // the fields of an "object"
  std::string Desc;
  std::vector<std::string> Enum;  // allowed values
  bool Required = false;          // whether the enclosing object requires it
};
RAVO_DESCRIBE(ParameterInfo, RAVO_FIELD(Type), RAVO_FIELD(ElemInfo), RAVO_FIELD(SubParams), RAVO_FIELD(Desc),
              RAVO_FIELD(Enum), RAVO_FIELD(Required))

// The argument schema of a tool, in one of three forms. Build it with the
// New... functions below; a default-constructed one holds nothing.
class ParamsOneOf {
 public:
  ParamsOneOf() = default;

  Result<jsonschema::SchemaPtr> ToJSONSchema() const;
  Result<openapi::SchemaPtr> ToOpenAPIV3() const;

  // The form held; the others are absent (nullptr).
  const ParameterInfos* ParamInfos() const { return params_ ? &*params_ : nullptr; }
  const openapi::SchemaPtr& OpenAPIV3() const { return openapi_; }
  const jsonschema::SchemaPtr& JSONSchema() const { return jsonschema_; }

  // Same form and deeply equal content.
  friend bool operator==(const ParamsOneOf& a, const ParamsOneOf& b);

 private:
  friend std::shared_ptr<ParamsOneOf> NewParamsOneOfByParamInfos(ParameterInfos params);
  friend std::shared_ptr<ParamsOneOf> NewParamsOneOfByOpenAPIV3(openapi::SchemaPtr schema);
  friend std::shared_ptr<ParamsOneOf> NewParamsOneOfByJSONSchema(jsonschema::SchemaPtr schema);

  std::optional<ParameterInfos> params_;
  openapi::SchemaPtr openapi_;
  jsonschema::SchemaPtr jsonschema_;
};

std::shared_ptr<ParamsOneOf> NewParamsOneOfByParamInfos(ParameterInfos params);
std::shared_ptr<ParamsOneOf> NewParamsOneOfByOpenAPIV3(openapi::SchemaPtr schema);
std::shared_ptr<ParamsOneOf> NewParamsOneOfByJSONSchema(jsonschema::SchemaPtr schema);

// A tool as a chat model sees it.
struct ToolInfo {
  std::string Name;                                          // the name tool calls use
  std::string Desc;                                          // what the tool does and when to use it
  std::map<std::string, Any> Extra;                          // free additions, not sent to models
  std::shared_ptr<::ravo::schema::ParamsOneOf> ParamsOneOf;  // nullptr: no parameters

  // The conversions of ParamsOneOf; nothing and no error when it is absent.
  Result<jsonschema::SchemaPtr> ToJSONSchema() const;
  Result<openapi::SchemaPtr> ToOpenAPIV3() const;
};
RAVO_DESCRIBE(ToolInfo, RAVO_FIELD(Name), RAVO_FIELD(Desc), RAVO_FIELD(Extra), RAVO_FIELD(ParamsOneOf))

using ToolInfoPtr = std::shared_ptr<ToolInfo>;

// Whether a model may call tools.
RAVO_NAMED_SCALAR(ToolChoice, std::string);

inline const ToolChoice ToolChoiceForbidden{"forbidden"};  // must not call tools
inline const ToolChoice ToolChoiceAllowed{"allowed"};      // may call tools
inline const ToolChoice ToolChoiceForced{"forced"};        // must call one of the given tools

}  // namespace ravo::schema
