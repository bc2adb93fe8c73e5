// Chat templates: variables in, messages out.
//
// `ChatTemplate` turns a map of variables into a list of messages.
// `DefaultChatTemplate` (made by `FromMessages`) holds a list of message
// templates and one format type; `Format` formats each template in order and
// joins their messages. It reports its run to callbacks itself (run
// information {"", "Default", "ChatTemplate"} unless a caller set its own):
// the start with a `CallbackInput` {variables, templates}, then either the
// error of the first template that fails (and no messages) or the end with
// a `CallbackOutput` {result, templates}.
//
// Thread-safety: `Format` only reads the template, so one template may be
// used by concurrent runs.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "ravo/framework/components/component.h"
#include "ravo/framework/components/prompt/option.h"
#include "ravo/framework/schema/message.h"
#include "ravo/platform/any.h"
#include "ravo/platform/context.h"
#include "ravo/platform/error.h"

namespace ravo::prompt {

using MessagesTemplatePtr = std::shared_ptr<schema::MessagesTemplate>;

class ChatTemplate {
 public:
  virtual ~ChatTemplate() = default;
  virtual Result<std::vector<schema::MessagePtr>> Format(const Context& ctx,
                                                         const std::map<std::string, Any>& variables,
                                                         const std::vector<Option>& opts = {}) = 0;
};

class DefaultChatTemplate : public ChatTemplate, public components::Typer, public components::Checker {
 public:
  DefaultChatTemplate(schema::FormatType formatType, std::vector<MessagesTemplatePtr> templates)
      : templates_(std::move(templates)), formatType_(formatType) {}

  Result<std::vector<schema::MessagePtr>> Format(const Context& ctx,
                                                 const std::map<std::string, Any>& variables,
                                                 const std::vector<Option>& opts = {}) override;

  std::string GetType() const override { return "Default"; }
  bool IsCallbacksEnabled() const override { return true; }

  const std::vector<MessagesTemplatePtr>& templates() const { return templates_; }
  schema::FormatType formatType() const { return formatType_; }

 private:
  const std::vector<MessagesTemplatePtr> templates_;
  const schema::FormatType formatType_;
};

std::shared_ptr<DefaultChatTemplate> FromMessages(schema::FormatType formatType,
                                                  std::vector<MessagesTemplatePtr> templates);

// FromMessages(schema::FString, schema::SystemMessage("You are {role}."), ...)
template <typename... Ts>
  requires(sizeof...(Ts) > 0 && (std::is_convertible_v<Ts, MessagesTemplatePtr> && ...))
std::shared_ptr<DefaultChatTemplate> FromMessages(schema::FormatType formatType, Ts&&... templates) {
  return FromMessages(formatType,
                      std::vector<MessagesTemplatePtr>{MessagesTemplatePtr(std::forward<Ts>(templates))...});
}

}  // namespace ravo::prompt
