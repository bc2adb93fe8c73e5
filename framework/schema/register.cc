/*
 * Binds the message-schema types to the names that checkpoints store for them. The work sits in
 * RegisterTypes, which a constant at namespace scope calls during static initialization; later
 * calls find it done. The names are part of the stored data, so renaming one leaves earlier
 * checkpoints referring to an unknown type.
 */
#include "ravo/framework/schema/register.h"

#include <mutex>

#include "ravo/framework/schema/document.h"
#include "ravo/framework/schema/message.h"

namespace ravo::schema {

void RegisterTypes() {
  static std::once_flag once;
  // Registering a name or type twice stops the process, so the once flag is what makes repeated
  // calls possible. A concurrent caller waits here until the first has finished.
  std::call_once(once, [] {
    RegisterName<Message>("_ravo_message");
    RegisterName<Document>("_ravo_document");
    // A role held in an Any, for example in a message's Extra map, needs its own name to come back
    // as RoleType.
    RegisterName<RoleType>("_ravo_role_type");
    RegisterName<ToolCall>("_ravo_tool_call");
    RegisterName<FunctionCall>("_ravo_function_call");
    RegisterName<ResponseMeta>("_ravo_response_meta");
    RegisterName<TokenUsage>("_ravo_token_usage");
    RegisterName<PromptTokenDetails>("_ravo_prompt_token_details");
    RegisterName<LogProbs>("_ravo_log_probs");
    RegisterName<ChatMessagePart>("_ravo_chat_message_part");
    // This name has no "part" in it, unlike the type; the registry test looks up this exact
    // spelling.
    RegisterName<ChatMessagePartType>("_ravo_chat_message_type");
    RegisterName<ChatMessageImageURL>("_ravo_chat_message_image_url");
    RegisterName<ChatMessageAudioURL>("_ravo_chat_message_audio_url");
    RegisterName<ChatMessageVideoURL>("_ravo_chat_message_video_url");
    RegisterName<ChatMessageFileURL>("_ravo_chat_message_file_url");
    RegisterName<MessageInputPart>("_ravo_message_input_part");
    RegisterName<MessageInputImage>("_ravo_message_input_image");
    RegisterName<MessageInputAudio>("_ravo_message_input_audio");
    RegisterName<MessageInputVideo>("_ravo_message_input_video");
    RegisterName<MessageInputFile>("_ravo_message_input_file");
    RegisterName<MessageOutputPart>("_ravo_message_output_part");
    RegisterName<MessageOutputImage>("_ravo_message_output_image");
    RegisterName<MessageOutputAudio>("_ravo_message_output_audio");
    RegisterName<MessageOutputVideo>("_ravo_message_output_video");
    RegisterName<MessagePartCommon>("_ravo_message_part_common");
    RegisterName<ImageURLDetail>("_ravo_image_url_detail");
    // Lists of messages travel through graph channels and agent states.
    PreDescribe<MessagePtr>();
    PreDescribe<std::vector<MessagePtr>>();
  });
}

namespace {
// Registration before main, for programs that decode before touching schema.
[[maybe_unused]] const bool kRegistered = (RegisterTypes(), true);
}  // namespace

}  // namespace ravo::schema
