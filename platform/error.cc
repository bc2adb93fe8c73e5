/*
 * Implements the error handle's operations that need a record: making text and wrapping errors,
 * reading them with null as success, and searching a cause chain.
 */
#include "ravo/platform/error.h"

namespace ravo {

Error ErrorRecord::Cause() const { return Error(); }

bool ErrorRecord::Matches(const ErrorRecord&) const { return false; }

namespace {

class TextError : public ErrorRecord {
 public:
  explicit TextError(std::string message) : message_(std::move(message)) {}
  std::string Message() const override { return message_; }

 private:
  std::string message_;
};

}  // namespace

Error Error::New(std::string message) { return MakeError<TextError>(std::move(message)); }

Error Error::Wrap(std::string message, Error cause) {
  return MakeError<WrappedError>(std::move(message), std::move(cause));
}

std::string Error::message() const { return rec_ ? rec_->Message() : std::string("<nil>"); }

Error Error::cause() const { return rec_ ? rec_->Cause() : Error(); }

bool Is(const Error& err, const Error& target) {
  // A null target matches only a null error; returning here also keeps the loop from dereferencing
  // a null target record.
  if (!target) return !err;
  for (Error e = err; e; e = e.cause()) {
    // Matches is asked of the chain's record, not the target's.
    if (e == target || e.record()->Matches(*target.record())) return true;
  }
  return false;
}

}  // namespace ravo
