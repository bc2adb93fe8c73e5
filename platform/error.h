// Error values and results.
//
// `Error` is a nullable, cheap-to-copy handle to an immutable error record. A
// null handle means success. Every record has a message and may wrap one
// cause; `Is` walks the cause chain comparing record identity (so sentinels
// such as `ErrEOF` are tested by identity, never by text), and `As<T>` finds
// the first record of type T in the chain.
//
// Custom error records derive from `ErrorRecord`, override `Message()` and,
// when they wrap a cause, `Cause()`. They are created with `MakeError<T>(...)`.
//
// `Result<T>` carries either a value or a non-null error.
//
// Thread-safe: error records are immutable once made.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>
#include <utility>

namespace ravo {

class Error;

// Base of every error record. Records are immutable after construction.
class ErrorRecord {
 public:
  virtual ~ErrorRecord() = default;
  // The full text of this error, causes included.
  virtual std::string Message() const = 0;
  // The wrapped cause, or a null error.
  virtual Error Cause() const;
  // Lets a record declare itself equal to a target beyond identity (like a
  // sentinel that matches a family of errors). Default: identity only.
  virtual bool Matches(const ErrorRecord& target) const;
};

class Error {
 public:
  Error() = default;
  Error(std::nullptr_t) {}  // NOLINT: lets functions `return nullptr;`
  explicit Error(std::shared_ptr<const ErrorRecord> rec) : rec_(std::move(rec)) {}

  // A plain error with a fixed message and no cause.
  static Error New(std::string message);
  // An error whose text is `message` and whose cause is `cause`; the message
  // is taken as the whole text (it usually already contains cause's text).
  static Error Wrap(std::string message, Error cause);

  explicit operator bool() const { return rec_ != nullptr; }
  bool ok() const { return rec_ == nullptr; }

  // The error's text; "<nil>" for a null error.
  std::string message() const;
  // The wrapped cause, or null.
  Error cause() const;

  const ErrorRecord* record() const { return rec_.get(); }
  const std::shared_ptr<const ErrorRecord>& shared() const { return rec_; }

  // Identity of the records.
  friend bool operator==(const Error& a, const Error& b) { return a.rec_ == b.rec_; }

 private:
  std::shared_ptr<const ErrorRecord> rec_;
};

// Reports whether `err` or any error in its cause chain is `target` (by record
// identity, or by the record's own `Matches`).
bool Is(const Error& err, const Error& target);

// The first record of type T in the cause chain of `err`, or nullptr. The
// returned pointer lives as long as `err` does.
template <typename T>
const T* As(const Error& err);

// Like As, but shares ownership of the record found.
template <typename T>
std::shared_ptr<const T> AsShared(const Error& err);

template <typename T, typename... Args>
Error MakeError(Args&&... args) {
  static_assert(std::is_base_of_v<ErrorRecord, T>);
  return Error(std::make_shared<const T>(std::forward<Args>(args)...));
}

// A text error that wraps a cause; what `Errorf` builds for "%w" formats.
class WrappedError : public ErrorRecord {
 public:
  WrappedError(std::string message, Error cause)
      : message_(std::move(message)), cause_(std::move(cause)) {}
  std::string Message() const override { return message_; }
  Error Cause() const override { return cause_; }

 private:
  std::string message_;
  Error cause_;
};

namespace error_internal {

// A record type reachable from ErrorRecord by a plain cast. A record whose
// dynamic type is that very type (the usual find) is taken by comparing type
// identities, without the dynamic cast's walk over every base of the record,
// which is slow for records with several bases. When nothing can derive from
// the type, no other record can be one, and the walk is left out for them
// too.
template <typename T>
concept PlainRecord = requires(const ErrorRecord* r) { static_cast<const T*>(r); };

template <typename T>
const T* RecordAs(const ErrorRecord* r) {
  if constexpr (PlainRecord<T>) {
    if (typeid(*r) == typeid(T)) return static_cast<const T*>(r);
    if constexpr (std::is_final_v<T>) return nullptr;
  }
  return dynamic_cast<const T*>(r);
}

}  // namespace error_internal

template <typename T>
const T* As(const Error& err) {
  for (Error e = err; e; e = e.cause()) {
    if (auto* p = error_internal::RecordAs<T>(e.record())) return p;
  }
  return nullptr;
}

template <typename T>
std::shared_ptr<const T> AsShared(const Error& err) {
  for (Error e = err; e; e = e.cause()) {
    if (auto* p = error_internal::RecordAs<T>(e.record())) return std::shared_ptr<const T>(e.shared(), p);
  }
  return nullptr;
}

// Value or error. A Result made from a null error is a programming fault; it
// is turned into an error saying so rather than an empty success.
template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : value_(std::move(value)) {}  // NOLINT: implicit on purpose
  Result(Error err) : err_(std::move(err)) {     // NOLINT: implicit on purpose
    if (!err_) err_ = Error::New("result made from a nil error");
  }
  template <typename U,
            typename = std::enable_if_t<std::is_constructible_v<T, U&&> &&
                                        !std::is_same_v<std::decay_t<U>, T> &&
                                        !std::is_convertible_v<U&&, Error>>>
  Result(U&& v) : value_(std::forward<U>(v)) {}  // NOLINT

  bool ok() const { return !err_; }
  explicit operator bool() const { return ok(); }
  const Error& error() const { return err_; }

  T& value() & { return *value_; }
  const T& value() const& { return *value_; }
  T&& value() && { return std::move(*value_); }
  T* operator->() { return &*value_; }
  const T* operator->() const { return &*value_; }
  T& operator*() & { return *value_; }
  const T& operator*() const& { return *value_; }
  T&& operator*() && { return std::move(*value_); }
  // The value, or `fallback` on error.
  T value_or(T fallback) const& { return ok() ? *value_ : std::move(fallback); }

 private:
  std::optional<T> value_;
  Error err_;
};

}  // namespace ravo
