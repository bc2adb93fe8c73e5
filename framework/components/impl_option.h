// Implementation-specific options, shared by the option records of chat
// models, tools and prompts.
//
// An option record of those packages holds, in `implSpecificOptFn`, a
// std::function<void(T*)> for the option record T of one implementation. The
// function's type identifies the record it applies to, so an implementation
// applies exactly the options made for it and ignores the rest.
#pragma once

#include <functional>
#include <vector>

#include "ravo/platform/any.h"

namespace ravo::components {

// The Any to store in an option record for a function on T.
template <typename T>
Any ImplSpecificOptFn(std::function<void(T*)> fn) {
  return Any(std::move(fn));
}

// Starts from `base` and applies, in order, every option made for T.
template <typename T, typename Opt>
T ApplyImplSpecificOptions(T base, const std::vector<Opt>& opts) {
  for (const Opt& o : opts) {
    if (auto* fn = o.implSpecificOptFn.template As<std::function<void(T*)>>(); fn != nullptr && *fn) (*fn)(&base);
  }
  return base;
}

}  // namespace ravo::components
