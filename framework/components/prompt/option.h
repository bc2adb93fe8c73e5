// Per-call options of chat templates: only implementation-specific ones, a
// function on the option record T of one implementation stored as an `Any`
// whose type identifies T. `GetImplSpecificOptions` applies, in order, the
// options made for T and ignores the others.
#pragma once

#include <functional>
#include <type_traits>
#include <vector>

#include "ravo/framework/components/impl_option.h"
#include "ravo/platform/any.h"

namespace ravo::prompt {

struct Option {
  // A std::function<void(T*)> for the implementation's record T, or absent.
  Any implSpecificOptFn;
};

template <typename T>
Option WrapImplSpecificOptFn(std::type_identity_t<std::function<void(T*)>> fn) {
  return Option{components::ImplSpecificOptFn<T>(std::move(fn))};
}

template <typename T>
T GetImplSpecificOptions(T base, const std::vector<Option>& opts) {
  return components::ApplyImplSpecificOptions(std::move(base), opts);
}

}  // namespace ravo::prompt
