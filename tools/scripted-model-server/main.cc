// scripted-model-server: serves a scripted model scenario on
// 127.0.0.1 until it receives SIGINT or SIGTERM.
//
//   scripted-model-server --scenario FILE [--port N] [--threads N] [--parent PID]
//
// With --parent, PID must be the process that started the server: the
// server then also stops when that process ends, however it ends (SIGKILL
// included), so that it never outlives the program it serves. A server whose
// parent is not PID any more when it starts (the parent is already gone)
// exits at once with status 1.
//
// On start it prints one line to standard output, the base URL to give a
// client ("http://127.0.0.1:<port>/v1"), and flushes it; with --port 0 (the
// default) the port is any free one. The scenario format is described at
// the top of tools/scripted_server.cc.
#include <pthread.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "tools/scripted_server.h"

namespace {

int Usage() {
  std::fprintf(stderr,
               "usage: scripted-model-server --scenario FILE [--port N] [--threads N] [--parent PID]\n");
  return 2;
}

bool ParseInt(const char* text, int* out, long max = 65535) {
  char* end = nullptr;
  long v = std::strtol(text, &end, 10);
  if (end == text || *end != '\0' || v < 0 || v > max) return false;
  *out = static_cast<int>(v);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::string scenario;
  ravo::tools::ScriptedServerOptions opts;
  int parent = 0;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (i + 1 >= argc) return Usage();
    if (arg == "--scenario") {
      scenario = argv[++i];
    } else if (arg == "--port") {
      if (!ParseInt(argv[++i], &opts.port)) return Usage();
    } else if (arg == "--threads") {
      if (!ParseInt(argv[++i], &opts.threads) || opts.threads == 0) return Usage();
    } else if (arg == "--parent") {
      if (!ParseInt(argv[++i], &parent, INT_MAX) || parent == 0) return Usage();
    } else {
      return Usage();
    }
  }
  if (scenario.empty()) return Usage();

  // The server's threads inherit the mask, so the signals reach sigwait below.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  if (parent != 0) {
    // The kernel sends SIGTERM (blocked above, so it reaches the sigwait
    // below) when the parent ends. A parent that ended before this point
    // sends nothing; the server then has a new parent and stops itself.
    if (prctl(PR_SET_PDEATHSIG, SIGTERM) != 0 || getppid() != parent) {
      std::fprintf(stderr, "scripted-model-server: parent %d is gone\n", parent);
      return 1;
    }
  }

  auto server = ravo::tools::ScriptedServer::StartFromFile(scenario, opts);
  if (!server.ok()) {
    std::fprintf(stderr, "scripted-model-server: %s\n", server.error().message().c_str());
    return 1;
  }
  std::printf("%s\n", (*server)->BaseURL().c_str());
  std::fflush(stdout);

  int sig = 0;
  sigwait(&stop_signals, &sig);
  (*server)->Stop();
  return 0;
}
