/*
 * Checks that registered message types survive a checkpoint. One sample message with nested
 * records and dynamically typed extras goes through the text and the binary encoding and must come
 * back deeply equal. The other tests look up the registered names and feed damaged input to the
 * binary decoder. Each test calls RegisterTypes itself, which has no effect after the first run.
 */
#include "ravo/framework/schema/register.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "ravo/framework/internal/serialization/binary.h"
#include "ravo/framework/internal/serialization/serializer.h"
#include "ravo/framework/schema/document.h"
#include "ravo/framework/schema/message.h"

namespace ravo::schema {
namespace {

// Fills nested pointers, a list and two Extra maps, and leaves other fields such as Name at zero,
// so one value exercises both set and unset fields.
MessagePtr SampleMessage() {
  auto m = std::make_shared<Message>();
  m->Role = Assistant;
  m->Content = "booking";
  ToolCall call;
  call.Index = 0;
  call.ID = "call_1";
  call.Type = "function";
  call.Function.Name = "BookTicket";
  call.Function.Arguments = R"({"location":"Paris"})";
  call.Extra = {{"k", Any(std::string("v"))}};
  m->ToolCalls = {call};
  m->ResponseMeta = std::make_shared<ResponseMeta>();
  m->ResponseMeta->FinishReason = "tool_calls";
  m->ResponseMeta->Usage = std::make_shared<TokenUsage>();
  m->ResponseMeta->Usage->PromptTokens = 10;
  m->ResponseMeta->Usage->TotalTokens = 12;
  // The values in Extra have no static type, so the decoder can restore an int and a RoleType only
  // from type information in the encoding.
  m->Extra = {{"n", Any(3)}, {"role", Any(User)}};
  return m;
}

TEST(Registry, EveryMessageSchemaNameIsPresent) {
  RegisterTypes();
  // The last three names are not in RegisterTypes' own list; they check that basic types share the
  // same registry.
  const char* names[] = {"_ravo_message", "_ravo_document", "_ravo_role_type", "_ravo_tool_call",
                         "_ravo_function_call", "_ravo_response_meta", "_ravo_token_usage",
                         "_ravo_prompt_token_details", "_ravo_log_probs", "_ravo_chat_message_part",
                         "_ravo_chat_message_type", "_ravo_chat_message_image_url", "_ravo_chat_message_audio_url",
                         "_ravo_chat_message_video_url", "_ravo_chat_message_file_url", "_ravo_message_input_part",
                         "_ravo_message_input_image", "_ravo_message_input_audio", "_ravo_message_input_video",
                         "_ravo_message_input_file", "_ravo_message_output_part", "_ravo_message_output_image",
                         "_ravo_message_output_audio", "_ravo_message_output_video", "_ravo_message_part_common",
                         "_ravo_image_url_detail", "_ravo_int", "_ravo_any", "_ravo_string"};
  for (const char* n : names) EXPECT_NE(serialization::TypeByName(n), nullptr) << n;
  // The name stands for Message itself, not for MessagePtr.
  EXPECT_EQ(serialization::TypeByName("_ravo_message"), TypeOf<Message>());
}

TEST(Registry, MessageReferenceRoundTripsThroughBothEncodings) {
  RegisterTypes();
  MessagePtr m = SampleMessage();
  serialization::InternalSerializer s;
  auto text = s.Marshal(Any(m));
  ASSERT_TRUE(text.ok()) << text.error().message();
  auto tree = nlohmann::json::parse(*text);
  // Indirection is stored apart from the name: a MessagePtr is one pointer level over
  // "_ravo_message", so the pointer type needs no name of its own.
  EXPECT_EQ(tree["Type"], nlohmann::json::parse(R"({"PointerNum":1,"StructType":"_ravo_message"})"));
  // Each field has an entry, including those at zero.
  EXPECT_EQ(tree["MapValues"].size(), TypeOf<Message>()->Fields().size());
  EXPECT_TRUE(tree["MapValues"]["Name"].is_null());  // zero fields are null
  EXPECT_EQ(tree["MapValues"]["Role"]["JSONValue"], "assistant");

  Any back;
  // An Error converts to true when it holds a failure, so ASSERT_FALSE here demands success.
  ASSERT_FALSE(s.Unmarshal(*text, &back));
  ASSERT_TRUE(back.Is<MessagePtr>());
  EXPECT_TRUE(DeepEqual(back, Any(m)));
  // Had the type been lost, the role would come back as some other type with the same text.
  EXPECT_TRUE((*back.As<MessagePtr>())->Extra.at("role").Is<RoleType>());

  auto bin = serialization::MarshalBinary(Any(m));
  ASSERT_TRUE(bin.ok()) << bin.error().message();
  EXPECT_LT(bin->size(), text->size());
  Any fromBin;
  ASSERT_FALSE(serialization::UnmarshalBinary(*bin, &fromBin));
  ASSERT_TRUE(fromBin.Is<MessagePtr>());
  EXPECT_TRUE(DeepEqual(fromBin, Any(m)));

  // Into a typed destination too.
  MessagePtr typed;
  // Here the destination fixes the type, whereas the Any above had to learn it from the bytes.
  ASSERT_FALSE(serialization::UnmarshalBinary(*bin, &typed));
  ASSERT_NE(typed, nullptr);
  EXPECT_EQ(typed->ToolCalls[0].Function.Arguments, m->ToolCalls[0].Function.Arguments);
}

TEST(Registry, BinaryDecoderRejectsBadBytes) {
  RegisterTypes();
  auto bin = serialization::MarshalBinary(Any(SampleMessage()));
  ASSERT_TRUE(bin.ok());
  // The inputs include an empty one, a very long run of one byte, a valid encoding cut in half and
  // a valid encoding with one extra byte. The last requires the decoder to refuse leftover input.
  std::vector<std::string> inputs = {"", std::string("\x9f", 1), std::string("\x5b\xff\xff\xff\xff\xff\xff\xff\xff", 9),
                                     std::string(200000, '\x81'), bin->substr(0, bin->size() / 2), *bin + "x"};
  for (const auto& in : inputs) {
    Any dst;
    // The size is printed because it tells the failing input apart.
    EXPECT_TRUE(serialization::UnmarshalBinary(in, &dst)) << in.size();
  }
}

}  // namespace
}  // namespace ravo::schema
