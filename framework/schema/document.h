// Documents: a retrieved or indexed text with its metadata.
//
// `MetaData` holds free metadata; the accessor pairs below store and read the
// well-known keys. A reader returns the zero value when its key is missing or
// holds a value of another type; a writer creates the map when needed and
// returns the same document, so writers chain:
//
//   doc.WithScore(0.5).WithExtraInfo("from cache");
//
// Thread-safety: none; a document is a plain value.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "ravo/platform/any.h"
#include "ravo/platform/types.h"

namespace ravo::schema {

struct Document {
  std::string ID;
  std::string Content;
  std::map<std::string, Any> MetaData;

  // The printable form: the content.
  const std::string& String() const { return Content; }

  // Texts of the sub-indexes the document belongs to ("_sub_indexes").
  Document& WithSubIndexes(std::vector<std::string> indexes);
  std::vector<std::string> SubIndexes() const;

  // Relevance score of a retrieved document ("_score").
  Document& WithScore(double score);
  double Score() const;

  // Free text about the document ("_extra_info").
  Document& WithExtraInfo(std::string extra);
  std::string ExtraInfo() const;

  // The query-language parameters that found the document ("_dsl").
  Document& WithDSLInfo(std::map<std::string, Any> dsl);
  std::map<std::string, Any> DSLInfo() const;

  // The dense embedding ("_dense_vector").
  Document& WithDenseVector(std::vector<double> vector);
  std::vector<double> DenseVector() const;

  // The sparse embedding, index to weight ("_sparse_vector").
  Document& WithSparseVector(std::map<int, double> sparse);
  std::map<int, double> SparseVector() const;
};
RAVO_DESCRIBE(Document, RAVO_FIELD(ID, R"(json:"id")"), RAVO_FIELD(Content, R"(json:"content")"),
              RAVO_FIELD(MetaData, R"(json:"meta_data")"))

// Registers the message-schema types (register.h).
void RegisterTypes();

// Registered for checkpoints in every program that includes this header.
RAVO_REGISTER_ON_INCLUDE(RegisterTypes)

}  // namespace ravo::schema
