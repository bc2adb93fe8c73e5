#include "ravo/framework/schema/message.h"

#include <utility>

#include "ravo/platform/brace_format.h"
#include "ravo/platform/format.h"
#include "ravo/platform/jinja.h"
#include "ravo/platform/text_template.h"

namespace ravo::schema {

namespace {

// A tool call field by field, with names; see Message::String.
void AppendToolCall(std::string& out, const ToolCall& tc) {
  out += "{Index:";
  out += tc.Index ? std::to_string(*tc.Index) : "<nil>";
  out += " ID:" + tc.ID;
  out += " Type:" + tc.Type;
  out += " Function:{Name:" + tc.Function.Name + " Arguments:" + tc.Function.Arguments + "}";
  out += " Extra:" + FormatValue(TypeOf<std::map<std::string, Any>>(), &tc.Extra);
  out += "}";
}

// Formats one text in the given syntax.
Result<std::string> FormatText(std::string_view text, const std::map<std::string, Any>& variables,
                               FormatType formatType) {
  switch (formatType.value) {
    case 0: return FormatBraces(text, variables);
    case 1:
      // A variable the template uses but the map lacks is an error.
      return ExecuteTextTemplate("template", text, variables, /*missingKeyError=*/true);
    case 2: {
      // One environment per process, with the statements that reach other
      // templates disabled.
      auto env = SafeJinjaEnvironment();
      if (!env.ok()) return env.error();
      return (*env)->Render("string", text, variables);
    }
    default: return Errorf("unknown format type: %v", formatType);
  }
}

// Formats the URL of a part's referenced record into a fresh copy of that
// record, so that the template's record keeps its placeholder.
template <typename R>
Error FormatURL(std::shared_ptr<R>& record, const std::map<std::string, Any>& variables,
                FormatType formatType) {
  if (!record) return nullptr;
  auto url = FormatText(record->URL, variables, formatType);
  if (!url.ok()) return url.error();
  auto copy = std::make_shared<R>(*record);
  copy->URL = std::move(url).value();
  record = std::move(copy);
  return nullptr;
}

}  // namespace

std::string Message::String() const {
  std::string out = Role.value + ": " + Content;
  if (!ReasoningContent.empty()) {
    out += "\nreasoning content:\n";
    out += ReasoningContent;
  }
  if (!ToolCalls.empty()) {
    out += "\ntool_calls:\n";
    for (const ToolCall& tc : ToolCalls) {
      if (tc.Index) out += "index[" + std::to_string(*tc.Index) + "]:";
      AppendToolCall(out, tc);
      out += '\n';
    }
  }
  if (!ToolCallID.empty()) out += "\ntool_call_id: " + ToolCallID;
  if (!ToolName.empty()) out += "\ntool_call_name: " + ToolName;
  if (ResponseMeta) {
    out += "\nfinish_reason: " + ResponseMeta->FinishReason;
    if (ResponseMeta->Usage)
      out += "\nusage: " + FormatValue(TypeOf<TokenUsage>(), ResponseMeta->Usage.get());
  }
  return out;
}

Result<std::vector<MessagePtr>> Message::Format(const Context& /*ctx*/,
                                                const std::map<std::string, Any>& variables,
                                                FormatType formatType) const {
  auto content = FormatText(Content, variables, formatType);
  if (!content.ok()) return content.error();

  // The copy owns its list of parts (a vector copy); URL records are still
  // shared with the template until FormatURL replaces them.
  auto copy = std::make_shared<Message>(*this);
  copy->Content = std::move(content).value();
  for (ChatMessagePart& part : copy->MultiContent) {
    Error err;
    if (part.Type == ChatMessagePartTypeText) {
      auto text = FormatText(part.Text, variables, formatType);
      if (!text.ok()) return text.error();
      part.Text = std::move(text).value();
    } else if (part.Type == ChatMessagePartTypeImageURL) {
      err = FormatURL(part.ImageURL, variables, formatType);
    } else if (part.Type == ChatMessagePartTypeAudioURL) {
      err = FormatURL(part.AudioURL, variables, formatType);
    } else if (part.Type == ChatMessagePartTypeVideoURL) {
      err = FormatURL(part.VideoURL, variables, formatType);
    } else if (part.Type == ChatMessagePartTypeFileURL) {
      err = FormatURL(part.FileURL, variables, formatType);
    }
    if (err) return err;
  }
  return std::vector<MessagePtr>{std::move(copy)};
}

MessagePtr SystemMessage(std::string content) {
  auto m = std::make_shared<Message>();
  m->Role = System;
  m->Content = std::move(content);
  return m;
}

MessagePtr UserMessage(std::string content) {
  auto m = std::make_shared<Message>();
  m->Role = User;
  m->Content = std::move(content);
  return m;
}

ToolMessageOption WithToolName(std::string name) {
  return ToolMessageOption{[name = std::move(name)](ToolMessageOptions* o) { o->ToolName = name; }};
}

MessagePtr ToolMessage(std::string content, std::string toolCallID,
                       const std::vector<ToolMessageOption>& opts) {
  ToolMessageOptions o;
  for (const auto& opt : opts) {
    if (opt.apply) opt.apply(&o);
  }
  auto m = std::make_shared<Message>();
  m->Role = Tool;
  m->Content = std::move(content);
  m->ToolCallID = std::move(toolCallID);
  m->ToolName = std::move(o.ToolName);
  return m;
}

}  // namespace ravo::schema
