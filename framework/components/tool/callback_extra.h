// What a tool reports to callbacks.
//
// `CallbackInput` holds the JSON arguments and `CallbackOutput` the result
// text. The graph engine reports tools that do not run their own callbacks
// with the plain texts; `ConvCallbackInput` / `ConvCallbackOutput` turn
// either form into the record.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "ravo/platform/any.h"
#include "ravo/platform/types.h"

namespace ravo::tool {

struct CallbackInput {
  std::string ArgumentsInJSON;
  std::map<std::string, Any> Extra;
};
RAVO_DESCRIBE(CallbackInput, RAVO_FIELD(ArgumentsInJSON), RAVO_FIELD(Extra))

struct CallbackOutput {
  std::string Response;
  std::map<std::string, Any> Extra;
};
RAVO_DESCRIBE(CallbackOutput, RAVO_FIELD(Response), RAVO_FIELD(Extra))

// The record itself (a reference, or a value, which is copied), a text as
// {ArgumentsInJSON}, else nullptr.
std::shared_ptr<CallbackInput> ConvCallbackInput(const Any& src);
// The record itself, a text as {Response}, else nullptr.
std::shared_ptr<CallbackOutput> ConvCallbackOutput(const Any& src);

}  // namespace ravo::tool
