/*
 * Turns the generic payload of a loader or transformer callback into its typed record. Each
 * converter first looks for the record through AsRecord, then for the plain value, which it puts
 * into a fresh record with that one field set.
 */
#include "ravo/framework/components/document/callback_extra.h"

namespace ravo::document {

namespace {

using Docs = std::vector<std::shared_ptr<schema::Document>>;

// The record R itself, or nullptr.
template <typename R>
std::shared_ptr<R> AsRecord(const Any& src) {
  // Returns the very object that was reported. A stored null pointer comes out as nullptr too, so
  // the converters go on to their plain-value check before giving up.
  if (auto* p = src.As<std::shared_ptr<R>>()) return *p;
  if (auto* v = src.As<R>()) return std::make_shared<R>(*v);
  return nullptr;
}

}  // namespace

std::shared_ptr<LoaderCallbackInput> ConvLoaderCallbackInput(const Any& src) {
  if (auto rec = AsRecord<LoaderCallbackInput>(src)) return rec;
  if (auto* source = src.As<Source>()) {
    auto in = std::make_shared<LoaderCallbackInput>();
    in->Source = *source;
    return in;
  }
  return nullptr;
}

std::shared_ptr<LoaderCallbackOutput> ConvLoaderCallbackOutput(const Any& src) {
  if (auto rec = AsRecord<LoaderCallbackOutput>(src)) return rec;
  if (auto* docs = src.As<Docs>()) {
    auto out = std::make_shared<LoaderCallbackOutput>();
    // Copies the list but not the documents, which stay shared with the payload. Source stays
    // empty, as a bare list does not tell it.
    out->Docs = *docs;
    return out;
  }
  return nullptr;
}

std::shared_ptr<TransformerCallbackInput> ConvTransformerCallbackInput(const Any& src) {
  if (auto rec = AsRecord<TransformerCallbackInput>(src)) return rec;
  // Input and output lists have the same type, so the payload cannot show which it is; the caller
  // decides by the converter it picks.
  if (auto* docs = src.As<Docs>()) {
    auto in = std::make_shared<TransformerCallbackInput>();
    in->Input = *docs;
    return in;
  }
  return nullptr;
}

std::shared_ptr<TransformerCallbackOutput> ConvTransformerCallbackOutput(const Any& src) {
  if (auto rec = AsRecord<TransformerCallbackOutput>(src)) return rec;
  if (auto* docs = src.As<Docs>()) {
    auto out = std::make_shared<TransformerCallbackOutput>();
    out->Output = *docs;
    return out;
  }
  return nullptr;
}

}  // namespace ravo::document
