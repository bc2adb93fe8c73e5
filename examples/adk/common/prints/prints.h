// The console's view of agent events.
//
// `Event` writes one event as a block of text:
//
//   name: <agent name>
//   path: [{<agent>} {<agent>} ...]
//   [message output]  "\nanswer: <content>" or "\ntool response: <content>",
//                     then "\ntool name: <name>\narguments: <arguments>" per
//                     tool call
//   [action]          "\naction: transfer to <agent>", the text of each
//                     interrupt context's info, "\naction: exit"
//   [error]           "\nerror: <message>"
//   "\n\n"
//
// A streamed message is written while it arrives: its content chunk by
// chunk, with a line feed written before a chunk that brings the current row
// to 120 bytes or more (a chunk holding a line feed starts a new row
// instead), and its tool calls once the stream has ended, the fragments of
// each call index joined into one call. A stream that fails ends the block at
// once with "error: <message>".
//
// An interrupt context's info prints its own text when its type has one
// (text_form.h; the review records of examples/adk/common/tool are known
// from the start), else its default form ("<nil>" when absent).
//
// Every piece is flushed as soon as it is written. Two faults end the
// process with exit status 1: a streamed tool-call fragment without an index
// ("index is nil", through the application's fatal logger) and fragments that
// cannot be joined ("ConcatMessage failed: <error>", through the process
// logger).
//
// Thread-safety: one event is printed by one caller; the event's stream is
// read (and closed) by the printer.
#pragma once

#include <ostream>

#include "ravo/framework/adk/interface.h"

namespace ravo::examples::prints {

// Writes the block of `event` to standard output.
void Event(const adk::AgentEvent& event);
// Writes the block of `event` to `out`.
void Event(const adk::AgentEvent& event, std::ostream& out);

}  // namespace ravo::examples::prints
