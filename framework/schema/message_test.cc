/*
 * Checks four behaviours of chat messages: the JSON text and the way back from it, the
 * constructors, the printable form, and the filling of placeholders. The helpers at the top build
 * inputs, and most tests walk a table of named cases, comparing exact text, so key order and
 * spacing count as well as values. The expected JSON of the full message mirrors, field by field,
 * the helper that builds it, so the two must be changed together. The formatting tests also
 * compare the template before and after the call, because a template has to be usable again with
 * other values.
 */
#include "ravo/framework/schema/message.h"

#include <gtest/gtest.h>

#include "ravo/platform/json.h"

namespace ravo::schema {
namespace {

// Uses EXPECT because ASSERT needs a function that returns void. After a failed write the test
// goes on with "", which then fails the caller's comparison too.
std::string ToJSON(const Message& m) {
  auto text = MarshalJSON(m);
  EXPECT_TRUE(text.ok()) << text.error().message();
  return text.ok() ? *text : "";
}

// Passing nullopt as the index gives a call with no index at all, which is a different thing from
// index 0 in both JSON and printed form. The type is fixed to "function"; Extra stays empty, and
// callers that need it fill it in afterwards.
ToolCall Call(std::optional<int> index, std::string id, std::string name, std::string args) {
  ToolCall tc;
  tc.Index = index;
  tc.ID = std::move(id);
  tc.Type = "function";
  tc.Function.Name = std::move(name);
  tc.Function.Arguments = std::move(args);
  return tc;
}

// An assistant message that sets every field (except those of tool
// messages), with parts of all three families.
Message FullAssistantMessage() {
  Message m;
  m.Role = Assistant;
  m.Content = "ok";

  // Each part sets the one record that matches its type and leaves the other pointers null. The
  // expected JSON therefore shows a single record key per part, and no "text" key for the URL
  // kinds, whose text is empty.
  ChatMessagePart text{ChatMessagePartTypeText, "t", nullptr, nullptr, nullptr, nullptr};
  ChatMessagePart image{ChatMessagePartTypeImageURL, "", nullptr, nullptr, nullptr, nullptr};
  image.ImageURL = std::make_shared<ChatMessageImageURL>();
  image.ImageURL->URL = "http://img";
  image.ImageURL->Detail = "high";
  ChatMessagePart audio{ChatMessagePartTypeAudioURL, "", nullptr, nullptr, nullptr, nullptr};
  audio.AudioURL = std::make_shared<ChatMessageAudioURL>();
  audio.AudioURL->URL = "a.wav";
  audio.AudioURL->MIMEType = "audio/wav";
  ChatMessagePart video{ChatMessagePartTypeVideoURL, "", nullptr, nullptr, nullptr, nullptr};
  video.VideoURL = std::make_shared<ChatMessageVideoURL>();
  // Only the URI is set here, so the expected record is {"uri":"v"}, without a "url" key.
  video.VideoURL->URI = "v";
  ChatMessagePart file{ChatMessagePartTypeFileURL, "", nullptr, nullptr, nullptr, nullptr};
  file.FileURL = std::make_shared<ChatMessageFileURL>();
  file.FileURL->URL = "f.pdf";
  file.FileURL->Name = "report";
  m.MultiContent = {text, image, audio, video, file};

  // Input parts hold their records under shorter keys than the parts above: "image" rather than
  // "image_url", although the type text stays "image_url". Using both families in one message
  // shows that the two spellings are not mixed up.
  MessageInputPart in_text;
  in_text.Type = ChatMessagePartTypeText;
  in_text.Text = "hi";
  MessageInputPart in_image;
  in_image.Type = ChatMessagePartTypeImageURL;
  in_image.Image = std::make_shared<MessageInputImage>();
  in_image.Image->URL = "http://in";
  in_image.Image->Detail = "low";
  MessageInputPart in_audio;
  in_audio.Type = ChatMessagePartTypeAudioURL;
  in_audio.Audio = std::make_shared<MessageInputAudio>();
  in_audio.Audio->Base64Data = "AAA";
  in_audio.Audio->MIMEType = "audio/mp3";
  MessageInputPart in_video;
  in_video.Type = ChatMessagePartTypeVideoURL;
  in_video.Video = std::make_shared<MessageInputVideo>();
  in_video.Video->URL = "";  // present but empty: still written
  MessageInputPart in_file;
  in_file.Type = ChatMessagePartTypeFileURL;
  in_file.File = std::make_shared<MessageInputFile>();
  in_file.File->URL = "f";
  in_file.File->Extra["k"] = "v";
  m.UserInputMultiContent = {in_text, in_image, in_audio, in_video, in_file};

  // The output family is written under the key "assistant_output_multi_content", which differs
  // from the field name. The audio record has data but no MIME type, so "mime_type" is expected to
  // be missing there while the image record has it.
  MessageOutputPart out_text;
  out_text.Type = ChatMessagePartTypeText;
  out_text.Text = "out";
  MessageOutputPart out_image;
  out_image.Type = ChatMessagePartTypeImageURL;
  out_image.Image = std::make_shared<MessageOutputImage>();
  out_image.Image->Base64Data = "iVBO";
  out_image.Image->MIMEType = "image/png";
  MessageOutputPart out_audio;
  out_audio.Type = ChatMessagePartTypeAudioURL;
  out_audio.Audio = std::make_shared<MessageOutputAudio>();
  out_audio.Audio->Base64Data = "UklG";
  MessageOutputPart out_video;
  out_video.Type = ChatMessagePartTypeVideoURL;
  out_video.Video = std::make_shared<MessageOutputVideo>();
  out_video.Video->URL = "http://out";
  m.AssistantGenMultiContent = {out_text, out_image, out_audio, out_video};

  m.Name = "bot";
  ToolCall first = Call(0, "call_1", "BookTicket", R"({"a":1})");
  first.Extra["x"] = "y";
  // The two calls are opposites: the first has an index, arguments and an extra; the second lacks
  // all three, so its JSON shrinks to id, type and a function with just a name.
  m.ToolCalls = {first, Call(std::nullopt, "call_2", "Lookup", "")};

  m.ResponseMeta = std::make_shared<ResponseMeta>();
  m.ResponseMeta->FinishReason = "tool_calls";
  // In order: 10 prompt tokens, of which 4 are cached, 5 completion tokens and 15 in total. The
  // inner braces fill the nested details record.
  m.ResponseMeta->Usage = std::make_shared<TokenUsage>(TokenUsage{10, {4}, 5, 15});
  m.ResponseMeta->LogProbs = std::make_shared<LogProbs>();
  LogProb lp;
  lp.Token = "a";
  // -0.5 and -1.25 are exact in binary, so their JSON text is short and reading it back gives the
  // identical double.
  lp.LogProb = -0.5;
  // 97 is the ASCII code of the token "a". Bytes are expected as a JSON array of numbers, [97],
  // and not as a string.
  lp.Bytes = {97};
  lp.TopLogProbs = {TopLogProb{"a", -0.5, {97}}, TopLogProb{"b", -1.25, {}}};
  // Sets nothing but the token, to show what remains of an otherwise empty entry: "logprob":0 and
  // "top_logprobs":[] are still written, while "bytes" is left out.
  LogProb bare;
  bare.Token = "c";
  m.ResponseMeta->LogProbs->Content = {lp, bare};

  m.ReasoningContent = "thinking";
  m.Extra["n"] = 1.5;
  m.Extra["s"] = "v";
  return m;
}

// Covers which empty values are written and which are dropped. Role and content appear even when
// the content is empty; an absent index is dropped but index 0 is kept; a usage record that exists
// is written with its zeros, while a response meta without usage shrinks to {}.
TEST(MessageJSON, KeysAndOmissionRules) {
  struct Case {
    const char* name;
    Message msg;
    const char* want;
  };
  Message tool_call_no_index;
  tool_call_no_index.Role = Assistant;
  // A default ToolCall has empty texts and no index. "id" and "type" are still expected as "", but
  // the empty name and arguments vanish, leaving "function":{}.
  tool_call_no_index.ToolCalls = {ToolCall{}};
  Message tool_call_index;
  tool_call_index.Role = Assistant;
  tool_call_index.ToolCalls = {Call(0, "call_1", "BookTicket", "{}")};
  Message zero_usage;
  zero_usage.Role = Assistant;
  zero_usage.ResponseMeta = std::make_shared<ResponseMeta>();
  // What counts is that the Usage pointer is set, not that its numbers are non-zero. Compare
  // empty_meta below, where the pointer stays null and the "usage" key disappears.
  zero_usage.ResponseMeta->Usage = std::make_shared<TokenUsage>();
  Message empty_meta;
  empty_meta.Role = Assistant;
  empty_meta.ResponseMeta = std::make_shared<ResponseMeta>();

  // The messages are held by value, so dereferencing the temporary pointers from the constructors
  // is fine: each is copied before its pointer goes away.
  const Case cases[] = {
      {"user with empty content", *UserMessage(""), R"({"role":"user","content":""})"},
      {"tool message", *ToolMessage("r", "call_1", WithToolName("BookTicket")),
       R"({"role":"tool","content":"r","tool_call_id":"call_1","tool_name":"BookTicket"})"},
      {"tool call without index", tool_call_no_index,
       R"({"role":"assistant","content":"","tool_calls":[{"id":"","type":"","function":{}}]})"},
      {"tool call with index 0", tool_call_index,
       R"({"role":"assistant","content":"","tool_calls":[{"index":0,"id":"call_1","type":"function",)"
       R"("function":{"name":"BookTicket","arguments":"{}"}}]})"},
      {"zero usage is written in full", zero_usage,
       R"({"role":"assistant","content":"","response_meta":{"usage":{"prompt_tokens":0,)"
       R"("prompt_token_details":{"cached_tokens":0},"completion_tokens":0,"total_tokens":0}}})"},
      {"empty response meta", empty_meta, R"({"role":"assistant","content":"","response_meta":{}})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ToJSON(c.msg), c.want) << c.name;
  }
}

// Uses one expected text in both directions: first as the result of writing, then as the input for
// reading. A key that was written but not understood on reading would show up as a difference
// between the two messages.
TEST(MessageJSON, FullAssistantMessageAndRoundTrip) {
  const Message m = FullAssistantMessage();
  const std::string want =
      R"({"role":"assistant","content":"ok",)"
      R"("multi_content":[{"type":"text","text":"t"},)"
      R"({"type":"image_url","image_url":{"url":"http://img","detail":"high"}},)"
      R"({"type":"audio_url","audio_url":{"url":"a.wav","mime_type":"audio/wav"}},)"
      R"({"type":"video_url","video_url":{"uri":"v"}},)"
      R"({"type":"file_url","file_url":{"url":"f.pdf","name":"report"}}],)"
      R"("user_input_multi_content":[{"type":"text","text":"hi"},)"
      R"({"type":"image_url","image":{"url":"http://in","detail":"low"}},)"
      R"({"type":"audio_url","audio":{"base64data":"AAA","mime_type":"audio/mp3"}},)"
      R"({"type":"video_url","video":{"url":""}},)"
      R"({"type":"file_url","file":{"url":"f","extra":{"k":"v"}}}],)"
      R"("assistant_output_multi_content":[{"type":"text","text":"out"},)"
      R"({"type":"image_url","image":{"base64data":"iVBO","mime_type":"image/png"}},)"
      R"({"type":"audio_url","audio":{"base64data":"UklG"}},)"
      R"({"type":"video_url","video":{"url":"http://out"}}],)"
      R"("name":"bot",)"
      R"("tool_calls":[{"index":0,"id":"call_1","type":"function",)"
      R"("function":{"name":"BookTicket","arguments":"{\"a\":1}"},"extra":{"x":"y"}},)"
      R"({"id":"call_2","type":"function","function":{"name":"Lookup"}}],)"
      R"("response_meta":{"finish_reason":"tool_calls",)"
      R"("usage":{"prompt_tokens":10,"prompt_token_details":{"cached_tokens":4},"completion_tokens":5,"total_tokens":15},)"
      R"("logprobs":{"content":[{"token":"a","logprob":-0.5,"bytes":[97],)"
      R"("top_logprobs":[{"token":"a","logprob":-0.5,"bytes":[97]},{"token":"b","logprob":-1.25}]},)"
      R"({"token":"c","logprob":0,"top_logprobs":[]}]}},)"
      R"("reasoning_content":"thinking","extra":{"n":1.5,"s":"v"}})";
  EXPECT_EQ(ToJSON(m), want);

  Message back;
  // A true Error means failure, hence ASSERT_FALSE. It has to stop the test here, because the
  // lines below index into lists that a failed read may have left empty.
  ASSERT_FALSE(UnmarshalJSON(want, &back));
  // The message read back owns newly made records, so its pointers differ from those in m. The
  // comparison has to go by the contents behind them to succeed.
  EXPECT_TRUE(DeepEqual(Any(m), Any(back))) << ToJSON(back);
  // Absent and empty optional texts stay apart after reading.
  ASSERT_NE(back.UserInputMultiContent[3].Video, nullptr);
  // Entry 3 is the video part, which was built with an empty URL and no data. An optional that
  // holds "" must come back as such, and the missing one must have no value.
  EXPECT_EQ(back.UserInputMultiContent[3].Video->URL, std::optional<std::string>(""));
  EXPECT_FALSE(back.UserInputMultiContent[3].Video->Base64Data.has_value());
  EXPECT_FALSE(back.ToolCalls[1].Index.has_value());
}

// Tool messages take their name through trailing options. Options apply in the order given, so "A"
// followed by "BookTicket" ends as "BookTicket"; without an option the name is empty.
TEST(MessageConstructors, RolesAndToolName) {
  EXPECT_EQ(SystemMessage("be brief")->Role, System);
  EXPECT_EQ(SystemMessage("be brief")->Content, "be brief");
  EXPECT_EQ(UserMessage("hi")->Role, User);

  struct Case {
    const char* name;
    MessagePtr msg;
    const char* want_tool_name;
  };
  const Case cases[] = {
      {"no options", ToolMessage("result", "call_1"), ""},
      {"WithToolName", ToolMessage("result", "call_1", WithToolName("BookTicket")), "BookTicket"},
      {"last option wins", ToolMessage("result", "call_1", WithToolName("A"), WithToolName("BookTicket")),
       "BookTicket"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.msg->Role, Tool) << c.name;
    EXPECT_EQ(c.msg->Content, "result") << c.name;
    EXPECT_EQ(c.msg->ToolCallID, "call_1") << c.name;
    EXPECT_EQ(c.msg->ToolName, c.want_tool_name) << c.name;
  }
}

// The printed form is meant for people and does not follow the JSON rules: an empty finish reason
// and empty arguments are printed, and a missing index shows as <nil>. Optional sections such as
// reasoning, tool calls and usage appear when the message has them.
TEST(MessageString, PrintableForm) {
  Message with_calls;
  with_calls.Role = Assistant;
  with_calls.Content = "booking";
  with_calls.ReasoningContent = "the user asked";
  with_calls.ToolCalls = {Call(0, "call_1", "BookTicket", R"({"to":"Paris"})"),
                          Call(1, "call_2", "Lookup", "")};
  with_calls.ToolCalls[1].Extra["k"] = 1;
  with_calls.ResponseMeta = std::make_shared<ResponseMeta>();
  with_calls.ResponseMeta->Usage = std::make_shared<TokenUsage>(TokenUsage{1, {0}, 2, 3});

  // Without an index the "index[...]:" prefix is left out too, so the line starts directly with
  // the brace.
  Message no_index;
  no_index.Role = Assistant;
  no_index.ToolCalls = {Call(std::nullopt, "c", "T", "")};

  Message meta_without_usage;
  meta_without_usage.Role = Assistant;
  meta_without_usage.Content = "done";
  meta_without_usage.ResponseMeta = std::make_shared<ResponseMeta>();
  meta_without_usage.ResponseMeta->FinishReason = "stop";
  meta_without_usage.Extra["hidden"] = "x";  // extras are not printed

  struct Case {
    const char* name;
    Message msg;
    const char* want;
  };
  const Case cases[] = {
      {"two indexed calls and an empty finish reason", with_calls,
       "assistant: booking\n"
       "reasoning content:\n"
       "the user asked\n"
       "tool_calls:\n"
       "index[0]:{Index:0 ID:call_1 Type:function Function:{Name:BookTicket Arguments:{\"to\":\"Paris\"}} "
       "Extra:map[]}\n"
       "index[1]:{Index:1 ID:call_2 Type:function Function:{Name:Lookup Arguments:} Extra:map[k:1]}\n"
       "\n"
       "finish_reason: \n"
       "usage: {1 {0} 2 3}"},
      {"call without index", no_index,
       "assistant: \ntool_calls:\n{Index:<nil> ID:c Type:function Function:{Name:T Arguments:} "
       "Extra:map[]}\n"},
      {"tool message", *ToolMessage("booked", "call_1", WithToolName("BookTicket")),
       "tool: booked\ntool_call_id: call_1\ntool_call_name: BookTicket"},
      {"meta without usage", meta_without_usage, "assistant: done\nfinish_reason: stop"},
      {"plain user message", *UserMessage("hello"), "user: hello"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.msg.String(), c.want) << c.name;
  }
}

// A template with placeholders in its content, a text part, an image URL, an
// audio part without its record, and fields Format must carry over as is.
MessagePtr TemplateMessage() {
  // Builds new URL records on each call. That lets a test change one template, as the error test
  // does, without touching those of other cases.
  auto m = std::make_shared<Message>();
  m->Role = User;
  // With FString, doubled braces stand for single literal ones, so {{literal}} is expected to
  // become {literal} and no variable of that name is needed.
  m->Content = "Hello {name}, {{literal}}";
  ChatMessagePart text{ChatMessagePartTypeText, "see {name}", nullptr, nullptr, nullptr, nullptr};
  ChatMessagePart image{ChatMessagePartTypeImageURL, "", nullptr, nullptr, nullptr, nullptr};
  image.ImageURL = std::make_shared<ChatMessageImageURL>();
  image.ImageURL->URL = "http://img/{id}.png";
  image.ImageURL->Detail = "high";
  // The placeholder sits in the text of a part whose type is a URL kind. Filling goes by the type,
  // so this text must stay as it is even though "name" is among the values.
  ChatMessagePart audio_without_record{
      ChatMessagePartTypeAudioURL, "{name}", nullptr, nullptr, nullptr, nullptr};
  ChatMessagePart file{ChatMessagePartTypeFileURL, "", nullptr, nullptr, nullptr, nullptr};
  file.FileURL = std::make_shared<ChatMessageFileURL>();
  file.FileURL->URL = "{id}.pdf";
  m->MultiContent = {text, image, audio_without_record, file};
  MessageInputPart input;
  input.Type = ChatMessagePartTypeText;
  input.Text = "{name} stays";
  m->UserInputMultiContent = {input};
  m->Extra["k"] = "{name}";
  return m;
}

TEST(MessageFormat, FillsContentPartsAndURLsInACopy) {
  const MessagePtr tmpl = TemplateMessage();
  // Copying a message copies its shared pointers, so this snapshot points at the same URL records
  // as the template. A write through such a pointer would change both and escape the comparison
  // further down, which is why the template's URL is also checked by itself.
  const Message before = *tmpl;
  // The first call goes through the template interface, the second through the message itself, so
  // both routes are covered. The pointee is const, so formatting has to work without changing the
  // message.
  std::shared_ptr<const MessagesTemplate> as_template = tmpl;

  auto first = as_template->Format(Context(), {{"name", "Ann"}, {"id", 7}}, FString);
  ASSERT_TRUE(first.ok()) << first.error().message();
  ASSERT_EQ(first->size(), 1u);
  // Refers into the first result, which stays alive until the end of the test, so that it can be
  // looked at again after the second call.
  const Message& a = *first->front();
  EXPECT_EQ(a.Content, "Hello Ann, {literal}");
  EXPECT_EQ(a.MultiContent[0].Text, "see Ann");
  EXPECT_EQ(a.MultiContent[1].ImageURL->URL, "http://img/7.png");
  EXPECT_EQ(a.MultiContent[1].ImageURL->Detail, ImageURLDetail("high"));
  EXPECT_EQ(a.MultiContent[2].Text, "{name}");  // a URL kind without its record is left alone
  EXPECT_EQ(a.MultiContent[3].FileURL->URL, "7.pdf");
  EXPECT_EQ(a.UserInputMultiContent[0].Text, "{name} stays");
  EXPECT_EQ(*a.Extra.at("k").As<std::string>(), "{name}");

  auto second = tmpl->Format(Context(), {{"name", "Bob"}, {"id", 8}}, FString);
  ASSERT_TRUE(second.ok()) << second.error().message();
  const Message& b = *second->front();
  EXPECT_EQ(b.Content, "Hello Bob, {literal}");
  EXPECT_EQ(b.MultiContent[1].ImageURL->URL, "http://img/8.png");
  EXPECT_EQ(a.MultiContent[1].ImageURL->URL, "http://img/7.png");  // the first result is not touched

  // The template keeps its placeholders and its own URL records.
  EXPECT_TRUE(DeepEqual(Any(before), Any(*tmpl)));
  EXPECT_EQ(tmpl->MultiContent[1].ImageURL->URL, "http://img/{id}.png");
  // Compares addresses, not contents: each result must have a record of its own. With a shared
  // one, filling in id 8 would also turn the first result's 7.png into 8.png.
  EXPECT_NE(a.MultiContent[1].ImageURL, tmpl->MultiContent[1].ImageURL);
  EXPECT_NE(a.MultiContent[1].ImageURL, b.MultiContent[1].ImageURL);
  EXPECT_NE(first->front(), tmpl);
}

// The same content filled by each of the three syntaxes.
TEST(MessageFormat, EverySyntaxFillsTheContent) {
  struct Case {
    FormatType format_type;
    const char* content;
  };
  const Case cases[] = {
      {FString, "hello {name}, #{id}"},
      {GoTemplate, "hello {{.name}}, #{{.id}}"},
      {Jinja2, "hello {{ name }}, #{{ id }}"},
  };
  for (const auto& c : cases) {
    auto got = UserMessage(c.content)->Format(Context(), {{"name", "Ann"}, {"id", 7}}, c.format_type);
    ASSERT_TRUE(got.ok()) << got.error().message();
    ASSERT_EQ(got->size(), 1u);
    EXPECT_EQ(got->front()->Content, "hello Ann, #7") << int(c.format_type.value);
  }
}

TEST(MessageFormat, ErrorsLeaveTheTemplateUntouched) {
  auto bad_part = TemplateMessage();
  // The broken URL is in the last part, and the content and parts before it can be filled. An
  // implementation that wrote into the template as it went would leave traces by the time it
  // failed.
  bad_part->MultiContent[3].FileURL->URL = "{missing}";

  struct Case {
    const char* name;
    MessagePtr msg;
    FormatType format_type;
    std::string want;  // exact text, or empty for "some error"
  };
  // The format type is checked even when there is nothing to fill, as the empty content with 255
  // shows. In the text template error, 1:5 is the line and the column counted from zero: in "hi
  // {{.who}}" the dot is at offset 5.
  const Case cases[] = {
      {"unknown format type", TemplateMessage(), FormatType(uint8_t{7}), "unknown format type: 7"},
      {"unknown format type with empty content", UserMessage(""), FormatType(uint8_t{255}),
       "unknown format type: 255"},
      {"text template with a variable the map lacks", UserMessage("hi {{.who}}"), GoTemplate,
       R"(template: template:1:5: executing "template" at <.who>: map has no entry for key "who")"},
      {"jinja2 include is disabled", UserMessage("{% include 'other.html' %}"), Jinja2,
       "keyword[include] has been disabled"},
      {"jinja2 import is disabled", UserMessage("{% import 'm.html' as m %}"), Jinja2,
       "keyword[import] has been disabled"},
      {"missing variable in content", UserMessage("hi {who}"), FString, ""},
      {"missing variable in a URL", bad_part, FString, ""},
  };
  for (const auto& c : cases) {
    const Message before = *c.msg;
    auto got = c.msg->Format(Context(), {{"name", "Ann"}, {"id", 7}}, c.format_type);
    ASSERT_FALSE(got.ok()) << c.name;
    // Where no exact text is given, the case asks just for a failure, so the wording of those
    // messages may change freely.
    if (!c.want.empty()) {
      EXPECT_EQ(got.error().message(), c.want) << c.name;
    }
    EXPECT_TRUE(DeepEqual(Any(before), Any(*c.msg))) << c.name;
    // URL records are shared with `before`, so look at one directly.
    if (c.msg->MultiContent.size() > 1) {
      EXPECT_EQ(c.msg->MultiContent[1].ImageURL->URL, "http://img/{id}.png") << c.name;
    }
  }
}

}  // namespace
}  // namespace ravo::schema
