// What a retriever reports to callbacks: the query at the start, the
// documents found at the end. Only the fields the callback helpers need are
// here.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ravo/framework/schema/document.h"
#include "ravo/platform/any.h"
#include "ravo/platform/types.h"

namespace ravo::retriever {

struct CallbackInput {
  std::string Query;
  std::map<std::string, Any> Extra;
};
RAVO_DESCRIBE(CallbackInput, RAVO_FIELD(Query), RAVO_FIELD(Extra))

struct CallbackOutput {
  std::vector<std::shared_ptr<schema::Document>> Docs;
  std::map<std::string, Any> Extra;
};
RAVO_DESCRIBE(CallbackOutput, RAVO_FIELD(Docs), RAVO_FIELD(Extra))

// The record itself (a reference, or a value, which is copied), a query text
// as {Query}, else nullptr.
std::shared_ptr<CallbackInput> ConvCallbackInput(const Any& src);
// The record itself, a document list as {Docs}, else nullptr.
std::shared_ptr<CallbackOutput> ConvCallbackOutput(const Any& src);

}  // namespace ravo::retriever
