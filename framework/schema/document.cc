/*
 * Stores and reads optional facts about a document as entries of its MetaData map, each under a
 * fixed key. The With methods replace an earlier value and return the document, so calls can be
 * chained. The getters go through Read and return copies, so changing a result leaves the document
 * as it was.
 */
#include "ravo/framework/schema/document.h"

#include <utility>

namespace ravo::schema {

namespace {

// These keys share the map with other metadata; an entry written under one of them by other code
// replaces the value.
constexpr const char* kSubIndexesKey = "_sub_indexes";
constexpr const char* kScoreKey = "_score";
constexpr const char* kExtraInfoKey = "_extra_info";
constexpr const char* kDSLKey = "_dsl";
constexpr const char* kDenseVectorKey = "_dense_vector";
constexpr const char* kSparseVectorKey = "_sparse_vector";

// The value under key if it has exactly type T, else T's zero value.
template <typename T>
T Read(const std::map<std::string, Any>& meta, const char* key) {
  auto it = meta.find(key);
  // A missing key and a value of another type look alike to the caller. An int 1 stored under
  // "_score" makes Score() return 0.0, the same as no score.
  return it == meta.end() ? T{} : it->second.Get<T>();
}

}  // namespace

Document& Document::WithSubIndexes(std::vector<std::string> indexes) {
  MetaData[kSubIndexesKey] = std::move(indexes);
  return *this;
}
std::vector<std::string> Document::SubIndexes() const {
  return Read<std::vector<std::string>>(MetaData, kSubIndexesKey);
}

Document& Document::WithScore(double score) {
  MetaData[kScoreKey] = score;
  return *this;
}
double Document::Score() const { return Read<double>(MetaData, kScoreKey); }

Document& Document::WithExtraInfo(std::string extra) {
  MetaData[kExtraInfoKey] = std::move(extra);
  return *this;
}
std::string Document::ExtraInfo() const { return Read<std::string>(MetaData, kExtraInfoKey); }

Document& Document::WithDSLInfo(std::map<std::string, Any> dsl) {
  MetaData[kDSLKey] = std::move(dsl);
  return *this;
}
std::map<std::string, Any> Document::DSLInfo() const {
  return Read<std::map<std::string, Any>>(MetaData, kDSLKey);
}

Document& Document::WithDenseVector(std::vector<double> vector) {
  MetaData[kDenseVectorKey] = std::move(vector);
  return *this;
}
std::vector<double> Document::DenseVector() const {
  return Read<std::vector<double>>(MetaData, kDenseVectorKey);
}

Document& Document::WithSparseVector(std::map<int, double> sparse) {
  MetaData[kSparseVectorKey] = std::move(sparse);
  return *this;
}
std::map<int, double> Document::SparseVector() const {
  return Read<std::map<int, double>>(MetaData, kSparseVectorKey);
}

}  // namespace ravo::schema
