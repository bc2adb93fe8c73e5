/*
 * Defines the JSON form of a chat message through private wire records, because its content may be
 * a text or a list of parts. Marshal picks the record that fits and lets WriteMessage fill it.
 * Unmarshal takes the content as an untyped value first and then sorts it into Content or
 * MultiContent. The reasoning text and the refusal are only read, never written.
 */
#include "ravo/ext/libs/acl/openai/chat.h"

#include "ravo/platform/json.h"

namespace ravo::acl::openai {
namespace {

// The written forms of a message: "content" as a text or as a part list.
template <typename C>
struct WireMessage {
  std::string Role;
  C Content;
  std::string Name;
  std::vector<ToolCall> ToolCalls;
  std::string ToolCallID;
};
using WireTextMessage = WireMessage<std::string>;
using WirePartsMessage = WireMessage<std::vector<ChatMessagePart>>;

// What an answer's message may hold; "content" may be a text, a part list
// or null.
struct WireAnswerMessage {
  std::string Role;
  Any Content;
  std::string Name;
  std::vector<ToolCall> ToolCalls;
  std::string ToolCallID;
  std::string ReasoningContent;
  std::string Refusal;
};

// The field list is shared so that reading and writing use the same keys. "content" has no
// omitempty, so an empty text is still written, as for a message made only of tool calls.
#define RAVO_WIRE_MESSAGE_FIELDS                                                                             \
  RAVO_FIELD(Role, R"(json:"role")"), RAVO_FIELD(Content, R"(json:"content")"),                              \
      RAVO_FIELD(Name, R"(json:"name,omitempty")"), RAVO_FIELD(ToolCalls, R"(json:"tool_calls,omitempty")"), \
      RAVO_FIELD(ToolCallID, R"(json:"tool_call_id,omitempty")")

RAVO_DESCRIBE(WireTextMessage, RAVO_WIRE_MESSAGE_FIELDS)
RAVO_DESCRIBE(WirePartsMessage, RAVO_WIRE_MESSAGE_FIELDS)
RAVO_DESCRIBE(WireAnswerMessage, RAVO_WIRE_MESSAGE_FIELDS,
              RAVO_FIELD(ReasoningContent, R"(json:"reasoning_content,omitempty")"),
              RAVO_FIELD(Refusal, R"(json:"refusal,omitempty")"))

#undef RAVO_WIRE_MESSAGE_FIELDS

template <typename W, typename C>
Error WriteMessage(const ChatCompletionMessage& m, C content, std::string* out) {
  W w;
  w.Role = m.Role;
  w.Content = std::move(content);
  w.Name = m.Name;
  w.ToolCalls = m.ToolCalls;
  w.ToolCallID = m.ToolCallID;
  // The text is built in full before it is appended, so a failure adds nothing to out.
  Result<std::string> text = MarshalJSON(w);
  if (!text.ok()) return text.error();
  *out += *text;
  return nullptr;
}

}  // namespace
}  // namespace ravo::acl::openai

namespace ravo {

Error JSONSelf<acl::openai::ChatCompletionMessage>::Marshal(const acl::openai::ChatCompletionMessage& m,
                                                            std::string* out) {
  using namespace acl::openai;
  // Parts win: when both fields are set, Content is not written.
  if (!m.MultiContent.empty()) return WriteMessage<WirePartsMessage>(m, m.MultiContent, out);
  return WriteMessage<WireTextMessage>(m, m.Content, out);
}

Error JSONSelf<acl::openai::ChatCompletionMessage>::Unmarshal(std::string_view text,
                                                              acl::openai::ChatCompletionMessage* m) {
  using namespace acl::openai;
  WireAnswerMessage w;
  // Parsing goes to a local record first, so input that fails here leaves *m as it was.
  if (Error err = UnmarshalJSON(text, &w)) return err;
  *m = ChatCompletionMessage{};
  m->Role = std::move(w.Role);
  m->Name = std::move(w.Name);
  m->ToolCalls = std::move(w.ToolCalls);
  m->ToolCallID = std::move(w.ToolCallID);
  m->ReasoningContent = std::move(w.ReasoningContent);
  m->Refusal = std::move(w.Refusal);
  // A text is stored directly. Content without a value leaves both content fields empty.
  if (const std::string* s = w.Content.As<std::string>()) {
    m->Content = *s;
  } else if (w.Content.has_value()) {
    // A part list: read it again into the part records.
    Result<std::string> parts = MarshalJSON(w.Content);
    // The untyped list is written back to JSON because only the reader knows how to fill part
    // records. A failure from here on leaves *m partly filled.
    if (!parts.ok()) return parts.error();
    if (Error err = UnmarshalJSON(*parts, &m->MultiContent)) return err;
  }
  return nullptr;
}

}  // namespace ravo
