// One blocking connection to a Redis server over hiredis, with a time-out
// on the connect and on every command. Internal to the Redis store.
//
// Not thread-safe: one caller at a time (the store's pool hands each
// connection to one call).
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "ravo/platform/error.h"

struct redisContext;
struct redisReply;

namespace ravo::redisstore::internal {

struct Endpoint {
  std::string host = "127.0.0.1";
  int port = 6379;
  std::string user;      // empty: the default user
  std::string password;  // empty: no AUTH
  int database = 0;
};

// A reply owned by the caller.
class Reply {
 public:
  explicit Reply(redisReply* r) : r_(r) {}
  ~Reply();
  Reply(Reply&& o) noexcept : r_(o.r_) { o.r_ = nullptr; }
  Reply& operator=(Reply&&) = delete;
  Reply(const Reply&) = delete;

  bool IsError() const;
  bool IsNil() const;
  bool IsString() const;  // a bulk or status string
  bool IsInteger() const;
  bool IsArray() const;
  long long Integer() const;
  std::string_view Text() const;  // bulk, status or error text
  std::string Take() const { return std::string(Text()); }
  size_t Size() const;  // array length
  // Element `i` of an array reply, which stays owned by this reply.
  const redisReply* Element(size_t i) const;

  const redisReply* raw() const { return r_; }

 private:
  redisReply* r_;
};

class Connection {
 public:
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Connects and authenticates within `timeout`. Errors say what failed,
  // never the password.
  static Result<std::unique_ptr<Connection>> Open(const Endpoint& ep, std::chrono::milliseconds timeout);

  // Sends one command with binary-safe arguments and waits for the reply
  // within `timeout`. An error reply of the server is a reply (IsError), not
  // an Error; an Error means the connection failed (refused, reset, timed
  // out) and the connection is broken from then on.
  Result<Reply> Command(const std::vector<std::string_view>& args, std::chrono::milliseconds timeout);

  // False once an I/O error or time-out happened: the connection must not be
  // used again.
  bool healthy() const { return healthy_; }

 private:
  explicit Connection(redisContext* c) : c_(c) {}
  redisContext* c_;
  bool healthy_ = true;
};

}  // namespace ravo::redisstore::internal
