#include "ravo/examples/internal/logs/logs.h"

#include <unistd.h>

#include <cstdio>
#include <iostream>

namespace ravo::examples::logs {
namespace {

// The local time of `when` in strftime's `pattern`.
std::string Stamp(const char* pattern, std::time_t when) {
  std::tm tm{};
  localtime_r(&when, &tm);
  char buf[64];
  size_t n = std::strftime(buf, sizeof buf, pattern, &tm);
  return std::string(buf, n);
}

// Writes all of `text` to `fd`, then ends the process. Output written
// through C++ streams or stdio before this point is flushed first, so that
// it comes out before the fatal line.
[[noreturn]] void WriteAndExit(int fd, const std::string& text) {
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  const char* p = text.data();
  size_t left = text.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) break;  // nothing more can be said; the exit status still tells
    p += n;
    left -= static_cast<size_t>(n);
  }
  ::_exit(1);
}

}  // namespace

std::string FatalLine(std::string_view message, std::time_t when) {
  std::string out = "\x1b[31m[FATAL] ";
  out += Stamp("%Y-%m-%d %H:%M:%S", when);
  out += ' ';
  out += message;
  out += "\x1b[0m\n";
  return out;
}

std::string LogLine(std::string_view message, std::time_t when) {
  std::string out = Stamp("%Y/%m/%d %H:%M:%S", when);
  out += ' ';
  out += message;
  if (out.back() != '\n') out += '\n';
  return out;
}

void Fatal(std::string_view message) { WriteAndExit(STDOUT_FILENO, FatalLine(message, std::time(nullptr))); }

void LogFatal(std::string_view message) { WriteAndExit(STDERR_FILENO, LogLine(message, std::time(nullptr))); }

}  // namespace ravo::examples::logs
