// One connection to a PostgreSQL server over libpq, with a time-out on the
// connect and on every statement. Statements always take their values as
// bound parameters (text or binary), never spliced into the SQL text.
// Internal to the PostgreSQL store.
//
// Not thread-safe: one caller at a time (the store's pool hands each
// connection to one call).
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ravo/platform/error.h"

struct pg_conn;
struct pg_result;

namespace ravo::postgresstore::internal {

// A bound parameter: text, or binary bytes (for bytea), or SQL NULL.
struct Param {
  std::string_view value;
  bool binary = false;
  bool null = false;
  static Param Text(std::string_view v) { return {v, false, false}; }
  static Param Bytes(std::string_view v) { return {v, true, false}; }
  static Param Null() { return {{}, false, true}; }
};

// The rows of a statement, owned by the caller. Values come in binary form
// when the statement asked for binary results.
class Rows {
 public:
  explicit Rows(pg_result* r) : r_(r) {}
  ~Rows();
  Rows(Rows&& o) noexcept : r_(o.r_) { o.r_ = nullptr; }
  Rows& operator=(Rows&&) = delete;
  Rows(const Rows&) = delete;

  int Count() const;
  bool IsNull(int row, int col) const;
  std::string_view Value(int row, int col) const;
  // The number of rows an INSERT, UPDATE or DELETE touched.
  long long Affected() const;

 private:
  pg_result* r_;
};

class Connection {
 public:
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Connects with libpq keyword/value settings within `timeout`. Errors are
  // the server's or libpq's own text, which never holds the password.
  static Result<std::unique_ptr<Connection>> Open(const std::vector<std::pair<std::string, std::string>>& settings,
                                                  std::chrono::milliseconds timeout);

  // Runs one statement with bound parameters and waits within `timeout`.
  // `binaryResults` asks for the result columns in binary form. An Error
  // either carries the server's message (the connection stays usable) or
  // says the connection failed or timed out (it is broken from then on).
  Result<Rows> Exec(const std::string& sql, const std::vector<Param>& params, bool binaryResults,
                    std::chrono::milliseconds timeout);

  bool healthy() const { return healthy_; }

 private:
  explicit Connection(pg_conn* c) : c_(c) {}
  // Waits until the socket is readable (or writable) or the deadline passes.
  bool WaitSocket(bool forWrite, std::chrono::steady_clock::time_point deadline);
  std::string ConnectionError() const;

  pg_conn* c_;
  bool healthy_ = true;
};

}  // namespace ravo::postgresstore::internal
