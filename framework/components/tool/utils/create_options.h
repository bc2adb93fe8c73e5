// Construction options of function tools (invokable_func.h).
//
// Each option sets one field of `ToolOptions`; they are applied in order to a
// fresh record, so the last option of a kind wins:
//
//   WithUnmarshalArguments(fn)  decodes the model's arguments text instead of
//                               JSON; fn must return a value of the argument
//                               type exactly (any value when it is Any);
//   WithMarshalOutput(fn)       turns the function's result into the tool's
//                               text instead of the default (texts unchanged,
//                               anything else as JSON);
//   WithSchemaCustomizer(fn)    infers the parameters as OpenAPI 3.0 and calls
//                               fn for the schemas built (schema_inference.h);
//   WithSchemaModifier(fn)      calls fn while the JSON Schema is inferred.
//
// The customizer and the modifier exclude each other: a tool inferred with
// both fails to build.
//
// Thread-safety: the functions are called from every concurrent run of the
// tool, so they must be safe to call concurrently.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "ravo/framework/components/tool/utils/schema_inference.h"
#include "ravo/platform/any.h"
#include "ravo/platform/context.h"
#include "ravo/platform/error.h"

namespace ravo::tool::utils {

// Decodes the arguments text into a value of the tool's argument type.
using UnmarshalArguments = std::function<Result<Any>(const Context& ctx, const std::string& arguments)>;

// Encodes the tool function's result as the tool's text.
using MarshalOutput = std::function<Result<std::string>(const Context& ctx, const Any& output)>;

// Every field is optional (empty when not set).
struct ToolOptions {
  UnmarshalArguments um;
  MarshalOutput m;
  SchemaCustomizerFn sc;
  SchemaModifierFn scModifier;
};

struct ToolOption {
  std::function<void(ToolOptions*)> apply;
};

inline ToolOption WithUnmarshalArguments(UnmarshalArguments um) {
  return ToolOption{[um = std::move(um)](ToolOptions* o) { o->um = um; }};
}

inline ToolOption WithMarshalOutput(MarshalOutput m) {
  return ToolOption{[m = std::move(m)](ToolOptions* o) { o->m = m; }};
}

inline ToolOption WithSchemaCustomizer(SchemaCustomizerFn sc) {
  return ToolOption{[sc = std::move(sc)](ToolOptions* o) { o->sc = sc; }};
}

inline ToolOption WithSchemaModifier(SchemaModifierFn modifier) {
  return ToolOption{[modifier = std::move(modifier)](ToolOptions* o) { o->scModifier = modifier; }};
}

// A fresh record with the options applied in order (empty ones are skipped).
inline ToolOptions ApplyToolOptions(const std::vector<ToolOption>& opts) {
  ToolOptions o;
  for (const ToolOption& opt : opts) {
    if (opt.apply) opt.apply(&o);
  }
  return o;
}

}  // namespace ravo::tool::utils
