/*
 * Joins the chunks of a streamed message into one message, and chunks that are lists of messages
 * position by position. ConcatMessages walks the chunks once, checking the fields that must agree,
 * merging the response metadata and collecting pointers to tool calls, extras and output parts;
 * helpers then join each collection. Those pointers refer to the caller's messages, which must
 * stay unchanged until the call returns. ConcatMessageStream drains a reader and then takes the
 * same path. The public functions also make sure that the two join functions are registered for
 * stream chunks.
 */
#include "ravo/framework/schema/concat.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <string>
#include <utility>

#include "ravo/framework/internal/concat.h"
#include "ravo/platform/eof.h"
#include "ravo/platform/format.h"

namespace ravo::schema {
namespace {

using ExtraMap = std::map<std::string, Any>;

// Joins texts with the result's size reserved up front.
std::string JoinTexts(const std::vector<const std::string*>& pieces) {
  size_t n = 0;
  for (const std::string* p : pieces) n += p->size();
  std::string out;
  out.reserve(n);
  for (const std::string* p : pieces) out.append(*p);
  return out;
}

// Takes `next` into `*have` when `have` is still empty; false when both are
// non-empty and differ.
bool TakeFirst(std::string* have, const std::string& next) {
  // An empty piece never conflicts: "", "a", "", "a" leaves "a". A following "b" returns false and
  // leaves *have at "a", so callers can print both values in their error.
  if (next.empty()) return true;
  if (have->empty()) {
    *have = next;
    return true;
  }
  return *have == next;
}

// One map copied, several joined as maps, none gives an empty map.
Result<ExtraMap> JoinExtras(const std::vector<const ExtraMap*>& extras) {
  return internal::ConcatMaps<ExtraMap>(extras);
}

// Calls without an index count as complete and come first, in arrival order; calls with an index
// are merged per index and follow in ascending order. Chunks with index 1, none, 0, 1 give three
// calls: the one without an index, then 0, then 1 with the arguments of both its chunks.
Result<std::vector<ToolCall>> JoinToolCalls(const std::vector<const ToolCall*>& calls) {
  struct Group {
    ToolCall call;
    std::vector<const std::string*> args;
  };
  std::vector<ToolCall> out;
  std::map<int, Group> groups;  // ascending index
  for (const ToolCall* c : calls) {
    if (!c->Index) {
      out.push_back(*c);
      continue;
    }
    auto [it, inserted] = groups.try_emplace(*c->Index);
    Group& g = it->second;
    if (inserted) {
      g.call = *c;  // Extra and every other field come from the first chunk
      g.call.Function.Arguments.clear();
    } else {
      // An ID, type or name may be missing from the first chunk and filled in by a later one; only
      // two different non-empty values are an error.
      if (!TakeFirst(&g.call.ID, c->ID)) {
        return Errorf("cannot concat ToolCalls with different tool id: '%s' '%s'", g.call.ID, c->ID);
      }
      if (!TakeFirst(&g.call.Type, c->Type)) {
        return Errorf("cannot concat ToolCalls with different tool type: '%s' '%s'", g.call.Type, c->Type);
      }
      if (!TakeFirst(&g.call.Function.Name, c->Function.Name)) {
        return Errorf("cannot concat ToolCalls with different tool name: '%s' '%s'", g.call.Function.Name,
                      c->Function.Name);
      }
    }
    // Runs for the first chunk too and points at the input's text, not at the cleared copy in the
    // group. Pieces `{"a"` and `:1}` thus become `{"a":1}` below.
    if (!c->Function.Arguments.empty()) g.args.push_back(&c->Function.Arguments);
  }
  out.reserve(out.size() + groups.size());
  for (auto& [index, g] : groups) {
    g.call.Function.Arguments = JoinTexts(g.args);
    out.push_back(std::move(g.call));
  }
  return Result<std::vector<ToolCall>>(std::move(out));
}

bool IsText(const MessageOutputPart& p) { return p.Type == ChatMessagePartTypeText; }

// Audio carried inline: the only kind of audio part whose pieces can be
// joined.
bool IsInlineAudio(const MessageOutputPart& p) {
  // Audio is tested for null before it is dereferenced. A part that has both data and a URL does
  // not qualify and is passed on unjoined.
  return p.Type == ChatMessagePartTypeAudioURL && p.Audio && p.Audio->Base64Data.has_value() &&
         !p.Audio->URL.has_value();
}

// Requires that each part of the run satisfies IsInlineAudio, because Audio and Base64Data are
// dereferenced here without a check.
Result<MessageOutputPart> JoinAudioRun(const std::vector<const MessageOutputPart*>& run) {
  std::vector<const std::string*> data;
  std::vector<const ExtraMap*> extras;
  data.reserve(run.size());
  auto audio = std::make_shared<MessageOutputAudio>();
  for (const MessageOutputPart* p : run) {
    data.push_back(&*p->Audio->Base64Data);
    // The first non-empty MIME type is kept; a different one in a later piece is not treated as a
    // conflict.
    if (audio->MIMEType.empty()) audio->MIMEType = p->Audio->MIMEType;
    if (!p->Audio->Extra.empty()) extras.push_back(&p->Audio->Extra);
  }
  audio->Base64Data = JoinTexts(data);
  if (!extras.empty()) {
    Result<ExtraMap> extra = JoinExtras(extras);
    if (!extra.ok()) return Errorf("failed to concat audio extra: %w", extra.error());
    audio->Extra = std::move(extra).value();
  }
  MessageOutputPart part;
  part.Type = ChatMessagePartTypeAudioURL;
  part.Audio = std::move(audio);
  return part;
}

// Joins only neighbours of the same kind, so the order of the parts is kept: text, text, image,
// text becomes three parts, with the last text still after the image.
Result<std::vector<MessageOutputPart>> JoinOutputParts(const std::vector<const MessageOutputPart*>& parts) {
  std::vector<MessageOutputPart> out;
  size_t i = 0;
  while (i < parts.size()) {
    const MessageOutputPart& p = *parts[i];
    // The function pointer both tests whether the next part continues the run and tells the
    // branches below which kind of run it is; null means that the part stands alone.
    bool (*same_run)(const MessageOutputPart&) = IsText(p)          ? &IsText
                                                 : IsInlineAudio(p) ? &IsInlineAudio
                                                                    : nullptr;
    size_t j = i + 1;
    if (same_run) {
      while (j < parts.size() && same_run(*parts[j])) ++j;
    }
    // A part on its own is copied whole. Parts with a null same_run always end here, since j stays
    // at i + 1, so the last branch sees nothing but runs of inline audio.
    if (j - i == 1) {
      out.push_back(p);
    } else if (same_run == &IsText) {
      std::vector<const std::string*> texts;
      texts.reserve(j - i);
      for (size_t k = i; k < j; ++k) texts.push_back(&parts[k]->Text);
      MessageOutputPart joined;
      joined.Type = ChatMessagePartTypeText;
      joined.Text = JoinTexts(texts);
      out.push_back(std::move(joined));
    } else {
      Result<MessageOutputPart> joined =
          JoinAudioRun(std::vector<const MessageOutputPart*>(parts.begin() + i, parts.begin() + j));
      if (!joined.ok()) return joined.error();
      out.push_back(std::move(joined).value());
    }
    i = j;
  }
  return Result<std::vector<MessageOutputPart>>(std::move(out));
}

// Closes a reader when it goes out of scope, exceptions included.
class CloseOnExit {
 public:
  // Keeps a reference, so the reader must outlive this object.
  explicit CloseOnExit(StreamReader<MessagePtr>& r) : r_(r) {}
  ~CloseOnExit() { r_.Close(); }
  CloseOnExit(const CloseOnExit&) = delete;
  CloseOnExit& operator=(const CloseOnExit&) = delete;

 private:
  StreamReader<MessagePtr>& r_;
};

// Registers at start-up whenever this file is part of the program.
[[maybe_unused]] const bool registered_at_startup = (EnsureConcatRegistered(), true);

}  // namespace

// Can be called any number of times and from several threads: call_once runs the registration
// once, and concurrent callers wait until it has finished.
void EnsureConcatRegistered() {
  static std::once_flag once;
  std::call_once(once, [] {
    internal::RegisterStreamChunkConcatFunc<MessagePtr>(&ConcatMessages);
    internal::RegisterStreamChunkConcatFunc<std::vector<MessagePtr>>(&ConcatMessageArray);
  });
}

// Returns a newly made message even for a single chunk, and an empty message, not null, for no
// chunks. The chunks themselves are not changed.
Result<MessagePtr> ConcatMessages(const std::vector<MessagePtr>& msgs) {
  EnsureConcatRegistered();
  auto ret = std::make_shared<Message>();
  if (msgs.empty()) return ret;

  size_t content_len = 0, reasoning_len = 0;
  std::vector<const ToolCall*> calls;
  std::vector<const ExtraMap*> extras;
  std::vector<const MessageOutputPart*> output_parts;
  for (size_t i = 0; i < msgs.size(); ++i) {
    const Message* m = msgs[i].get();
    // Rejecting null here is also what lets the later loop over the texts dereference each chunk
    // without a check.
    if (!m) return Errorf("unexpected nil chunk in message stream, index: %d", i);
    if (!TakeFirst(&ret->Role.value, m->Role.value)) {
      return Errorf("cannot concat messages with different roles: '%s' '%s'", ret->Role.value, m->Role.value);
    }
    if (!TakeFirst(&ret->Name, m->Name)) {
      return Errorf("cannot concat messages with different names: '%s' '%s'", ret->Name, m->Name);
    }
    if (!TakeFirst(&ret->ToolCallID, m->ToolCallID)) {
      return Errorf("cannot concat messages with different toolCallIDs: '%s' '%s'", ret->ToolCallID,
                    m->ToolCallID);
    }
    if (!TakeFirst(&ret->ToolName, m->ToolName)) {
      return Errorf("cannot concat messages with different toolNames: '%s' '%s'", ret->ToolName, m->ToolName);
    }
    content_len += m->Content.size();
    reasoning_len += m->ReasoningContent.size();
    for (const ToolCall& c : m->ToolCalls) calls.push_back(&c);
    if (!m->Extra.empty()) extras.push_back(&m->Extra);
    // These parts are only strung together in chunk order; neighbouring texts are not merged,
    // unlike the assistant's output parts below.
    ret->MultiContent.insert(ret->MultiContent.end(), m->MultiContent.begin(), m->MultiContent.end());
    for (const MessageOutputPart& p : m->AssistantGenMultiContent) output_parts.push_back(&p);

    if (const ResponseMeta* rm = m->ResponseMeta.get()) {
      // Created only once a chunk brings metadata, so the result has none if no chunk did; being a
      // separate object, it can be updated without touching a chunk's own.
      if (!ret->ResponseMeta) ret->ResponseMeta = std::make_shared<ResponseMeta>();
      ResponseMeta& meta = *ret->ResponseMeta;
      // The last non-empty reason wins, in contrast to the fields above, where two different
      // values are an error.
      if (!rm->FinishReason.empty()) meta.FinishReason = rm->FinishReason;
      if (const TokenUsage* u = rm->Usage.get()) {
        if (!meta.Usage) meta.Usage = std::make_shared<TokenUsage>();
        TokenUsage& usage = *meta.Usage;
        // Takes the largest value instead of the sum, which suits counts repeated or growing from
        // chunk to chunk: completion counts 1, 5, 9 give 9, not 15. Each counter is compared on
        // its own, so the results can come from different chunks.
        usage.PromptTokens = std::max(usage.PromptTokens, u->PromptTokens);
        usage.PromptTokenDetails.CachedTokens =
            std::max(usage.PromptTokenDetails.CachedTokens, u->PromptTokenDetails.CachedTokens);
        usage.CompletionTokens = std::max(usage.CompletionTokens, u->CompletionTokens);
        usage.TotalTokens = std::max(usage.TotalTokens, u->TotalTokens);
      }
      if (const LogProbs* lp = rm->LogProbs.get()) {
        if (!meta.LogProbs) meta.LogProbs = std::make_shared<LogProbs>();
        meta.LogProbs->Content.insert(meta.LogProbs->Content.end(), lp->Content.begin(), lp->Content.end());
      }
    }
  }

  // Texts: one pass appending into buffers sized up front.
  ret->Content.reserve(content_len);
  ret->ReasoningContent.reserve(reasoning_len);
  for (const MessagePtr& m : msgs) {
    ret->Content.append(m->Content);
    ret->ReasoningContent.append(m->ReasoningContent);
  }

  if (!calls.empty()) {
    Result<std::vector<ToolCall>> joined = JoinToolCalls(calls);
    if (!joined.ok()) return joined.error();
    ret->ToolCalls = std::move(joined).value();
  }

  if (!extras.empty()) {
    Result<ExtraMap> extra = JoinExtras(extras);
    if (!extra.ok()) return Errorf("failed to concat message's extra: %w", extra.error());
    if (!extra->empty()) ret->Extra = std::move(extra).value();
  }

  if (!output_parts.empty()) {
    Result<std::vector<MessageOutputPart>> parts = JoinOutputParts(output_parts);
    if (!parts.ok()) return Errorf("failed to concat message's assistant multi content: %w", parts.error());
    ret->AssistantGenMultiContent = std::move(parts).value();
  }
  return ret;
}

// Treats the lists as rows and joins each column. Rows [a0, null] and [a1, b1] give [a0 joined
// with a1, b1].
Result<std::vector<MessagePtr>> ConcatMessageArray(const std::vector<std::vector<MessagePtr>>& mas) {
  EnsureConcatRegistered();
  if (mas.empty()) return std::vector<MessagePtr>{};
  const size_t len = mas.front().size();
  for (const auto& ma : mas) {
    if (ma.size() != len) return Errorf("unexpected array length. Got %d, expected %d", ma.size(), len);
  }
  // Starts out as all null pointers, so a position that is null in each list stays null in the
  // result.
  std::vector<MessagePtr> out(len);
  std::vector<MessagePtr> at;
  for (size_t i = 0; i < len; ++i) {
    at.clear();
    for (const auto& ma : mas) {
      // Nulls must be dropped here because ConcatMessages reports them as errors.
      if (ma[i]) at.push_back(ma[i]);
    }
    if (at.size() == 1) {
      // A lone message is passed on as the same shared pointer, not a copy, so a change made
      // through the result also shows in the input.
      out[i] = at.front();
    } else if (at.size() > 1) {
      Result<MessagePtr> joined = ConcatMessages(at);
      if (!joined.ok()) return joined.error();
      out[i] = std::move(joined).value();
    }
  }
  return Result<std::vector<MessagePtr>>(std::move(out));
}

Result<MessagePtr> ConcatMessageStream(StreamReader<MessagePtr> reader) {
  EnsureConcatRegistered();
  // Declared after the parameter it refers to and so destroyed before it; the reader is closed at
  // the end of the stream, on an error and when Recv throws.
  CloseOnExit close(reader);
  std::vector<MessagePtr> msgs;
  for (;;) {
    StreamItem<MessagePtr> item = reader.Recv();
    // The end of the stream arrives as an error value too, so it must be tested before the general
    // check, which would otherwise report a normal end as a failure.
    if (item.err == ErrEOF) break;
    // An error in mid-stream discards the chunks received so far; no partial message is returned.
    if (item.err) return item.err;
    msgs.push_back(std::move(item.chunk));
  }
  // A stream that ends without a chunk gives an empty message, while a null chunk is reported with
  // its position in the stream.
  return ConcatMessages(msgs);
}

}  // namespace ravo::schema
