/*
 * Turns a reported value into the retriever's own record by trying the accepted types in turn,
 * with the first match deciding.
 */
#include "ravo/framework/components/retriever/callback_extra.h"

namespace ravo::retriever {

std::shared_ptr<CallbackInput> ConvCallbackInput(const Any& src) {
  // Shares the record with the sender, and a null reference held in the value comes back as null,
  // just like an unknown type.
  if (auto* p = src.As<std::shared_ptr<CallbackInput>>()) return *p;
  if (auto* v = src.As<CallbackInput>()) return std::make_shared<CallbackInput>(*v);
  if (auto* query = src.As<std::string>()) {
    auto in = std::make_shared<CallbackInput>();
    in->Query = *query;
    return in;
  }
  return nullptr;
}

std::shared_ptr<CallbackOutput> ConvCallbackOutput(const Any& src) {
  if (auto* p = src.As<std::shared_ptr<CallbackOutput>>()) return *p;
  if (auto* v = src.As<CallbackOutput>()) return std::make_shared<CallbackOutput>(*v);
  if (auto* docs = src.As<std::vector<std::shared_ptr<schema::Document>>>()) {
    auto out = std::make_shared<CallbackOutput>();
    out->Docs = *docs;
    return out;
  }
  return nullptr;
}

}  // namespace ravo::retriever
