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

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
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

inline ChildRun RunChild(const std::string& path, const ChildOptions& opts) {
  ::signal(SIGPIPE, SIG_IGN);  // a child that stops reading must not end the test
  ChildRun run;
  int in[2], out[2], err[2];
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
    run.failure = std::string("pipe: ") + std::strerror(errno);
    return run;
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
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, path.c_str(), &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  if (rc != 0) {
    run.failure = "posix_spawn " + path + ": " + std::strerror(rc);
    ::close(in[1]);
    ::close(out[0]);
    ::close(err[0]);
    return run;
  }

  std::thread writer([fd = in[1], input = opts.input] {
    size_t done = 0;
    while (done < input.size()) {
      ssize_t n = ::write(fd, input.data() + done, input.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) break;  // the child closed its end
      done += static_cast<size_t>(n);
    }
    ::close(fd);
  });

  const auto deadline = std::chrono::steady_clock::now() + opts.timeout;
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  std::string* sinks[2] = {&run.out, &run.err};
  int open = 2;
  if (opts.closedOutput) {
    ::close(out[0]);
    fds[0].fd = -1;
    open = 1;
  }
  for (; open > 0;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      run.timedOut = true;
      break;
    }
    if (::poll(fds, 2, static_cast<int>(left.count())) <= 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[65536];
      const ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
      if (got > 0) {
        sinks[i]->append(buf, static_cast<size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open;
      }
    }
  }
  if (run.timedOut) ::kill(pid, SIGKILL);
  int ws = 0;
  ::waitpid(pid, &ws, 0);
  writer.join();
  for (auto& f : fds) {
    if (f.fd >= 0) ::close(f.fd);
  }
  if (WIFEXITED(ws)) run.status = WEXITSTATUS(ws);
  return run;
}

}  // namespace ravo::testing
