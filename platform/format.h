// printf-style texts and errors in one call.
//
//   Errorf("failed to send request: %w", err)
//
// Verbs: %v (default form of any value, see Any::String), %s (text; errors
// print their message), %d (integers), %f and %.Nf (floats), %q (quoted
// text), %x (hexadecimal integers), %t (booleans), %T (the argument's type
// text), %w (an error's message; in Errorf the first %w argument becomes the
// wrapped cause, so Is/As still find it) and %% (a percent sign). A verb
// without an argument prints "%!v(MISSING)"; surplus arguments are ignored.
//
// Arguments are passed by reference and printed through the type layer, so
// any type TypeOf accepts can be printed; an `Any` argument prints what it holds.
#pragma once

#include <string>
#include <string_view>

#include "ravo/platform/any.h"

namespace ravo {

// One argument: a typed pointer to the caller's value.
struct FmtArg {
  const Type* type = nullptr;
  const void* ptr = nullptr;
  std::string_view text;  // set for C strings and string views
  bool is_text = false;

  template <typename T>
  FmtArg(const T& v) {  // NOLINT: implicit on purpose
    using D = std::decay_t<T>;
    if constexpr (std::is_convertible_v<const T&, std::string_view> && !std::is_same_v<D, std::string>) {
      text = std::string_view(v);
      is_text = true;
    } else if constexpr (std::is_same_v<D, Any>) {
      type = v.type();
      ptr = v.data();
    } else if constexpr (std::is_same_v<D, char>) {
      text = std::string_view(&v, 1);
      is_text = true;
    } else {
      type = TypeOf<D>();
      ptr = &v;
    }
  }
};

namespace format_internal {
std::string Format(std::string_view fmt, const FmtArg* args, size_t n, Error* cause);
}

template <typename... A>
std::string Sprintf(std::string_view fmt, const A&... args) {
  const FmtArg list[] = {FmtArg(args)..., FmtArg(0)};
  return format_internal::Format(fmt, list, sizeof...(A), nullptr);
}

template <typename... A>
Error Errorf(std::string_view fmt, const A&... args) {
  const FmtArg list[] = {FmtArg(args)..., FmtArg(0)};
  Error cause;
  std::string msg = format_internal::Format(fmt, list, sizeof...(A), &cause);
  if (cause) return Error::Wrap(std::move(msg), std::move(cause));
  return Error::New(std::move(msg));
}

// The default printed form of a typed value (what %v prints).
std::string FormatValue(const Type* t, const void* p);

}  // namespace ravo
