#include "ravo/platform/uuid.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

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


// IDs are drawn from a supply of random bytes kept per thread; a forked child
// must not hand out the bytes its parent still holds.
TEST(UUIDTest, AForkedChildDoesNotRepeatItsParentsIDs) {
  (void)NewUUID();  // the parent now holds bytes for its next IDs
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    const std::string id = NewUUID();
    const bool written = write(fds[1], id.data(), id.size()) == static_cast<ssize_t>(id.size());
    _exit(written ? 0 : 1);
  }
  close(fds[1]);
  std::string child(36, '\0');
  size_t got = 0;
  while (got < child.size()) {
    const ssize_t n = read(fds[0], child.data() + got, child.size() - got);
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  close(fds[0]);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_EQ(got, child.size());
  EXPECT_TRUE(IsCanonicalV4(child)) << child;
  EXPECT_NE(child, NewUUID());
}

}  // namespace
}  // namespace ravo
