/*
 * Builds, copies and adjusts agent events, and gives run paths and message variants their encoded
 * forms, both as JSON text and as binary records. Both encoders of a variant go through one helper
 * that reads the stream to its end and joins the chunks; both decoders turn the joined message
 * back into a one-chunk stream. The JSON decoders work on local values and assign the target last,
 * so a failed decode leaves the target as it was. Type registration runs behind a once flag and is
 * triggered by a static initializer as well as by direct calls.
 */
#include "ravo/framework/adk/interface.h"
#include "ravo/framework/adk/runner.h"

#include <map>
#include <mutex>
#include <string_view>

#include "ravo/framework/internal/serialization/serializer.h"
#include "ravo/framework/schema/concat.h"
#include "ravo/framework/schema/register.h"
#include "ravo/platform/eof.h"
#include "ravo/platform/format.h"
#include "ravo/platform/json.h"
#include "ravo/platform/ordered_map.h"

namespace ravo::adk {

Result<MessagePtr> MessageVariant::GetMessage() const {
  if (!IsStreaming) return Message;
  return schema::ConcatMessageStream(MessageStream);
}

AgentEventPtr EventFromMessage(MessagePtr msg, MessageStreamReader msgStream, RoleType role, std::string toolName) {
  auto v = std::make_shared<MessageVariant>();
  // The flag is derived from the reader's presence, so it must be set before the reader is moved
  // away below.
  v->IsStreaming = static_cast<bool>(msgStream);
  v->Message = std::move(msg);
  v->MessageStream = std::move(msgStream);
  v->Role = std::move(role);
  v->ToolName = std::move(toolName);
  auto e = std::make_shared<AgentEvent>();
  e->Output = std::make_shared<AgentOutput>();
  e->Output->MessageOutput = std::move(v);
  return e;
}

std::shared_ptr<AgentAction> NewTransferToAgentAction(std::string destAgentName) {
  auto a = std::make_shared<AgentAction>();
  a->TransferToAgent = std::make_shared<TransferToAgentAction>(TransferToAgentAction{std::move(destAgentName)});
  return a;
}

// The pair buffers without bound, so the event can be sent before anyone holds the iterator.
// Closing afterwards makes the second `Next()` return {null, false} instead of waiting, and it
// must come last because a send after it panics.
AgentEventIterator genErrorIter(Error err) {
  auto [iter, gen] = NewAsyncIteratorPair<AgentEventPtr>();
  auto e = std::make_shared<AgentEvent>();
  e->Err = std::move(err);
  gen.Send(std::move(e));
  gen.Close();
  return iter;
}

// Needs a non-null event. The `const` covers only the pointer: for a streaming message the source
// event itself is changed, because its reader is replaced. `Action` is shared, so a later change
// to it shows in both events.
AgentEventPtr copyAgentEvent(const AgentEventPtr& e) {
  auto c = std::make_shared<AgentEvent>();
  c->AgentName = e->AgentName;
  c->RunPath = e->RunPath;
  c->Action = e->Action;
  c->Err = e->Err;
  if (!e->Output) return c;
  c->Output = std::make_shared<AgentOutput>();
  c->Output->CustomizedOutput = e->Output->CustomizedOutput;
  const auto& src = e->Output->MessageOutput;
  if (!src) return c;
  auto v = std::make_shared<MessageVariant>();
  v->IsStreaming = src->IsStreaming;
  v->Role = src->Role;
  v->ToolName = src->ToolName;
  if (src->IsStreaming) {
    // The source event was handed over but not yet forwarded: its wrapper is
    // the only one touching the stream now.
    auto copies = src->MessageStream.Copy(2);
    // The source gets one half of the split back, so it stays readable. With chunks a, b, c each
    // half yields a, b, c, in whichever order the two are read.
    src->MessageStream = std::move(copies[0]);
    v->MessageStream = std::move(copies[1]);
  } else {
    // Only the pointer is copied; both events refer to the same message.
    v->Message = src->Message;
  }
  c->Output->MessageOutput = std::move(v);
  return c;
}

// Does nothing for a null event or one without a streaming message. It acts on this event's reader
// alone, so after `copyAgentEvent` the source and the copy each need their own call.
void setAutomaticClose(const AgentEventPtr& e) {
  if (!e || !e->Output || !e->Output->MessageOutput) return;
  auto& v = *e->Output->MessageOutput;
  if (v.IsStreaming && v.MessageStream) v.MessageStream.SetAutomaticClose();
}

namespace {

// A message reference as a self-describing record (null when absent).
Result<std::string> MarshalMessage(const MessagePtr& m) {
  if (!m) return std::string("null");
  return serialization::InternalSerializer().Marshal(Any(m));
}

// The inverse of `MarshalMessage`: JSON null clears `*out` and counts as success, not as an error.
Error UnmarshalMessage(std::string_view text, MessagePtr* out) {
  if (JSONKindOf(text) == "null") {
    out->reset();
    return nullptr;
  }
  return serialization::InternalSerializer().Unmarshal(text, out);
}

using Members = std::map<std::string, std::string_view>;

// The values are views rather than copies, so the parsed text has to outlive the returned map.
// Whatever the parser reports is replaced by one fixed message, to which callers add their own
// prefix.
Result<Members> ParseObject(std::string_view text) {
  Members members;
  if (JSONKindOf(text) != "object" || JSONObjectMembers(text, "object", &members)) {
    return Error::New("not a JSON object");
  }
  return members;
}

}  // namespace

void RegisterTypes() {
  // Calls may come from several translation units before main and from other threads later;
  // `call_once` lets one do the work and makes the others wait until it is finished.
  static std::once_flag once;
  std::call_once(once, [] {
    schema::RegisterTypes();
    // At positions of any type this name is written into the checkpoint, so changing it would
    // leave stored run paths without a matching type.
    schema::RegisterName<std::vector<RunStep>>("ravo_run_step_list");
    schema::RegisterName<adkSerialization>("_ravo_adk_serialization");
    PreDescribe<AgentEventPtr>();
    PreDescribe<std::shared_ptr<AgentInput>>();
  });
}

namespace {
// The comma expression calls `RegisterTypes` for its effect while this constant is initialized;
// the value itself is not used.
[[maybe_unused]] const bool kRegistered = (RegisterTypes(), true);
}  // namespace

}  // namespace ravo::adk

namespace ravo {

Error JSONSelf<adk::RunStep>::Marshal(const adk::RunStep& s, std::string* out) {
  auto name = MarshalJSON(s.String());
  if (!name.ok()) return Errorf("failed to encode run step: %w", name.error());
  *out = "{\"AgentName\":" + *name + "}";
  return nullptr;
}

// A missing or null AgentName gives a step with an empty name, while a value such as 5 is an
// error. Other members are ignored. A bare null is not an object and fails here, which is why the
// list decoder tests for it first.
Error JSONSelf<adk::RunStep>::Unmarshal(std::string_view text, adk::RunStep* s) {
  auto j = adk::ParseObject(text);
  if (!j.ok()) return Errorf("failed to decode run step: %w", j.error());
  auto it = j->find("AgentName");
  if (it == j->end() || JSONKindOf(it->second) == "null") {
    *s = adk::RunStep();
    return nullptr;
  }
  std::string name;
  if (JSONKindOf(it->second) != "string" || UnmarshalJSON(it->second, &name)) {
    return Errorf("failed to decode run step: %w", Error::New("AgentName is not a string"));
  }
  *s = adk::RunStep(std::move(name));
  return nullptr;
}

// An empty path becomes []. `*out` is written only after every step has been encoded.
Error JSONSelf<std::vector<adk::RunStep>>::Marshal(const std::vector<adk::RunStep>& path, std::string* out) {
  std::string text = "[";
  for (size_t i = 0; i < path.size(); ++i) {
    std::string step;
    if (Error e = JSONSelf<adk::RunStep>::Marshal(path[i], &step)) return e;
    if (i) text += ',';
    text += step;
  }
  text += ']';
  *out = std::move(text);
  return nullptr;
}

// A null text decodes to an empty path. Validity is checked before the kind is looked at, so
// malformed text gets its own message.
Error JSONSelf<std::vector<adk::RunStep>>::Unmarshal(std::string_view text, std::vector<adk::RunStep>* path) {
  if (!ValidJSON(text)) return Error::New("failed to decode run steps: invalid JSON");
  std::vector<adk::RunStep> out;
  if (JSONKindOf(text) != "null") {
    if (JSONKindOf(text) != "array") return Error::New("failed to decode run steps: not a list");
    Error err = ForEachJSONElement(text, "run steps", [&out](std::string_view item) -> Error {
      adk::RunStep step;
      // A null element is kept as a step with an empty name, so the steps after it keep their
      // positions.
      if (JSONKindOf(item) != "null") {
        if (Error e = JSONSelf<adk::RunStep>::Unmarshal(item, &step)) return e;
      }
      out.push_back(std::move(step));
      return nullptr;
    });
    if (err) return err;
  }
  *path = std::move(out);
  return nullptr;
}

namespace {

// The variant's stream read to its end and joined; nullptr when it does not
// stream. The handle shares the variant's stream: reading it consumes the
// variant's content, as the encodings are meant to.
Result<adk::MessagePtr> JoinedStream(const adk::MessageVariant& v) {
  // A null result means "does not stream"; a streaming variant never returns null from here, even
  // if it had no content.
  if (!v.IsStreaming) return adk::MessagePtr();
  adk::MessageStreamReader stream = v.MessageStream;
  std::vector<adk::MessagePtr> chunks;
  for (;;) {
    auto item = stream.Recv();
    if (item.err == ErrEOF) break;
    // Chunks already received are dropped, so a partial message is never encoded. The cause stays
    // wrapped and callers can still test for it.
    if (item.err) return Errorf("error receiving message stream: %w", item.err);
    chunks.push_back(std::move(item.chunk));
  }
  auto m = schema::ConcatMessages(chunks);
  if (!m.ok()) return Errorf("failed to encode message: cannot concat message stream: %w", m.error());
  adk::MessagePtr joined = *m;
  if (!joined) joined = std::make_shared<schema::Message>();
  return joined;
}

}  // namespace

Error RecordForm<adk::RunStep>::To(const adk::RunStep& s, std::string* out) {
  *out = s.String();
  return nullptr;
}

Error RecordForm<adk::RunStep>::From(std::string&& in, adk::RunStep* s) {
  *s = adk::RunStep(std::move(in));
  return nullptr;
}

Error RecordForm<std::vector<adk::RunStep>>::To(const std::vector<adk::RunStep>& path,
                                                 std::vector<std::string>* out) {
  out->clear();
  for (const auto& step : path) out->push_back(step.String());
  return nullptr;
}

// Clearing first makes decoding replace the steps the target already holds instead of appending to
// them.
Error RecordForm<std::vector<adk::RunStep>>::From(std::vector<std::string>&& in, std::vector<adk::RunStep>* path) {
  path->clear();
  for (auto& name : in) path->emplace_back(std::move(name));
  return nullptr;
}

// The stream is joined before `out` is touched, so a stream error leaves the form unchanged.
Error RecordForm<adk::MessageVariant>::To(const adk::MessageVariant& v, adk::messageVariantForm* out) {
  auto joined = JoinedStream(v);
  if (!joined.ok()) return joined.error();
  out->IsStreaming = v.IsStreaming;
  out->Message = v.Message;
  out->MessageStream = *joined;
  return nullptr;
}

Error RecordForm<adk::MessageVariant>::From(adk::messageVariantForm&& in, adk::MessageVariant* v) {
  adk::MessageVariant out;
  out.IsStreaming = in.IsStreaming;
  out.Message = std::move(in.Message);
  // The joined message decides whether a reader is made, not the flag.
  if (in.MessageStream) out.MessageStream = schema::StreamReaderFromArray(std::vector<adk::MessagePtr>{in.MessageStream});
  *v = std::move(out);
  return nullptr;
}

// Encoding drains the stream, so a caller who still needs the content must split the stream first.
// A whole message gives IsStreaming false and a null MessageStream.
Error JSONSelf<adk::MessageVariant>::Marshal(const adk::MessageVariant& v, std::string* out) {
  auto joinedOr = JoinedStream(v);
  if (!joinedOr.ok()) return joinedOr.error();
  adk::MessagePtr joined = *joinedOr;
  auto msg = adk::MarshalMessage(v.Message);
  if (!msg.ok()) return Errorf("failed to encode message variant: %w", msg.error());
  auto stream = adk::MarshalMessage(joined);
  if (!stream.ok()) return Errorf("failed to encode message variant: %w", stream.error());
  *out = std::string("{\"IsStreaming\":") + (v.IsStreaming ? "true" : "false") + ",\"Message\":" + *msg +
         ",\"MessageStream\":" + *stream + "}";
  return nullptr;
}

Error JSONSelf<adk::MessageVariant>::Unmarshal(std::string_view text, adk::MessageVariant* v) {
  auto fail = [](const Error& e) { return Errorf("failed to decoding message variant: %w", e); };
  auto j = adk::ParseObject(text);
  if (!j.ok()) return fail(j.error());
  adk::MessageVariant out;
  if (auto it = j->find("IsStreaming"); it != j->end() && JSONKindOf(it->second) != "null") {
    if (JSONKindOf(it->second) != "bool") return fail(Error::New("IsStreaming is not a boolean"));
    // The kind check leaves only true and false, so one comparison decides.
    out.IsStreaming = it->second == "true";
  }
  if (auto it = j->find("Message"); it != j->end()) {
    if (Error e = adk::UnmarshalMessage(it->second, &out.Message)) return fail(e);
  }
  // Null is filtered out here, unlike for Message above, because it would otherwise produce a
  // reader that delivers one null chunk.
  if (auto it = j->find("MessageStream"); it != j->end() && JSONKindOf(it->second) != "null") {
    adk::MessagePtr m;
    if (Error e = adk::UnmarshalMessage(it->second, &m)) return fail(e);
    out.MessageStream = schema::StreamReaderFromArray(std::vector<adk::MessagePtr>{m});
  }
  *v = std::move(out);
  return nullptr;
}

}  // namespace ravo
