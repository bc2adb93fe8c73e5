// The console program's two ways of ending fatally.
//
// `Fatalf` is the application's own fatal logger: one red line on standard
// output,
//
//   ESC[31m[FATAL] 2025-12-01 09:30:00 <message>ESC[0m\n
//
// `LogFatal` and `LogFatalf` are the process logger: the message on standard
// error after a "2025/12/01 09:30:00 " prefix, ending in a line feed (one is
// added when the message lacks it).
//
// Both stamp the local time, flush standard output and standard error, and end
// the process with exit status 1 through `_exit`, so that no static destructor
// runs while pool threads are still alive. Formats use the verbs of
// platform/format.h.
//
// Thread-safe: each writes its line in one call; the first caller to exit wins.
#pragma once

#include <ctime>
#include <string>
#include <string_view>

#include "ravo/platform/format.h"

namespace ravo::examples::logs {

// The red "[FATAL]" line for `message` stamped with the local time of `when`.
std::string FatalLine(std::string_view message, std::time_t when);
// The process logger's line for `message` stamped with the local time of `when`.
std::string LogLine(std::string_view message, std::time_t when);

// Writes FatalLine(message, now) to standard output and exits with status 1.
[[noreturn]] void Fatal(std::string_view message);
// Writes LogLine(message, now) to standard error and exits with status 1.
[[noreturn]] void LogFatal(std::string_view message);

template <typename... A>
[[noreturn]] void Fatalf(std::string_view format, const A&... args) {
  Fatal(Sprintf(format, args...));
}

template <typename... A>
[[noreturn]] void LogFatalf(std::string_view format, const A&... args) {
  LogFatal(Sprintf(format, args...));
}

}  // namespace ravo::examples::logs
