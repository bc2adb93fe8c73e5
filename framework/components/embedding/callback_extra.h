// What an embedder reports to callbacks: the texts at the start, their
// vectors at the end. Only the fields the callback helpers need are here.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ravo/platform/any.h"
#include "ravo/platform/types.h"

namespace ravo::embedding {

struct CallbackInput {
  std::vector<std::string> Texts;
  std::map<std::string, Any> Extra;
};
RAVO_DESCRIBE(CallbackInput, RAVO_FIELD(Texts), RAVO_FIELD(Extra))

struct CallbackOutput {
  std::vector<std::vector<double>> Embeddings;
  std::map<std::string, Any> Extra;
};
RAVO_DESCRIBE(CallbackOutput, RAVO_FIELD(Embeddings), RAVO_FIELD(Extra))

// The record itself (a reference, or a value, which is copied), a text list
// as {Texts}, else nullptr.
std::shared_ptr<CallbackInput> ConvCallbackInput(const Any& src);
// The record itself, a vector list as {Embeddings}, else nullptr.
std::shared_ptr<CallbackOutput> ConvCallbackOutput(const Any& src);

}  // namespace ravo::embedding
