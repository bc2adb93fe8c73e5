#include "ravo/ext/stores/redis/redis_connection.h"

#include <hiredis/hiredis.h>
#include <pthread.h>
#include <signal.h>
#include <sys/time.h>

#include <cerrno>
#include <cstring>

namespace ravo::redisstore::internal {

namespace {

timeval ToTimeval(std::chrono::milliseconds d) {
  if (d.count() < 1) d = std::chrono::milliseconds(1);
  timeval tv;
  tv.tv_sec = static_cast<time_t>(d.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((d.count() % 1000) * 1000);
  return tv;
}

// hiredis reports a socket time-out as the text of EAGAIN.
std::string ContextError(const redisContext* c) {
  if (c == nullptr) return "out of memory";
  const std::string text = c->errstr;
  if (c->err == REDIS_ERR_IO && (text == std::strerror(EAGAIN) || text == std::strerror(EWOULDBLOCK))) {
    return "i/o timeout";
  }
  if (c->err == REDIS_ERR_EOF) return "connection closed by the server";
  return text.empty() ? "connection error" : text;
}

// hiredis writes with write(2), so a server that went away would raise
// SIGPIPE and end the process. The signal is blocked on this thread for the
// call, and one that the call raised is taken off again before the old mask
// comes back; one that was pending before is left alone.
class SigPipeGuard {
 public:
  SigPipeGuard() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_, &old_);
    pendingBefore_ = Pending();
  }
  ~SigPipeGuard() {
    if (!pendingBefore_ && Pending()) {
      const timespec none{0, 0};
      sigtimedwait(&pipe_, nullptr, &none);
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  SigPipeGuard(const SigPipeGuard&) = delete;
  SigPipeGuard& operator=(const SigPipeGuard&) = delete;

 private:
  static bool Pending() {
    sigset_t pending;
    sigemptyset(&pending);
    return sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1;
  }
  sigset_t pipe_, old_;
  bool pendingBefore_ = false;
};

}  // namespace

Reply::~Reply() {
  if (r_ != nullptr) freeReplyObject(r_);
}
bool Reply::IsError() const { return r_->type == REDIS_REPLY_ERROR; }
bool Reply::IsNil() const { return r_->type == REDIS_REPLY_NIL; }
bool Reply::IsString() const { return r_->type == REDIS_REPLY_STRING || r_->type == REDIS_REPLY_STATUS; }
bool Reply::IsInteger() const { return r_->type == REDIS_REPLY_INTEGER; }
bool Reply::IsArray() const { return r_->type == REDIS_REPLY_ARRAY; }
long long Reply::Integer() const { return r_->integer; }
std::string_view Reply::Text() const {
  return r_->str == nullptr ? std::string_view() : std::string_view(r_->str, r_->len);
}
size_t Reply::Size() const { return r_->type == REDIS_REPLY_ARRAY ? r_->elements : 0; }
const redisReply* Reply::Element(size_t i) const { return r_->element[i]; }

Connection::~Connection() {
  if (c_ != nullptr) redisFree(c_);
}

Result<std::unique_ptr<Connection>> Connection::Open(const Endpoint& ep, std::chrono::milliseconds timeout) {
  redisContext* c = redisConnectWithTimeout(ep.host.c_str(), ep.port, ToTimeval(timeout));
  if (c == nullptr || c->err != 0) {
    std::string why = ContextError(c);
    if (c != nullptr) redisFree(c);
    return Error::New("cannot connect: " + why);
  }
  std::unique_ptr<Connection> conn(new Connection(c));
  if (!ep.password.empty()) {
    std::vector<std::string_view> auth = {"AUTH"};
    if (!ep.user.empty()) auth.push_back(ep.user);
    auth.push_back(ep.password);
    Result<Reply> r = conn->Command(auth, timeout);
    if (!r.ok()) return Error::New("cannot authenticate: " + r.error().message());
    // The server's own text ("WRONGPASS invalid username-password pair ...")
    // never repeats the password.
    if (r->IsError()) return Error::New("cannot authenticate: " + r->Take());
  }
  if (ep.database != 0) {
    const std::string db = std::to_string(ep.database);
    Result<Reply> r = conn->Command({"SELECT", db}, timeout);
    if (!r.ok()) return r.error();
    if (r->IsError()) return Error::New("cannot select database " + db + ": " + r->Take());
  }
  return conn;
}

Result<Reply> Connection::Command(const std::vector<std::string_view>& args, std::chrono::milliseconds timeout) {
  if (!healthy_) return Error::New("connection is broken");
  if (redisSetTimeout(c_, ToTimeval(timeout)) != REDIS_OK) {
    healthy_ = false;
    return Error::New("cannot set the time-out: " + ContextError(c_));
  }
  std::vector<const char*> argv;
  std::vector<size_t> lens;
  argv.reserve(args.size());
  lens.reserve(args.size());
  for (std::string_view a : args) {
    argv.push_back(a.empty() ? "" : a.data());
    lens.push_back(a.size());
  }
  SigPipeGuard noSigPipe;
  void* raw = redisCommandArgv(c_, static_cast<int>(argv.size()), argv.data(), lens.data());
  if (raw == nullptr) {
    healthy_ = false;
    return Error::New(ContextError(c_));
  }
  return Reply(static_cast<redisReply*>(raw));
}

}  // namespace ravo::redisstore::internal
