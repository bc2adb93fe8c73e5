/*
 * Supplies the typed metadata values with their registered names and joining rules, and reads some
 * of them back from messages. RegisterTypes runs once, whichever caller comes first, and pairs
 * each type with LastValue or FirstNonEmpty. The getters differ only in key and type: ReadExtra
 * does their lookup and reports absence through the bool.
 */
#include "ravo/ext/components/model/zel/extras.h"

#include <mutex>
#include <vector>

#include "ravo/framework/internal/concat.h"
#include "ravo/framework/schema/register.h"

namespace ravo::zel {

namespace {

template <typename T>
Result<T> LastValue(const std::vector<T>& items) {
  // back() on an empty vector is undefined, so an empty list joins to a default value.
  if (items.empty()) return T{};
  return items.back();
}

// An id stays with the first chunk that has one: "", "a", "b" join to "a".
template <typename T>
Result<T> FirstNonEmpty(const std::vector<T>& items) {
  for (const T& v : items) {
    if (!v.value.empty()) return v;
  }
  return T{};
}

// Tries the named type T before its bare form Plain. A null message, a missing key and a value of
// neither type all give the same {default, false}.
template <typename T, typename Plain>
std::pair<Plain, bool> ReadExtra(const schema::MessagePtr& msg, const char* key) {
  if (!msg) return {Plain{}, false};
  auto it = msg->Extra.find(key);
  if (it == msg->Extra.end()) return {Plain{}, false};
  if (const T* typed = it->second.As<T>()) return {typed->value, true};
  if (const Plain* plain = it->second.As<Plain>()) return {*plain, true};
  return {Plain{}, false};
}

}  // namespace

void RegisterTypes() {
  // Callers on several threads wait here until the one registration is complete.
  static std::once_flag once;
  std::call_once(once, [] {
    schema::RegisterName<RequestID>("_ravo_ext_zel_request_id");
    schema::RegisterName<ModelName>("_ravo_ext_zel_model_name");
    schema::RegisterName<ServiceTier>("_ravo_ext_zel_service_tier");
    schema::RegisterName<ContextID>("_ravo_ext_zel_context_id");
    schema::RegisterName<ResponseID>("_ravo_ext_zel_response_id");
    schema::RegisterName<ResponseCacheExpireAt>("_ravo_ext_zel_response_cache_expire_at");
    internal::RegisterStreamChunkConcatFunc<RequestID>(&LastValue<RequestID>);
    internal::RegisterStreamChunkConcatFunc<ModelName>(&LastValue<ModelName>);
    internal::RegisterStreamChunkConcatFunc<ServiceTier>(&LastValue<ServiceTier>);
    internal::RegisterStreamChunkConcatFunc<ResponseCacheExpireAt>(&LastValue<ResponseCacheExpireAt>);
    internal::RegisterStreamChunkConcatFunc<ContextID>(&FirstNonEmpty<ContextID>);
    internal::RegisterStreamChunkConcatFunc<ResponseID>(&FirstNonEmpty<ResponseID>);
  });
}

namespace {
// Registration before main, so that checkpoints holding these values decode
// in programs that never called the chat model yet.
[[maybe_unused]] const bool kRegistered = (RegisterTypes(), true);
}  // namespace

std::pair<std::string, bool> GetResponseID(const schema::MessagePtr& msg) {
  return ReadExtra<ResponseID, std::string>(msg, kExtraResponseID);
}

std::pair<int64_t, bool> GetCacheExpireAt(const schema::MessagePtr& msg) {
  return ReadExtra<ResponseCacheExpireAt, int64_t>(msg, kExtraResponseCacheExpireAt);
}

std::pair<std::string, bool> GetRequestID(const schema::MessagePtr& msg) {
  return ReadExtra<RequestID, std::string>(msg, kExtraRequestID);
}

}  // namespace ravo::zel
