/*
 * Builds the default chat template and runs it in one pass over the held templates, stopping at
 * the first error. The context returned by the start report replaces the incoming one, so the
 * templates and the closing report both work with what the handlers returned. The two closing
 * reports exclude each other.
 */
#include <memory>
#include <utility>

#include "ravo/framework/callbacks/interface.h"
#include "ravo/framework/components/prompt/callback_extra.h"
#include "ravo/framework/components/prompt/interface.h"

namespace ravo::prompt {

std::shared_ptr<DefaultChatTemplate> FromMessages(schema::FormatType formatType,
                                                  std::vector<MessagesTemplatePtr> templates) {
  return std::make_shared<DefaultChatTemplate>(formatType, std::move(templates));
}

Result<std::vector<schema::MessagePtr>> DefaultChatTemplate::Format(
    const Context& parent, const std::map<std::string, Any>& variables, const std::vector<Option>&) {
  Context ctx = callbacks::EnsureRunInfo(parent, GetType(), components::ComponentOfChatTemplate);
  // The records are built only when some handler may read them.
  const bool report = callbacks::HasHandlers(ctx);
  if (report) {
    auto in = std::make_shared<CallbackInput>();
    in->Variables = variables;
    in->Templates = templates_;
    ctx = callbacks::OnStart(ctx, in);
  }

  std::vector<schema::MessagePtr> result;
  // One slot per template is only a starting size; a template may yield several messages or none.
  result.reserve(templates_.size());
  for (const MessagesTemplatePtr& t : templates_) {
    // A null entry takes the same failure path as a failing template instead of being
    // dereferenced.
    Result<std::vector<schema::MessagePtr>> msgs =
        t ? t->Format(ctx, variables, formatType_)
          : Result<std::vector<schema::MessagePtr>>(Error::New("template is nil"));
    if (!msgs.ok()) {
      if (report) callbacks::OnError(ctx, msgs.error());
      return msgs.error();
    }
    for (schema::MessagePtr& m : msgs.value()) result.push_back(std::move(m));
  }

  if (report) {
    auto out = std::make_shared<CallbackOutput>();
    // Copied, not moved, because the same list is still returned below.
    out->Result = result;
    out->Templates = templates_;
    callbacks::OnEnd(ctx, out);
  }
  return result;
}

}  // namespace ravo::prompt
