// Per-call options of chat models.
//
// `Options` holds the settings every implementation understands; an absent
// field means the implementation's configured default applies. An `Option`
// carries one change: either a function on `Options` (a common option, made
// by the With... functions below) or a function on the option record of one
// implementation (made by `WrapImplSpecificOptFn<T>`), stored as an `Any`
// whose type identifies T.
//
// An implementation reads a call's options in two passes:
//
//   model::Options common = model::GetCommonOptions(defaults, opts);
//   MyOptions mine = model::GetImplSpecificOptions(MyOptions{...}, opts);
//
// Options apply in order, so the last one of a kind wins; options made for
// another implementation's record are ignored.
//
// Thread-safety: option records are built per call and not shared.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "ravo/framework/components/impl_option.h"
#include "ravo/framework/schema/tool.h"
#include "ravo/platform/any.h"

namespace ravo::model {

struct Options {
  std::optional<float> Temperature;
  std::optional<int> MaxTokens;
  std::optional<std::string> Model;
  std::optional<float> TopP;
  std::optional<std::vector<std::string>> Stop;
  // When present, even if empty, replaces the tools bound to the model for
  // this call.
  std::optional<std::vector<schema::ToolInfo>> Tools;
  std::optional<schema::ToolChoice> ToolChoice;
};

// One option: a common-option function or an implementation-specific one.
struct Option {
  std::function<void(Options*)> apply;
  // A std::function<void(T*)> for the implementation's record T, or absent.
  Any implSpecificOptFn;
};

Option WithTemperature(float temperature);
Option WithMaxTokens(int maxTokens);
Option WithModel(std::string name);
Option WithTopP(float topP);
Option WithStop(std::vector<std::string> stop);
Option WithTools(std::vector<schema::ToolInfo> tools);
Option WithToolChoice(schema::ToolChoice toolChoice);

// An option that changes the option record T of one implementation.
template <typename T>
Option WrapImplSpecificOptFn(std::type_identity_t<std::function<void(T*)>> fn) {
  Option o;
  o.implSpecificOptFn = Any(std::move(fn));
  return o;
}

// `base` (the implementation's defaults) with every common option applied
// in order.
Options GetCommonOptions(Options base, const std::vector<Option>& opts);

// `base` with every option made for T applied in order; others are ignored.
template <typename T>
T GetImplSpecificOptions(T base, const std::vector<Option>& opts) {
  return components::ApplyImplSpecificOptions(std::move(base), opts);
}

}  // namespace ravo::model
