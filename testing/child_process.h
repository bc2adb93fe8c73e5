// Runs a program as a child process for end-to-end tests: feeds its standard
// input, collects standard output and standard error, and waits for it
// within a bound.
//
//   ravo::testing::ChildRun run = ravo::testing::RunChild(
//       path, {.args = {"--flag"}, .env = {"TZ=UTC"}, .input = "yes\n"});
//   EXPECT_EQ(run.status, 0);
//
// The child gets exactly `env` (plus the sanitizer settings of the test's
// own environment, so that a sanitizer build keeps its options). Standard
// input is closed once `input` is written; a child that stops reading early
// is fine. A child still running at the bound is killed and reported as
// timed out. With `closedOutput`, nobody reads the child's standard output:
// its writes there fail (SIGPIPE is ignored in the child, as in the test).
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace ravo::testing {

struct ChildOptions {
  std::vector<std::string> args = {};
  std::vector<std::string> env = {};  // "NAME=value" entries
  std::string input = {};
  std::chrono::milliseconds timeout = std::chrono::milliseconds(30000);
  bool closedOutput = false;
};

struct ChildRun {
  std::string out;
  std::string err;
  int status = -1;  // exit status; -1 when the child did not exit normally
  bool timedOut = false;
  std::string failure;  // why the child could not be started, if it could not
};

// A child process that a test talks to while it runs: it can wait for a
// text on the child's standard output (a prompt), write input, and kill
// the child. `opts.input` is not used (Write is); `opts.timeout` bounds the
// child's whole life. The destructor kills a child still running and waits.
//
//   Child c(path, {.env = env});
//   ASSERT_TRUE(c.WaitForOutput("Your input: ", std::chrono::seconds(30)));
//   c.Kill(SIGKILL);
//   ChildRun run = c.Wait();
class Child {
 public:
  Child(const std::string& path, const ChildOptions& opts) : opts_(opts) {
    ::signal(SIGPIPE, SIG_IGN);  // a child that stops reading must not end the test
    int in[2], out[2], err[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
      run_.failure = std::string("pipe: ") + std::strerror(errno);
      return;
    }
    std::vector<std::string> argText = {path};
    argText.insert(argText.end(), opts.args.begin(), opts.args.end());
    std::vector<std::string> envText = opts.env;
    for (const char* keep : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS"}) {
      if (const char* v = std::getenv(keep)) envText.push_back(std::string(keep) + "=" + v);
    }
    std::vector<char*> argv, envp;
    for (auto& a : argText) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : envText) envp.push_back(e.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&fa, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&fa, err[1], STDERR_FILENO);
    const int rc = posix_spawn(&pid_, path.c_str(), &fa, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    fds_[0] = {out[0], POLLIN, 0};
    fds_[1] = {err[0], POLLIN, 0};
    if (opts.closedOutput) {
      ::close(out[0]);
      fds_[0].fd = -1;
    }
    input_ = in[1];
    if (rc != 0) {
      run_.failure = "posix_spawn " + path + ": " + std::strerror(rc);
      pid_ = -1;
      CloseInput();
    }
    deadline_ = std::chrono::steady_clock::now() + opts.timeout;
  }
  ~Child() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      Wait();
    }
    CloseInput();
    for (auto& f : fds_) {
      if (f.fd >= 0) ::close(f.fd);
    }
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  const std::string& failure() const { return run_.failure; }
  // What the child wrote to standard output so far.
  const std::string& out() const { return run_.out; }

  // Writes `text` to the child's standard input (false once it is closed).
  bool Write(std::string_view text) { return input_ >= 0 && WriteAll(input_, text); }

  // Writes all of `text` to `fd`; false when the reader went away.
  static bool WriteAll(int fd, std::string_view text) {
    size_t done = 0;
    while (done < text.size()) {
      ssize_t n = ::write(fd, text.data() + done, text.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return false;
      done += static_cast<size_t>(n);
    }
    return true;
  }
  void CloseInput() {
    if (input_ >= 0) ::close(input_);
    input_ = -1;
  }
  // Hands standard input over to the caller, who writes and closes it.
  int ReleaseInput() {
    const int fd = input_;
    input_ = -1;
    return fd;
  }

  // Reads until standard output holds `text`; false when the output ends or
  // `timeout` passes first.
  bool WaitForOutput(std::string_view text, std::chrono::milliseconds timeout) {
    const auto until = std::min(deadline_, std::chrono::steady_clock::now() + timeout);
    while (run_.out.find(text) == std::string::npos) {
      if (fds_[0].fd < 0 || !ReadSome(until)) return false;
    }
    return true;
  }

  void Kill(int sig) {
    if (pid_ > 0) ::kill(pid_, sig);
  }

  // Closes standard input, reads both outputs to their end and waits for
  // the child (killed at the bound of the options).
  ChildRun Wait() {
    CloseInput();
    while ((fds_[0].fd >= 0 || fds_[1].fd >= 0) && ReadSome(deadline_)) {
    }
    if (pid_ > 0) {
      if (fds_[0].fd >= 0 || fds_[1].fd >= 0) {
        run_.timedOut = true;
        ::kill(pid_, SIGKILL);
      }
      int ws = 0;
      ::waitpid(pid_, &ws, 0);
      pid_ = -1;
      if (WIFEXITED(ws)) run_.status = WEXITSTATUS(ws);
    }
    return run_;
  }

 private:
  // One poll and read; false at the bound.
  bool ReadSome(std::chrono::steady_clock::time_point until) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    if (::poll(fds_, 2, static_cast<int>(left.count())) <= 0) return true;
    std::string* sinks[2] = {&run_.out, &run_.err};
    for (int i = 0; i < 2; ++i) {
      if (fds_[i].fd < 0 || fds_[i].revents == 0) continue;
      char buf[65536];
      const ssize_t got = ::read(fds_[i].fd, buf, sizeof buf);
      if (got > 0) {
        sinks[i]->append(buf, static_cast<size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        ::close(fds_[i].fd);
        fds_[i].fd = -1;
      }
    }
    return true;
  }

  ChildOptions opts_;
  ChildRun run_;
  pid_t pid_ = -1;
  int input_ = -1;
  pollfd fds_[2] = {{-1, POLLIN, 0}, {-1, POLLIN, 0}};
  std::chrono::steady_clock::time_point deadline_;
};

inline ChildRun RunChild(const std::string& path, const ChildOptions& opts) {
  Child child(path, opts);
  if (!child.failure().empty()) return child.Wait();
  // Written beside the reading, so that a child that answers before it has
  // read all of its input cannot block on a full pipe.
  std::thread writer([fd = child.ReleaseInput(), &input = opts.input] {
    Child::WriteAll(fd, input);
    ::close(fd);
  });
  ChildRun run = child.Wait();
  writer.join();
  return run;
}

}  // namespace ravo::testing
