#include "ravo/framework/components/tool/utils/invokable_func.h"

#include <cctype>

#include "ravo/platform/format.h"
#include "ravo/platform/json.h"

namespace ravo::tool::utils {

std::string ToCamelCase(const std::string& name) {
  std::string out;
  out.reserve(name.size());
  bool first = true;
  for (char c : name) {
    if (c == '_') {
      first = true;
      continue;
    }
    auto u = static_cast<unsigned char>(c);
    out.push_back(static_cast<char>(first ? std::toupper(u) : std::tolower(u)));
    first = false;
  }
  return out;
}

namespace utils_internal {
namespace {

// A fresh value to decode into: references and optionals get a new target,
// down chains of references, so that decoding never writes into a record
// somebody else holds.
void AllocateTargets(ValueRef v) {
  while ((v.kind() == Kind::Pointer || v.kind() == Kind::Optional) && v.type()->ops().alloc != nullptr) {
    v = v.Alloc();
  }
}

// The type text %T prints for a value held by an Any ("<nil>" when absent).
std::string TypeText(const Type* t) { return t ? t->String() : "<nil>"; }

// The arguments through the tool's own unmarshal function. Out of line, like
// the error below: the call of the tool nests below DecodeArguments' caller,
// and the frame of the common path stays small.
[[gnu::noinline]] Error DecodeWith(const UnmarshalArguments& um, const Context& ctx,
                                   const std::string& argumentsInJSON, ValueRef arg, const Type* argType,
                                   const std::string& toolName) {
  Result<Any> value = um(ctx, argumentsInJSON);
  if (!value.ok()) {
    return Errorf("[LocalFunc] failed to unmarshal arguments, toolName=%s, err=%w", toolName, value.error());
  }
  // An Any argument takes every value; any other type only itself.
  bool fits = argType == TypeOf<Any>() ? value->has_value() : value->type() == argType;
  if (!fits) {
    return Errorf("[LocalFunc] invalid type, toolName=%s, expected=%s, given=%s", toolName, TypeText(argType),
                  TypeText(value->type()));
  }
  if (Error err = arg.Set(*value)) {
    return Errorf("[LocalFunc] failed to unmarshal arguments, toolName=%s, err=%w", toolName, err);
  }
  return nullptr;
}

[[gnu::cold, gnu::noinline]] Error JSONArgumentsError(const std::string& toolName, const Error& err) {
  return Errorf("[LocalFunc] failed to unmarshal arguments in json, toolName=%s, err=%w", toolName, err);
}

}  // namespace

FuncToolBase::FuncToolBase(schema::ToolInfo info, const Type* argType, ToolOptions opts)
    : info_(std::move(info)), argType_(argType), opts_(std::move(opts)) {}

Result<schema::ToolInfo> FuncToolBase::Info(const Context&) { return info_; }

std::string FuncToolBase::GetType() const { return ToCamelCase(info_.Name); }

Error FuncToolBase::DecodeArguments(const Context& ctx, const std::string& argumentsInJSON,
                                    ValueRef arg) const {
  AllocateTargets(arg);
  if (opts_.um) return DecodeWith(opts_.um, ctx, argumentsInJSON, arg, argType_, info_.Name);
  if (Error err = UnmarshalJSON(argumentsInJSON, arg)) return JSONArgumentsError(info_.Name, err);
  return nullptr;
}

Error FuncToolBase::InvokeError(const Error& cause) const {
  return Errorf("[LocalFunc] failed to invoke tool, toolName=%s, err=%w", info_.Name, cause);
}

Result<std::string> FuncToolBase::InvokableRun(const Context& ctx, const std::string& argumentsInJSON,
                                               const std::vector<Option>& opts) {
  Result<Any> out = Call(ctx, argumentsInJSON, opts);
  if (!out.ok()) return out.error();
  if (opts_.m) {
    Result<std::string> text = opts_.m(ctx, *out);
    if (!text.ok()) {
      return Errorf("[LocalFunc] failed to marshal output, toolName=%s, err=%w", info_.Name, text.error());
    }
    return std::move(*text);
  }
  if (const std::string* text = out->As<std::string>()) return *text;
  Result<std::string> text = MarshalJSON(*out);
  if (!text.ok()) {
    return Errorf("[LocalFunc] failed to marshal output in json, toolName=%s, err=%w", info_.Name,
                  text.error());
  }
  return std::move(*text);
}

Result<schema::ToolInfo> InferToolInfo(std::string toolName, std::string toolDesc, const Type* argType,
                                       const ToolOptions& opts) {
  if (opts.sc && opts.scModifier) {
    return Error::New("'SchemaCustomizerFn' and 'SchemaModifierFn' cannot be set at the same time");
  }
  schema::ToolInfo info;
  info.Name = std::move(toolName);
  info.Desc = std::move(toolDesc);
  if (opts.sc) {
    Result<openapi::SchemaPtr> s = InferOpenAPISchema(argType, opts.sc);
    if (!s.ok()) return Errorf("new SchemaRef from T failed: %w", s.error());
    info.ParamsOneOf = schema::NewParamsOneOfByOpenAPIV3(std::move(*s));
    return info;
  }
  Result<jsonschema::SchemaPtr> s = InferJSONSchema(argType, opts.scModifier);
  if (!s.ok()) return s.error();
  // The inference sets no "$schema"; a modifier might have.
  (*s)->Version.clear();
  info.ParamsOneOf = schema::NewParamsOneOfByJSONSchema(std::move(*s));
  return info;
}

}  // namespace utils_internal
}  // namespace ravo::tool::utils
