/*
 * Turns a reported value into the tool's own record; a plain text counts as arguments in one
 * function and as the response in the other, so the caller must choose by the moment reported.
 */
#include "ravo/framework/components/tool/callback_extra.h"

namespace ravo::tool {

std::shared_ptr<CallbackInput> ConvCallbackInput(const Any& src) {
  if (auto* p = src.As<std::shared_ptr<CallbackInput>>()) return *p;
  if (auto* v = src.As<CallbackInput>()) return std::make_shared<CallbackInput>(*v);
  if (auto* text = src.As<std::string>()) {
    auto in = std::make_shared<CallbackInput>();
    // Stored unparsed, so a reader has to decode the JSON itself.
    in->ArgumentsInJSON = *text;
    return in;
  }
  return nullptr;
}

std::shared_ptr<CallbackOutput> ConvCallbackOutput(const Any& src) {
  if (auto* p = src.As<std::shared_ptr<CallbackOutput>>()) return *p;
  if (auto* v = src.As<CallbackOutput>()) return std::make_shared<CallbackOutput>(*v);
  if (auto* text = src.As<std::string>()) {
    auto out = std::make_shared<CallbackOutput>();
    out->Response = *text;
    return out;
  }
  return nullptr;
}

}  // namespace ravo::tool
