// Joining the chunks of a streamed message into one message.
//
// A streaming chat model delivers one answer as a sequence of partial
// messages. `ConcatMessages` joins them in one pass:
//
//   Role, Name, ToolCallID, ToolName   the first non-empty value; a later
//                                      different non-empty value is an error
//                                      (checked in this order per chunk)
//   Content, ReasoningContent          the pieces joined in order
//   ToolCalls                          calls without index pass through in
//                                      order; calls with an index are grouped
//                                      by index into one call each (the first
//                                      chunk's copy, the first non-empty ID,
//                                      Type and name, the argument pieces
//                                      joined), listed after the others in
//                                      ascending index
//   Extra                              joined by the generic map rules of
//                                      framework/internal/concat.h
//   MultiContent                       appended
//   UserInputMultiContent              not carried over
//   AssistantGenMultiContent           runs of text parts, and runs of inline
//                                      audio parts (kind "audio_url", data in
//                                      Base64Data, no URL), become one part
//   ResponseMeta                       the last non-empty finish reason, the
//                                      larger of every usage number, the
//                                      log-prob entries appended
//
// No chunk is ever changed; the result is a new message (also for a single
// chunk). An empty list gives an empty message. A failure returns an error
// and no message.
//
// Registration: messages and lists of messages get their concat functions in
// the concat registry (so that `internal::ConcatItems<MessagePtr>` and the
// graph engine join them with these rules) from `EnsureConcatRegistered`.
// It runs once: from a static initializer of this module's concat.cc, which
// the linker keeps whenever a program uses anything declared here, and again
// (as a no-op) from the entry points below, for callers that run during
// static initialisation themselves. An application that replaces these
// entries does so in `main`, after static initialisation.
//
// Thread-safety: all functions are pure functions of their inputs and may
// run concurrently.
#pragma once

#include <vector>

#include "ravo/framework/schema/message.h"
#include "ravo/framework/schema/stream.h"
#include "ravo/platform/error.h"

namespace ravo::schema {

// Joins the chunks of one message (see the file comment). A null chunk fails
// with "unexpected nil chunk in message stream, index: <i>".
Result<MessagePtr> ConcatMessages(const std::vector<MessagePtr>& msgs);

// Joins lists of messages position by position. Every list must be as long as
// the first ("unexpected array length. Got <n>, expected <first>"). At each
// position the non-null messages are joined: none gives null, one gives that
// message itself, several go through ConcatMessages.
Result<std::vector<MessagePtr>> ConcatMessageArray(const std::vector<std::vector<MessagePtr>>& mas);

// Reads `reader` to the end and joins the chunks. A receive error other than
// the end of the stream is returned unchanged and nothing is joined. The
// reader is closed on every path.
Result<MessagePtr> ConcatMessageStream(StreamReader<MessagePtr> reader);

// Puts the message concat functions into the concat registry; runs once.
void EnsureConcatRegistered();

}  // namespace ravo::schema
