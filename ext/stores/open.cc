#include "ravo/ext/stores/open.h"

#include <cctype>
#include <charconv>
#include <string>
#include <vector>

#include "ravo/ext/stores/postgres/postgres_store.h"
#include "ravo/ext/stores/redis/redis_store.h"
#include "ravo/ext/stores/sqlite/sqlite_store.h"
#include "ravo/framework/store/envelope.h"
#include "ravo/platform/format.h"

namespace ravo::stores {

namespace {

constexpr std::string_view kExpected =
    "expected sqlite:PATH, redis://HOST:PORT/PREFIX or postgresql://USER:PASSWORD@HOST:PORT/DATABASE";

bool StartsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// A URL's parts; user and password percent-decoded, the query split into
// its parameters (still encoded, as libpq wants them back).
struct ParsedURL {
  std::string scheme, user, password, host, port, path;
  bool hasPassword = false;
  std::vector<std::pair<std::string, std::string>> query;
};

bool Hex(char c, int* v) {
  if (c >= '0' && c <= '9') *v = c - '0';
  else if (c >= 'a' && c <= 'f') *v = c - 'a' + 10;
  else if (c >= 'A' && c <= 'F') *v = c - 'A' + 10;
  else return false;
  return true;
}

Result<std::string> PercentDecode(std::string_view s, std::string_view what) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    int hi, lo;
    if (s[i] != '%') {
      out.push_back(s[i]);
    } else if (i + 2 < s.size() && Hex(s[i + 1], &hi) && Hex(s[i + 2], &lo)) {
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else {
      // The text itself may be a password: never quote it.
      return Errorf("a bad percent escape in the %s", std::string(what));
    }
  }
  return out;
}

// Splits scheme://[user[:password]@]host[:port][/path][?query].
Result<ParsedURL> ParseURL(std::string_view url) {
  ParsedURL u;
  const size_t sep = url.find("://");
  u.scheme = std::string(url.substr(0, sep));
  std::string_view rest = url.substr(sep + 3);
  const size_t q = rest.find('?');
  if (q != std::string_view::npos) {
    std::string_view query = rest.substr(q + 1);
    rest = rest.substr(0, q);
    while (!query.empty()) {
      const size_t amp = query.find('&');
      const std::string_view item = query.substr(0, amp);
      const size_t eq = item.find('=');
      if (!item.empty()) {
        u.query.push_back({std::string(item.substr(0, eq)),
                           eq == std::string_view::npos ? std::string() : std::string(item.substr(eq + 1))});
      }
      if (amp == std::string_view::npos) break;
      query = query.substr(amp + 1);
    }
  }
  const size_t slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  if (slash != std::string_view::npos) u.path = std::string(rest.substr(slash + 1));
  const size_t at = authority.rfind('@');
  if (at != std::string_view::npos) {
    const std::string_view userinfo = authority.substr(0, at);
    authority = authority.substr(at + 1);
    const size_t colon = userinfo.find(':');
    auto user = PercentDecode(userinfo.substr(0, colon), "user name");
    if (!user.ok()) return user.error();
    u.user = *user;
    if (colon != std::string_view::npos) {
      auto pw = PercentDecode(userinfo.substr(colon + 1), "password");
      if (!pw.ok()) return pw.error();
      u.password = *pw;
      u.hasPassword = true;
    }
  }
  if (StartsWith(authority, "[")) {  // [IPv6]:port
    const size_t close = authority.find(']');
    if (close == std::string_view::npos) return Error::New("an unclosed '[' in the host");
    u.host = std::string(authority.substr(1, close - 1));
    authority = authority.substr(close + 1);
    if (StartsWith(authority, ":")) u.port = std::string(authority.substr(1));
    else if (!authority.empty()) return Error::New("text after the host's ']'");
  } else {
    const size_t colon = authority.rfind(':');
    u.host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) u.port = std::string(authority.substr(colon + 1));
  }
  return u;
}

Result<int> ParsePort(const std::string& text, int fallback) {
  if (text.empty()) return fallback;
  int port = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
  if (ec != std::errc() || end != text.data() + text.size() || port < 1 || port > 65535) {
    return Errorf("port %q is not a number from 1 to 65535", text);
  }
  return port;
}

// The store options every shared store takes from its query: compress=zstd
// (or none) and timeout=MILLISECONDS. Taken out of `query`; what is left is
// the server's own.
Error TakeStoreOptions(std::vector<std::pair<std::string, std::string>>& query, store::CompressionOptions* compression,
                       std::chrono::milliseconds* timeout) {
  std::vector<std::pair<std::string, std::string>> left;
  for (auto& [k, v] : query) {
    if (k == "compress") {
      if (v == "zstd") {
        compression->Enabled = true;
      } else if (v == "none") {
        compression->Enabled = false;
      } else {
        return Errorf("compress=%q is not zstd or none", v);
      }
    } else if (k == "timeout") {
      long long ms = 0;
      const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), ms);
      if (ec != std::errc() || end != v.data() + v.size() || ms <= 0) {
        return Errorf("timeout=%q is not a positive number of milliseconds", v);
      }
      *timeout = std::chrono::milliseconds(ms);
    } else {
      left.emplace_back(std::move(k), std::move(v));
    }
  }
  query = std::move(left);
  return nullptr;
}

Result<std::shared_ptr<store::CheckPointStore>> OpenRedis(std::string_view url, const std::string& shown) {
  auto bad = [&](const Error& why) { return Errorf("store URL %q: %s (expected redis://HOST:PORT/PREFIX)", shown, why.message()); };
  auto u = ParseURL(url);
  if (!u.ok()) return bad(u.error());
  redisstore::RedisStoreConfig conf;
  if (Error e = TakeStoreOptions(u->query, &conf.Compression, &conf.Timeout)) return bad(e);
  if (!u->query.empty()) return bad(Errorf("unknown parameter %q", u->query.front().first));
  if (u->host.empty()) return bad(Error::New("no host"));
  auto port = ParsePort(u->port, 6379);
  if (!port.ok()) return bad(port.error());
  conf.Host = u->host;
  conf.Port = *port;
  conf.User = u->user;
  conf.Password = u->password;
  conf.Prefix = u->path;
  return std::shared_ptr<store::CheckPointStore>(redisstore::NewRedisStore(std::move(conf)));
}

Result<std::shared_ptr<store::CheckPointStore>> OpenPostgres(std::string_view url, const std::string& shown) {
  auto bad = [&](const Error& why) {
    return Errorf("store URL %q: %s (expected postgresql://USER:PASSWORD@HOST:PORT/DATABASE)", shown,
                  why.message());
  };
  auto u = ParseURL(url);
  if (!u.ok()) return bad(u.error());
  postgresstore::PostgresStoreConfig conf;
  if (Error e = TakeStoreOptions(u->query, &conf.Compression, &conf.Timeout)) return bad(e);
  // table=NAME is the store's; password=... goes to libpq on its own; the
  // rest are libpq's connection parameters.
  std::string query;
  for (const auto& [k, v] : u->query) {
    if (k == "table") {
      conf.Table = v;
    } else if (k == "password") {
      auto pw = PercentDecode(v, "password");
      if (!pw.ok()) return bad(pw.error());
      conf.Password = *pw;
    } else {
      query += (query.empty() ? "?" : "&") + k + "=" + v;
    }
  }
  if (u->hasPassword) conf.Password = u->password;
  if (!u->port.empty()) {
    auto port = ParsePort(u->port, 5432);
    if (!port.ok()) return bad(port.error());
  }
  // The URL again without the password and the store's own parameters.
  // User and host go back as they were written (libpq decodes them itself).
  const size_t start = url.find("://") + 3;
  std::string_view authority = url.substr(start, url.find_first_of("/?", start) - start);
  const size_t at = authority.rfind('@');
  std::string userinfo;
  if (at != std::string_view::npos) {
    const std::string_view raw = authority.substr(0, at);
    userinfo = std::string(raw.substr(0, raw.find(':'))) + "@";
    authority = authority.substr(at + 1);
  }
  conf.ConnInfo = u->scheme + "://" + userinfo + std::string(authority) + (u->path.empty() ? "" : "/" + u->path) + query;
  conf.Location = shown;
  auto s = postgresstore::NewPostgresStore(std::move(conf));
  if (!s.ok()) return s.error();
  return std::shared_ptr<store::CheckPointStore>(*s);
}

}  // namespace

Result<std::shared_ptr<store::CheckPointStore>> OpenStore(const Context& ctx, std::string_view url) {
  static constexpr std::string_view kSqlite = "sqlite:";
  if (url.substr(0, kSqlite.size()) == kSqlite) {
    const std::string path(url.substr(kSqlite.size()));
    if (path.empty()) return Errorf("store URL %q names no database file (sqlite:PATH)", std::string(url));
    auto s = sqlitestore::NewSqliteStore(ctx, {.Path = path});
    if (!s.ok()) return s.error();
    return std::shared_ptr<store::CheckPointStore>(*s);
  }
  const std::string shown = store::RedactURL(url);
  if (StartsWith(url, "redis://")) return OpenRedis(url, shown);
  if (StartsWith(url, "postgresql://") || StartsWith(url, "postgres://")) return OpenPostgres(url, shown);
  return Errorf("unknown store URL %q: %s", shown, kExpected);
}

}  // namespace ravo::stores
