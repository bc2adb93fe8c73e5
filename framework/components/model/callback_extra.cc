/*
 * Turns a chat model callback's payload into its typed record, whether it holds the record or just
 * the messages.
 */
#include "ravo/framework/components/model/callback_extra.h"

namespace ravo::model {

std::shared_ptr<CallbackInput> ConvCallbackInput(const Any& src) {
  if (auto* p = src.As<std::shared_ptr<CallbackInput>>()) return *p;
  if (auto* v = src.As<CallbackInput>()) return std::make_shared<CallbackInput>(*v);
  if (auto* msgs = src.As<std::vector<schema::MessagePtr>>()) {
    auto in = std::make_shared<CallbackInput>();
    in->Messages = *msgs;
    return in;
  }
  return nullptr;
}

std::shared_ptr<CallbackOutput> ConvCallbackOutput(const Any& src) {
  if (auto* p = src.As<std::shared_ptr<CallbackOutput>>()) return *p;
  if (auto* v = src.As<CallbackOutput>()) return std::make_shared<CallbackOutput>(*v);
  // Tests that the payload holds a message pointer, not that this pointer is set.
  if (auto* msg = src.As<schema::MessagePtr>()) {
    auto out = std::make_shared<CallbackOutput>();
    // Config and TokenUsage stay null for a plain message, so handlers must check them before use.
    out->Message = *msg;
    return out;
  }
  return nullptr;
}

}  // namespace ravo::model
