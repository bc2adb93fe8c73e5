#include "ravo/ext/stores/postgres/postgres_connection.h"

#include <libpq-fe.h>
#include <poll.h>

#include <cerrno>

namespace ravo::postgresstore::internal {

namespace {

using Clock = std::chrono::steady_clock;

// libpq's messages span lines ("...failed: Connection refused\n\tIs the
// server running ..."); errors here are one line.
std::string Trim(std::string s) {
  std::string out;
  for (char c : s) {
    if (c == '\n' || c == '\t') {
      if (!out.empty() && out.back() != ' ') out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

}  // namespace

Rows::~Rows() {
  if (r_ != nullptr) PQclear(r_);
}
int Rows::Count() const { return PQntuples(r_); }
bool Rows::IsNull(int row, int col) const { return PQgetisnull(r_, row, col) != 0; }
std::string_view Rows::Value(int row, int col) const {
  return std::string_view(PQgetvalue(r_, row, col), static_cast<size_t>(PQgetlength(r_, row, col)));
}
long long Rows::Affected() const {
  const char* n = PQcmdTuples(r_);
  return (n == nullptr || *n == '\0') ? 0 : std::atoll(n);
}

Connection::~Connection() {
  if (c_ != nullptr) PQfinish(c_);
}

std::string Connection::ConnectionError() const { return Trim(PQerrorMessage(c_)); }

bool Connection::WaitSocket(bool forWrite, Clock::time_point deadline) {
  const int fd = PQsocket(c_);
  if (fd < 0) return false;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd, static_cast<short>(forWrite ? POLLOUT : POLLIN), 0};
    const int n = ::poll(&p, 1, static_cast<int>(left));
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) return false;
  }
}

Result<std::unique_ptr<Connection>> Connection::Open(
    const std::vector<std::pair<std::string, std::string>>& settings, std::chrono::milliseconds timeout) {
  std::vector<const char*> keys, values;
  for (const auto& [k, v] : settings) {
    keys.push_back(k.c_str());
    values.push_back(v.c_str());
  }
  keys.push_back(nullptr);
  values.push_back(nullptr);
  PGconn* c = PQconnectStartParams(keys.data(), values.data(), /*expand_dbname=*/1);
  if (c == nullptr) return Error::New("cannot connect: out of memory");
  std::unique_ptr<Connection> conn(new Connection(c));
  // Server notices ("relation ... already exists, skipping") are not ours
  // to print; libpq would write them to standard error.
  PQsetNoticeProcessor(c, [](void*, const char*) {}, nullptr);
  if (PQstatus(c) == CONNECTION_BAD) return Error::New("cannot connect: " + conn->ConnectionError());
  const auto deadline = Clock::now() + timeout;
  for (PostgresPollingStatusType st = PGRES_POLLING_WRITING;;) {
    if (st == PGRES_POLLING_OK) break;
    if (st == PGRES_POLLING_FAILED) return Error::New("cannot connect: " + conn->ConnectionError());
    if (!conn->WaitSocket(st == PGRES_POLLING_WRITING, deadline)) {
      return Error::New("cannot connect: i/o timeout");
    }
    st = PQconnectPoll(c);
  }
  if (PQsetnonblocking(c, 1) != 0) return Error::New("cannot connect: " + conn->ConnectionError());
  return conn;
}

Result<Rows> Connection::Exec(const std::string& sql, const std::vector<Param>& params, bool binaryResults,
                              std::chrono::milliseconds timeout) {
  if (!healthy_) return Error::New("connection is broken");
  const auto deadline = Clock::now() + timeout;
  std::vector<const char*> values;
  std::vector<int> lengths, formats;
  for (const Param& p : params) {
    values.push_back(p.null ? nullptr : (p.value.empty() ? "" : p.value.data()));
    lengths.push_back(static_cast<int>(p.value.size()));
    formats.push_back(p.binary ? 1 : 0);
  }
  // Text parameters must end in a zero byte for libpq; the views handed in
  // may not, so text values are copied.
  std::vector<std::string> texts;
  texts.reserve(params.size());
  for (size_t i = 0; i < params.size(); ++i) {
    if (!params[i].null && !params[i].binary) {
      texts.emplace_back(params[i].value);
      values[i] = texts.back().c_str();
    }
  }
  auto fail = [this](std::string why) -> Error {
    healthy_ = false;
    return Error::New(std::move(why));
  };
  if (PQsendQueryParams(c_, sql.c_str(), static_cast<int>(params.size()), nullptr, values.data(), lengths.data(),
                        formats.data(), binaryResults ? 1 : 0) == 0) {
    return fail(ConnectionError());
  }
  auto timedOut = [&]() -> Error {
    // Stop the statement on the server too; the connection is given up.
    if (PGcancel* cancel = PQgetCancel(c_)) {
      char buf[256];
      PQcancel(cancel, buf, sizeof buf);
      PQfreeCancel(cancel);
    }
    return fail("i/o timeout");
  };
  for (;;) {
    const int f = PQflush(c_);
    if (f == 0) break;
    if (f < 0) return fail(ConnectionError());
    // Both directions: the server may answer (an error) while we still send.
    if (!WaitSocket(true, deadline)) return timedOut();
    if (PQconsumeInput(c_) == 0) return fail(ConnectionError());
  }
  PGresult* kept = nullptr;
  for (;;) {
    while (PQisBusy(c_) != 0) {
      if (!WaitSocket(false, deadline)) {
        if (kept != nullptr) PQclear(kept);
        return timedOut();
      }
      if (PQconsumeInput(c_) == 0) {
        if (kept != nullptr) PQclear(kept);
        return fail(ConnectionError());
      }
    }
    PGresult* r = PQgetResult(c_);
    if (r == nullptr) break;
    if (kept == nullptr) {
      kept = r;
    } else {
      PQclear(r);
    }
  }
  if (kept == nullptr) return fail(ConnectionError());
  Rows rows(kept);
  const ExecStatusType st = PQresultStatus(kept);
  if (st == PGRES_COMMAND_OK || st == PGRES_TUPLES_OK) return rows;
  if (PQstatus(c_) == CONNECTION_BAD) return fail(ConnectionError());
  const char* primary = PQresultErrorField(kept, PG_DIAG_MESSAGE_PRIMARY);
  return Error::New(primary != nullptr ? std::string(primary) : Trim(PQresultErrorMessage(kept)));
}

}  // namespace ravo::postgresstore::internal
