// What a chat template reports to callbacks: the variables and templates at
// the start, the formatted messages and templates at the end. The graph
// engine reports templates that do not run their own callbacks with the
// plain values (a variable map in, a message list out);
// `ConvCallbackInput` / `ConvCallbackOutput` turn either form into the record.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ravo/framework/schema/message.h"
#include "ravo/platform/any.h"
#include "ravo/platform/types.h"

namespace ravo::prompt {

struct CallbackInput {
  std::map<std::string, Any> Variables;
  std::vector<std::shared_ptr<schema::MessagesTemplate>> Templates;
  std::map<std::string, Any> Extra;
};
RAVO_DESCRIBE(CallbackInput, RAVO_FIELD(Variables), RAVO_FIELD(Templates), RAVO_FIELD(Extra))

struct CallbackOutput {
  std::vector<schema::MessagePtr> Result;
  std::vector<std::shared_ptr<schema::MessagesTemplate>> Templates;
  std::map<std::string, Any> Extra;
};
RAVO_DESCRIBE(CallbackOutput, RAVO_FIELD(Result), RAVO_FIELD(Templates), RAVO_FIELD(Extra))

// The record itself (a reference, or a value, which is copied), a variable
// map as {Variables}, else nullptr.
std::shared_ptr<CallbackInput> ConvCallbackInput(const Any& src);
// The record itself, a message list as {Result}, else nullptr.
std::shared_ptr<CallbackOutput> ConvCallbackOutput(const Any& src);

}  // namespace ravo::prompt
