/*
 * Converts a message content to and from JSON: writing picks the form by which field is set,
 * reading by the kind of the JSON value, and kinds other than null, string and array are errors.
 */
#include "ravo/ext/libs/zel/chat.h"

#include "ravo/platform/json.h"
#include "ravo/platform/ordered_map.h"

namespace ravo {

Error JSONSelf<zel::api::MessageContent>::Marshal(const zel::api::MessageContent& c, std::string* out) {
  // An empty but set string counts as text and hides the list.
  Result<std::string> text = c.StringValue ? MarshalJSON(*c.StringValue) : MarshalJSON(c.ListValue);
  if (!text.ok()) return text.error();
  *out += *text;
  return nullptr;
}

Error JSONSelf<zel::api::MessageContent>::Unmarshal(std::string_view text, zel::api::MessageContent* c) {
  const std::string_view kind = JSONKindOf(text);
  if (kind == "null") {
    *c = {};
    return nullptr;
  }
  if (kind == "string") {
    std::string s;
    if (Error err = UnmarshalJSON(text, &s)) return err;
    c->StringValue = std::move(s);
    c->ListValue.clear();
    return nullptr;
  }
  if (kind == "array") {
    // A leftover text would win over the new list in Marshal.
    c->StringValue.reset();
    return UnmarshalJSON(text, &c->ListValue);
  }
  return Error::New("json: cannot unmarshal " + std::string(kind) + " into value of type api.MessageContent");
}

}  // namespace ravo
