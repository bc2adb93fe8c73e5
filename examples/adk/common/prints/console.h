// How the console program writes: text as the reviewer will see it, and a
// write that cannot fail silently.
//
// The console shows text that a model or a tool wrote (answers, proposed
// arguments, tool results, error messages). A terminal acts on control
// characters instead of showing them, so such text could hide or rewrite
// what the reviewer reads: a carriage return moves back over a line,
// ESC sequences clear the screen or set the window title, and bidirectional
// overrides reorder what follows. `Visible` shows each of them as an escape
// instead:
//
//   C0 controls other than line feed and tab, and DEL   \x0d  \x1b  \x7f
//   C1 controls (U+0080 to U+009F)                       \u{0085}
//   bidirectional embeddings, overrides and isolates
//   (U+202A to U+202E, U+2066 to U+2069)                 \u{202e}
//   bytes that are not part of valid UTF-8               \xff
//
// Everything else, line feeds and tabs included, passes unchanged, so text
// without these characters prints exactly as it is.
//
// `Put` writes `Visible(text)` and flushes at once (streamed text shows as it
// arrives). A console that cannot be written to ends the process with exit
// status 1 through the process logger ("cannot write to the console"), before
// anything else runs: a session that cannot show what it is about to do must
// not go on doing it.
//
// Thread-safety: `Visible` is pure; `Put` writes to the stream it is given.
#pragma once

#include <ostream>
#include <string>
#include <string_view>

namespace ravo::examples::prints {

std::string Visible(std::string_view text);

void Put(std::ostream& out, std::string_view text);

}  // namespace ravo::examples::prints
