// Panics: faults that unwind a task instead of returning an error.
//
// A panic is a thrown `ravo::Panic`. It records its value as text (and, when
// it was raised with an error, that error) together with the call stack of
// the place where it was thrown. Panics never cross a task boundary: every
// task, pump and producer catches everything and turns it into a
// `PanicError`, whose message is
//
//   "panic error: " + value + ", \nstack: " + stack
//
// `PanicErrorFromCurrentException()` does that conversion inside a
// `catch (...)` block for any exception: a `Panic` keeps its value and its
// throw-site stack; a `std::exception` gives `what()` with the stack of the
// catch site (C++ does not record where a foreign exception was thrown);
// anything else gives the value "unknown panic".
//
// Thread-safe: everything here works on the calling thread's data only.
#pragma once

#include <exception>
#include <string>
#include <utility>

#include "ravo/platform/error.h"

namespace ravo {

// The current call stack as text, one frame per line (innermost first),
// leaving out the `skip` innermost frames besides this function itself.
std::string CaptureStack(int skip = 0);

class Panic : public std::exception {
 public:
  // A panic whose value is the given text.
  explicit Panic(std::string value);
  // A panic raised with an error: its value is the error's message.
  explicit Panic(Error err);

  const char* what() const noexcept override { return value_.c_str(); }
  const std::string& value() const { return value_; }
  // The error the panic was raised with, or null.
  const Error& error() const { return err_; }
  // The stack where the panic was made.
  const std::string& stack() const { return stack_; }

 private:
  std::string value_;
  Error err_;
  std::string stack_;
};

// The error record of a caught panic. It wraps no cause on purpose: a panic
// raised with a sentinel (say, end of stream) must not be mistaken for it.
class PanicError : public ErrorRecord {
 public:
  PanicError(std::string value, std::string stack, Error value_error = nullptr)
      : value_(std::move(value)), stack_(std::move(stack)), value_error_(std::move(value_error)) {}

  std::string Message() const override;
  const std::string& value() const { return value_; }
  const std::string& stack() const { return stack_; }
  // The error the panic was raised with, if any.
  const Error& value_error() const { return value_error_; }

 private:
  std::string value_;
  std::string stack_;
  Error value_error_;
};

Error NewPanicError(std::string value, std::string stack);

// Converts the exception being handled into a panic error. Call it only
// inside a catch block; outside one it reports "unknown panic".
Error PanicErrorFromCurrentException();

// Runs fn() and returns the panic error of anything it throws, or null.
template <typename F>
Error CallCatchingPanic(F&& fn) {
  try {
    std::forward<F>(fn)();
  } catch (...) {
    return PanicErrorFromCurrentException();
  }
  return nullptr;
}

}  // namespace ravo
