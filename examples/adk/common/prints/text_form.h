// Text forms of values held in an `Any`.
//
// An Any keeps a value's type but not its member functions, so a printer
// holding an interrupt's info cannot ask it for its own text. A record type
// with a `std::string String() const` member is made known here once
// (`RegisterTextForm<T>()`); afterwards `TextForm` gives that text for any
// Any holding a T or a non-null `std::shared_ptr<T>`.
//
// Thread-safe: registration and lookup take one lock.
#pragma once

#include <concepts>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "ravo/platform/any.h"

namespace ravo::examples::prints {

namespace text_form_internal {
void Add(const Type* t, std::function<std::optional<std::string>(const void*)> fn);
}  // namespace text_form_internal

template <typename T>
  requires requires(const T& v) {
    { v.String() } -> std::convertible_to<std::string>;
  }
void RegisterTextForm() {
  text_form_internal::Add(TypeOf<T>(), [](const void* p) -> std::optional<std::string> {
    return static_cast<const T*>(p)->String();
  });
  text_form_internal::Add(TypeOf<std::shared_ptr<T>>(), [](const void* p) -> std::optional<std::string> {
    const auto& ref = *static_cast<const std::shared_ptr<T>*>(p);
    if (ref == nullptr) return std::nullopt;
    return ref->String();
  });
}

// The registered text of `v`, or nothing when its type has none (or it is a
// null reference, or absent).
std::optional<std::string> TextForm(const Any& v);

}  // namespace ravo::examples::prints
