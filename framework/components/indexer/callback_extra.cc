/*
 * Turns an indexer callback's payload into its typed record: documents on the way in, their IDs on
 * the way out.
 */
#include "ravo/framework/components/indexer/callback_extra.h"

namespace ravo::indexer {

std::shared_ptr<CallbackInput> ConvCallbackInput(const Any& src) {
  if (auto* p = src.As<std::shared_ptr<CallbackInput>>()) return *p;
  if (auto* v = src.As<CallbackInput>()) return std::make_shared<CallbackInput>(*v);
  if (auto* docs = src.As<std::vector<std::shared_ptr<schema::Document>>>()) {
    auto in = std::make_shared<CallbackInput>();
    // The new vector holds the same document pointers, so a change made to a document through the
    // record is seen by the other holders.
    in->Docs = *docs;
    return in;
  }
  return nullptr;
}

std::shared_ptr<CallbackOutput> ConvCallbackOutput(const Any& src) {
  if (auto* p = src.As<std::shared_ptr<CallbackOutput>>()) return *p;
  if (auto* v = src.As<CallbackOutput>()) return std::make_shared<CallbackOutput>(*v);
  if (auto* ids = src.As<std::vector<std::string>>()) {
    auto out = std::make_shared<CallbackOutput>();
    // Only the IDs are filled in; the rest of the record keeps its defaults.
    out->IDs = *ids;
    return out;
  }
  return nullptr;
}

}  // namespace ravo::indexer
