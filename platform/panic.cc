#include "ravo/platform/panic.h"

#include <cxxabi.h>
#include <execinfo.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace ravo {
namespace {

constexpr int kMaxFrames = 64;

// backtrace_symbols() gives "binary(mangled+0x12) [0xaddr]"; the mangled name
// is replaced by its readable form when it can be demangled.
std::string DemangleFrame(const char* sym) {
  const char* open = std::strchr(sym, '(');
  const char* plus = open ? std::strchr(open, '+') : nullptr;
  if (!open || !plus || plus == open + 1) return sym;
  std::string mangled(open + 1, plus);
  int status = 0;
  char* readable = abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status);
  if (status != 0 || readable == nullptr) {
    std::free(readable);
    return sym;
  }
  std::string out(sym, open + 1);
  out += readable;
  out += plus;
  std::free(readable);
  return out;
}

}  // namespace

std::string CaptureStack(int skip) {
  void* frames[kMaxFrames];
  int n = backtrace(frames, kMaxFrames);
  char** syms = backtrace_symbols(frames, n);
  std::string out;
  int first = 1 + (skip > 0 ? skip : 0);  // leave out this function
  for (int i = first; i < n; ++i) {
    if (syms) {
      out += DemangleFrame(syms[i]);
    } else {
      char buf[32];
      std::snprintf(buf, sizeof buf, "%p", frames[i]);
      out += buf;
    }
    out += '\n';
  }
  std::free(syms);
  return out;
}

Panic::Panic(std::string value) : value_(std::move(value)), stack_(CaptureStack(1)) {}

Panic::Panic(Error err) : value_(err.message()), err_(std::move(err)), stack_(CaptureStack(1)) {}

std::string PanicError::Message() const {
  std::string out = "panic error: ";
  out += value_;
  out += ", \nstack: ";
  out += stack_;
  return out;
}

Error NewPanicError(std::string value, std::string stack) {
  return MakeError<PanicError>(std::move(value), std::move(stack));
}

Error PanicErrorFromCurrentException() {
  std::exception_ptr ep = std::current_exception();
  if (!ep) return NewPanicError("unknown panic", CaptureStack(1));
  try {
    std::rethrow_exception(ep);
  } catch (const Panic& p) {
    return MakeError<PanicError>(p.value(), p.stack(), p.error());
  } catch (const std::exception& e) {
    return NewPanicError(e.what(), CaptureStack(1));
  } catch (...) {
    return NewPanicError("unknown panic", CaptureStack(1));
  }
}

}  // namespace ravo
