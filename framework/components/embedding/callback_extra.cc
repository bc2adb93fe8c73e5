/*
 * Turns an embedding callback's payload into its typed record, trying the shared record, the
 * record by value and the plain list in turn.
 */
#include "ravo/framework/components/embedding/callback_extra.h"

namespace ravo::embedding {

std::shared_ptr<CallbackInput> ConvCallbackInput(const Any& src) {
  // A stored null pointer is returned as it is, so the result can be null even when the payload
  // type matches.
  if (auto* p = src.As<std::shared_ptr<CallbackInput>>()) return *p;
  if (auto* v = src.As<CallbackInput>()) return std::make_shared<CallbackInput>(*v);
  if (auto* texts = src.As<std::vector<std::string>>()) {
    auto in = std::make_shared<CallbackInput>();
    // Copied, so the record does not depend on src staying alive.
    in->Texts = *texts;
    return in;
  }
  return nullptr;
}

std::shared_ptr<CallbackOutput> ConvCallbackOutput(const Any& src) {
  if (auto* p = src.As<std::shared_ptr<CallbackOutput>>()) return *p;
  if (auto* v = src.As<CallbackOutput>()) return std::make_shared<CallbackOutput>(*v);
  if (auto* vectors = src.As<std::vector<std::vector<double>>>()) {
    auto out = std::make_shared<CallbackOutput>();
    out->Embeddings = *vectors;
    return out;
  }
  return nullptr;
}

}  // namespace ravo::embedding
