// The least contracts of the document-side components a graph can hold as
// nodes: embedders, retrievers, loaders, indexers and transformers. Each has
// one operation, which becomes the node's invoke; the options are those of
// the node kind.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "ravo/framework/components/document/callback_extra.h"
#include "ravo/framework/schema/document.h"
#include "ravo/platform/any.h"
#include "ravo/platform/context.h"
#include "ravo/platform/error.h"

namespace ravo::compose {

using DocumentPtr = std::shared_ptr<schema::Document>;

// The option of a document-side component; applied by the component itself.
struct DocumentComponentOption {
  Any value;
};

class Embedder {
 public:
  virtual ~Embedder() = default;
  virtual Result<std::vector<std::vector<double>>> EmbedStrings(
      const Context& ctx, const std::vector<std::string>& texts,
      const std::vector<DocumentComponentOption>& opts = {}) = 0;
};

class Retriever {
 public:
  virtual ~Retriever() = default;
  virtual Result<std::vector<DocumentPtr>> Retrieve(const Context& ctx, const std::string& query,
                                                    const std::vector<DocumentComponentOption>& opts = {}) = 0;
};

class Loader {
 public:
  virtual ~Loader() = default;
  virtual Result<std::vector<DocumentPtr>> Load(const Context& ctx, const document::Source& src,
                                                const std::vector<DocumentComponentOption>& opts = {}) = 0;
};

class Indexer {
 public:
  virtual ~Indexer() = default;
  virtual Result<std::vector<std::string>> Store(const Context& ctx, const std::vector<DocumentPtr>& docs,
                                                 const std::vector<DocumentComponentOption>& opts = {}) = 0;
};

class DocumentTransformer {
 public:
  virtual ~DocumentTransformer() = default;
  virtual Result<std::vector<DocumentPtr>> Transform(const Context& ctx, const std::vector<DocumentPtr>& docs,
                                                     const std::vector<DocumentComponentOption>& opts = {}) = 0;
};

}  // namespace ravo::compose
