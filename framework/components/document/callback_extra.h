// What document loaders and transformers report to callbacks. A loader
// reports the source it reads at the start and the documents at the end; a
// transformer reports the documents before and after. Only the fields the
// callback helpers need are here.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ravo/framework/schema/document.h"
#include "ravo/platform/any.h"
#include "ravo/platform/types.h"

namespace ravo::document {

// Where a loader reads from.
struct Source {
  std::string URI;
};
RAVO_DESCRIBE(Source, RAVO_FIELD(URI))

struct LoaderCallbackInput {
  ::ravo::document::Source Source;
  std::map<std::string, Any> Extra;
};
RAVO_DESCRIBE(LoaderCallbackInput, RAVO_FIELD(Source), RAVO_FIELD(Extra))

struct LoaderCallbackOutput {
  ::ravo::document::Source Source;
  std::vector<std::shared_ptr<schema::Document>> Docs;
  std::map<std::string, Any> Extra;
};
RAVO_DESCRIBE(LoaderCallbackOutput, RAVO_FIELD(Source), RAVO_FIELD(Docs), RAVO_FIELD(Extra))

struct TransformerCallbackInput {
  std::vector<std::shared_ptr<schema::Document>> Input;
  std::map<std::string, Any> Extra;
};
RAVO_DESCRIBE(TransformerCallbackInput, RAVO_FIELD(Input), RAVO_FIELD(Extra))

struct TransformerCallbackOutput {
  std::vector<std::shared_ptr<schema::Document>> Output;
  std::map<std::string, Any> Extra;
};
RAVO_DESCRIBE(TransformerCallbackOutput, RAVO_FIELD(Output), RAVO_FIELD(Extra))

// Each takes the record itself (a reference, or a value, which is copied) or
// the plain value (a source in and a document list out for loaders, document
// lists both ways for transformers), else gives nullptr.
std::shared_ptr<LoaderCallbackInput> ConvLoaderCallbackInput(const Any& src);
std::shared_ptr<LoaderCallbackOutput> ConvLoaderCallbackOutput(const Any& src);
std::shared_ptr<TransformerCallbackInput> ConvTransformerCallbackInput(const Any& src);
std::shared_ptr<TransformerCallbackOutput> ConvTransformerCallbackOutput(const Any& src);

}  // namespace ravo::document
