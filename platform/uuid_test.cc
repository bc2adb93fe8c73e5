#include "ravo/platform/uuid.h"

#include <gtest/gtest.h>

#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace ravo {
namespace {

bool IsCanonicalV4(const std::string& s) {
  if (s.size() != 36) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  return s[14] == '4' && (s[19] == '8' || s[19] == '9' || s[19] == 'a' || s[19] == 'b');
}

TEST(UUIDTest, CanonicalRandomAndUniqueAcrossThreads) {
  constexpr int kThreads = 4;
  constexpr int kEach = 2000;
  std::mutex mu;
  std::set<std::string> seen;
  std::vector<std::string> bad;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      std::vector<std::string> mine;
      for (int i = 0; i < kEach; ++i) mine.push_back(NewUUID());
      std::lock_guard<std::mutex> lock(mu);
      for (auto& id : mine) {
        if (!IsCanonicalV4(id)) bad.push_back(id);
        seen.insert(std::move(id));
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_TRUE(bad.empty()) << "first malformed: " << bad.front();
  EXPECT_EQ(seen.size(), size_t{kThreads * kEach});
}

}  // namespace
}  // namespace ravo
