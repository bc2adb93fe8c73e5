#include "ext/stores/open.h"

#include <string>

#include "ext/stores/sqlite/sqlite_store.h"
#include "framework/store/envelope.h"
#include "platform/format.h"

namespace ravo::stores {

Result<std::shared_ptr<store::CheckPointStore>> OpenStore(const Context& ctx, std::string_view url) {
  static constexpr std::string_view kSqlite = "sqlite:";
  if (url.substr(0, kSqlite.size()) == kSqlite) {
    const std::string path(url.substr(kSqlite.size()));
    if (path.empty()) return Errorf("store URL %q names no database file (sqlite:PATH)", std::string(url));
    auto s = sqlitestore::NewSqliteStore(ctx, {.Path = path});
    if (!s.ok()) return s.error();
    return std::shared_ptr<store::CheckPointStore>(*s);
  }
  return Errorf("unknown store URL %q: expected sqlite:PATH", store::RedactURL(url));
}

}  // namespace ravo::stores
