/*
 * Runs the server binary as a child process and learns its address from the first line of its
 * standard output. Spawn puts the scenario in a temporary file and hands the path to SpawnWith,
 * which returns only once that line or the end of the output has been read, so the file can then
 * be unlinked. Stop ends and reaps the child, and the destructor goes through it too.
 */
#include "ravo/tools/scripted_server_process.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <thread>

#include "ravo/platform/format.h"

extern char** environ;

namespace ravo::tools {

Result<std::unique_ptr<ScriptedServerProcess>> ScriptedServerProcess::Spawn(const std::string& binary,
                                                                            const std::string& scenario) {
  char path[] = "/tmp/scripted_scenario_XXXXXX";
  int fd = mkstemp(path);
  if (fd < 0) return Error::New("scripted server process: cannot create the scenario file");
  bool written = write(fd, scenario.data(), scenario.size()) == static_cast<ssize_t>(scenario.size());
  close(fd);
  if (!written) {
    unlink(path);
    return Error::New("scripted server process: cannot write the scenario file");
  }
  auto p = SpawnWith(binary, {"--scenario", path});
  unlink(path);
  return p;
}

Result<std::unique_ptr<ScriptedServerProcess>> ScriptedServerProcess::SpawnWith(
    const std::string& binary, std::vector<std::string> args) {
  // A client reading from the server must not die when the server goes first.
  std::signal(SIGPIPE, SIG_IGN);
  int out[2];
  if (pipe(out) != 0) return Error::New("scripted server process: cannot make a pipe");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_addclose(&fa, out[0]);
  args.insert(args.begin(), binary);
  args.push_back("--port");
  args.push_back("0");
  std::vector<char*> argv;
  // These pointers lead into the strings of args, so args must be complete before this loop and
  // stay unchanged until the spawn.
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, binary.c_str(), &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  // The parent's write end must be closed before the read loop: left open, it would keep a child
  // that exits silently from causing end of file.
  close(out[1]);
  if (rc != 0) {
    close(out[0]);
    return Errorf("scripted server process: cannot start %s", binary);
  }
  // The line comes flushed once the server listens; the read ends at the
  // child's exit at the latest.
  std::string url;
  char c;
  while (read(out[0], &c, 1) == 1 && c != '\n') url.push_back(c);
  close(out[0]);
  std::unique_ptr<ScriptedServerProcess> p(new ScriptedServerProcess(pid, url));
  if (url.rfind("http://", 0) != 0) {
    p->Stop();
    return Errorf("scripted server process: %s did not print its URL", binary);
  }
  return p;
}

ScriptedServerProcess::~ScriptedServerProcess() { Stop(); }

int ScriptedServerProcess::Stop() {
  if (pid_ <= 0) return status_;
  kill(pid_, SIGTERM);
  int status = 0;
  pid_t done = 0;
  // waitpid gives 0 while the child still runs; 500 rounds of 10 ms make the five seconds.
  for (int i = 0; i < 500 && (done = waitpid(pid_, &status, WNOHANG)) == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (done == 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, &status, 0);
    status_ = -1;
  } else {
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  // Zero marks the child as reaped, so a second Stop returns the stored status and cannot signal a
  // reused pid.
  pid_ = 0;
  return status_;
}

}  // namespace ravo::tools
