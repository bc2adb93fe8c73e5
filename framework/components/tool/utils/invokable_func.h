// Tools made from plain functions.
//
//   struct BookArgs { std::string Location; std::string PassengerName; };
//   RAVO_DESCRIBE(BookArgs, RAVO_FIELD(Location, R"(json:"location")"),
//                 RAVO_FIELD(PassengerName, R"(json:"passenger_name")"))
//
//   auto tool = utils::InferTool<BookArgs, std::string>(
//       "book_ticket", "books a ticket",
//       [](const Context& ctx, BookArgs in) -> Result<std::string> { ... });
//
// `InferTool<T, D>(name, desc, fn, options...)` infers the parameter schema
// from the argument record T (schema_inference.h; as a JSON Schema, or as
// OpenAPI 3.0 when a schema customizer is given) and makes the tool;
// `NewTool<T, D>(info, fn, options...)` makes it with a given `ToolInfo`. `fn`
// is either an `InvokeFunc<T, D>` (ctx, T) → Result<D> or an
// `OptionableInvokeFunc<T, D>` (ctx, T, tool options) → Result<D>; the plain
// form is called without the options.
//
// InferTool fails with "'SchemaCustomizerFn' and 'SchemaModifierFn' cannot be
// set at the same time" when both are given, with "new SchemaRef from T
// failed: %w" when the OpenAPI generation fails, and with the inference's
// error ("unsupported type ...", a recursive record) otherwise. An argument
// record without a field description (RAVO_DESCRIBE) does not compile.
//
// Running (`InvokableRun`):
//   1. A fresh T: the zero value, with references and optionals allocated
//      (down chains of references) so that the arguments fill a new record.
//   2. The arguments text is decoded by the UnmarshalArguments option, or as
//      JSON. Fields missing from the text keep their zero values; "required"
//      is not enforced.
//   3. fn is called with the value and the per-call tool options.
//   4. The result is encoded by the MarshalOutput option; otherwise a
//      std::string result is returned unchanged and anything else as JSON.
// Failures ("toolName" is the Name of the tool's ToolInfo; the cause is
// wrapped):
//   "[LocalFunc] failed to unmarshal arguments, toolName=%s, err=%w"
//   "[LocalFunc] invalid type, toolName=%s, expected=%T, given=%T"
//   "[LocalFunc] failed to unmarshal arguments in json, toolName=%s, err=%w"
//   "[LocalFunc] failed to invoke tool, toolName=%s, err=%w"
//   "[LocalFunc] failed to marshal output, toolName=%s, err=%w"
//   "[LocalFunc] failed to marshal output in json, toolName=%s, err=%w"
//
// `GetType()` (the `Typer` capability) is the tool's name in camel case:
// split at "_", each non-empty piece with its first character upper-cased
// and the rest lower-cased (ASCII), joined: "book_ticket" → "BookTicket",
// "BookTicket" → "Bookticket". The tool does not run callbacks itself.
//
// Thread-safety: a tool is immutable after construction; concurrent runs are
// independent (each decodes into its own value), provided fn and the option
// functions may be called concurrently.
#pragma once

#include <concepts>
#include <functional>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "ravo/framework/components/component.h"
#include "ravo/framework/components/tool/interface.h"
#include "ravo/framework/components/tool/option.h"
#include "ravo/framework/components/tool/utils/create_options.h"
#include "ravo/framework/schema/tool.h"
#include "ravo/platform/any.h"
#include "ravo/platform/context.h"
#include "ravo/platform/error.h"
#include "ravo/platform/types.h"

namespace ravo::tool::utils {

template <typename T, typename D>
using InvokeFunc = std::function<Result<D>(const Context& ctx, T input)>;

template <typename T, typename D>
using OptionableInvokeFunc =
    std::function<Result<D>(const Context& ctx, T input, const std::vector<Option>& opts)>;

// "book_ticket" → "BookTicket".
std::string ToCamelCase(const std::string& name);

namespace utils_internal {

// The part of a function tool that does not depend on T and D.
class FuncToolBase : public InvokableTool, public components::Typer {
 public:
  FuncToolBase(schema::ToolInfo info, const Type* argType, ToolOptions opts);

  Result<schema::ToolInfo> Info(const Context& ctx) override;
  Result<std::string> InvokableRun(const Context& ctx, const std::string& argumentsInJSON,
                                   const std::vector<Option>& opts = {}) override;
  std::string GetType() const override;

 protected:
  // Decodes the arguments into `arg`, a fresh value of the argument type.
  Error DecodeArguments(const Context& ctx, const std::string& argumentsInJSON, ValueRef arg) const;
  // The error for a failed call of the function.
  Error InvokeError(const Error& cause) const;

 private:
  // Decodes, calls the function and returns its result.
  virtual Result<Any> Call(const Context& ctx, const std::string& argumentsInJSON,
                           const std::vector<Option>& opts) const = 0;

  const schema::ToolInfo info_;
  const Type* const argType_;
  const ToolOptions opts_;
};

// Infers the ToolInfo of a tool whose arguments are of type `argType`.
Result<schema::ToolInfo> InferToolInfo(std::string toolName, std::string toolDesc, const Type* argType,
                                       const ToolOptions& opts);

template <typename T, typename D, typename F>
OptionableInvokeFunc<T, D> AsOptionable(F fn) {
  if constexpr (std::is_invocable_r_v<Result<D>, F&, const Context&, T, const std::vector<Option>&>) {
    return OptionableInvokeFunc<T, D>(std::move(fn));
  } else {
    static_assert(std::is_invocable_r_v<Result<D>, F&, const Context&, T>,
                  "fn must be callable as (ctx, T) or (ctx, T, tool options) and return Result<D>");
    return
        [fn = std::move(fn)](const Context& ctx, T input, const std::vector<Option>&) mutable -> Result<D> {
          return fn(ctx, std::move(input));
        };
  }
}

}  // namespace utils_internal

// The function tool over argument type T and result type D.
template <typename T, typename D>
class InvokableFuncTool final : public utils_internal::FuncToolBase {
 public:
  InvokableFuncTool(schema::ToolInfo info, OptionableInvokeFunc<T, D> fn, ToolOptions opts)
      : FuncToolBase(std::move(info), TypeOf<T>(), std::move(opts)), fn_(std::move(fn)) {}

 private:
  Result<Any> Call(const Context& ctx, const std::string& argumentsInJSON,
                   const std::vector<Option>& opts) const override {
    T input{};
    if (Error err = DecodeArguments(ctx, argumentsInJSON, ValueRef::Of(input))) return err;
    Result<D> out = fn_(ctx, std::move(input), opts);
    if (!out.ok()) return InvokeError(out.error());
    return Any(std::move(*out));
  }

  const OptionableInvokeFunc<T, D> fn_;
};

// The options may also be given as a list, for callers that assemble them.
template <typename T, typename D, typename F>
std::shared_ptr<InvokableTool> NewTool(schema::ToolInfo info, F fn, const std::vector<ToolOption>& options) {
  return std::make_shared<InvokableFuncTool<T, D>>(
      std::move(info), utils_internal::AsOptionable<T, D>(std::move(fn)), ApplyToolOptions(options));
}

template <typename T, typename D, typename F, typename... Opts>
  requires(std::convertible_to<Opts, ToolOption>&&...)
std::shared_ptr<InvokableTool> NewTool(schema::ToolInfo info, F fn, Opts... options) {
  return NewTool<T, D>(std::move(info), std::move(fn),
                       std::vector<ToolOption>{ToolOption(std::move(options))...});
}

namespace utils_internal {

// Whether the schema of T can be inferred as far as the compiler can tell: a
// plain record (an aggregate class) must have its fields described, behind
// references and optionals too.
template <typename T>
constexpr bool ArgumentsDescribed() {
  if constexpr (types_internal::IsShared<T>::value) {
    return ArgumentsDescribed<typename types_internal::IsShared<T>::elem>();
  } else if constexpr (types_internal::IsOptional<T>::value) {
    return ArgumentsDescribed<typename types_internal::IsOptional<T>::elem>();
  } else if constexpr (std::is_class_v<T> && std::is_aggregate_v<T> && !types_internal::IsStdArray<T>::value) {
    return types_internal::Described<T> || types_internal::HasJSONSelf<T>;
  } else {
    return true;
  }
}

}  // namespace utils_internal

template <typename T, typename D, typename F>
Result<std::shared_ptr<InvokableTool>> InferTool(std::string toolName, std::string toolDesc, F fn,
                                                 const std::vector<ToolOption>& options) {
  static_assert(utils_internal::ArgumentsDescribed<T>(),
                "InferTool: the argument record has no field description; add "
                "RAVO_DESCRIBE(Record, RAVO_FIELD(field, R\"(json:\"name\")\"), ...) next to its declaration");
  ToolOptions o = ApplyToolOptions(options);
  Result<schema::ToolInfo> info =
      utils_internal::InferToolInfo(std::move(toolName), std::move(toolDesc), TypeOf<T>(), o);
  if (!info.ok()) return info.error();
  return std::shared_ptr<InvokableTool>(std::make_shared<InvokableFuncTool<T, D>>(
      std::move(*info), utils_internal::AsOptionable<T, D>(std::move(fn)), std::move(o)));
}

template <typename T, typename D, typename F, typename... Opts>
  requires(std::convertible_to<Opts, ToolOption>&&...)
Result<std::shared_ptr<InvokableTool>> InferTool(std::string toolName, std::string toolDesc, F fn,
                                                 Opts... options) {
  return InferTool<T, D>(std::move(toolName), std::move(toolDesc), std::move(fn),
                         std::vector<ToolOption>{ToolOption(std::move(options))...});
}

}  // namespace ravo::tool::utils
