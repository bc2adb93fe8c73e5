#include "ext/stores/open.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

namespace ravo::stores {
namespace {

TEST(OpenStore, SqliteURLsOpenTheFileTheyName) {
  std::string dir = (std::filesystem::temp_directory_path() / "ravo-open-XXXXXX").string();
  ASSERT_NE(::mkdtemp(dir.data()), nullptr);
  auto s = OpenStore(Context(), "sqlite:" + dir + "/c.db");
  ASSERT_TRUE(s.ok()) << s.error().message();
  ASSERT_FALSE((*s)->Set(Context(), "1", "x"));
  EXPECT_NE(std::dynamic_pointer_cast<store::CheckPointClaimer>(*s), nullptr);
  auto again = OpenStore(Context(), "sqlite:" + dir + "/c.db");
  ASSERT_TRUE(again.ok());
  EXPECT_EQ((*again)->Get(Context(), "1")->value_or(""), "x");
  std::filesystem::remove_all(dir);
}

TEST(OpenStore, BadURLsAreClearErrorsWithoutPasswords) {
  const struct {
    const char* url;
    const char* want;
  } cases[] = {
      {"", "unknown store URL \"\": expected sqlite:PATH"},
      {"sqlite:", "store URL \"sqlite:\" names no database file (sqlite:PATH)"},
      {"sqlite:/nonexistent-folder-of-ravo/c.db", "sqlite store /nonexistent-folder-of-ravo/c.db: cannot open: "},
      {"mysql://admin:hunter2@db/x", "unknown store URL \"mysql://admin:***@db/x\": expected sqlite:PATH"},
  };
  for (const auto& c : cases) {
    auto s = OpenStore(Context(), c.url);
    ASSERT_FALSE(s.ok()) << c.url;
    EXPECT_EQ(s.error().message().rfind(c.want, 0), 0u) << s.error().message();
    EXPECT_EQ(s.error().message().find("hunter2"), std::string::npos);
  }
}

}  // namespace
}  // namespace ravo::stores
