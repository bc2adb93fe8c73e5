/*
 * Wraps each setting in a closure that writes one field of RequestOptions once a call's options
 * are applied, so creating an option changes nothing by itself.
 */
#include "ravo/ext/components/model/openai/option.h"

#include <utility>

namespace ravo::openai {

model::Option WithExtraFields(std::map<std::string, Any> extraFields) {
  // The lambda owns its map and is not mutable, so the assignment copies the map out and the
  // option stays usable for further calls; entries already in the field are replaced, not merged.
  return model::WrapImplSpecificOptFn<RequestOptions>(
      [extraFields = std::move(extraFields)](RequestOptions* o) { o->ExtraFields = extraFields; });
}

model::Option WithReasoningEffort(std::string effort) {
  return model::WrapImplSpecificOptFn<RequestOptions>(
      [effort = std::move(effort)](RequestOptions* o) { o->ReasoningEffort = effort; });
}

model::Option WithExtraHeader(std::map<std::string, std::string> header) {
  return model::WrapImplSpecificOptFn<RequestOptions>(
      [header = std::move(header)](RequestOptions* o) { o->ExtraHeader = header; });
}

model::Option WithRequestBodyModifier(RequestBodyModifier modifier) {
  return model::WrapImplSpecificOptFn<RequestOptions>(
      [modifier = std::move(modifier)](RequestOptions* o) { o->RequestBodyModifier = modifier; });
}

model::Option WithMaxCompletionTokens(int maxCompletionTokens) {
  return model::WrapImplSpecificOptFn<RequestOptions>(
      [maxCompletionTokens](RequestOptions* o) { o->MaxCompletionTokens = maxCompletionTokens; });
}

}  // namespace ravo::openai
