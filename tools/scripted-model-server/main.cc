// scripted-model-server: serves a scripted model scenario, records real
// exchanges with a model service, or replays them, on 127.0.0.1 until it
// receives SIGINT or SIGTERM.
//
//   scripted-model-server --scenario FILE [options]
//   scripted-model-server --record UPSTREAM_BASE_URL --cassette FILE [--upstream-timeout-ms N] [options]
//   scripted-model-server --replay FILE [--replay-timing] [options]
//
//   options: --port N  --threads N  --max-request-bytes N  --parent PID
//
// With --parent, PID must be the process that started the server: the
// server then also stops when that process ends, however it ends (SIGKILL
// included), so that it never outlives the program it serves. A server whose
// parent is not PID any more when it starts (the parent is already gone)
// exits at once with status 1.
//
// On start it prints one line to standard output, the base URL to give a
// client ("http://127.0.0.1:<port>/v1"; when recording, the port followed by
// the upstream URL's path), and flushes it; with --port 0 (the default) the
// port is any free one. The scenario format is described at the top of
// tools/scripted_server.cc, the cassette format in tools/cassette.h.
#include <pthread.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "ravo/tools/scripted_server.h"

namespace {

int Usage() {
  std::fprintf(stderr,
               "usage: scripted-model-server --scenario FILE [options]\n"
               "       scripted-model-server --record UPSTREAM_BASE_URL --cassette FILE "
               "[--upstream-timeout-ms N] [options]\n"
               "       scripted-model-server --replay FILE [--replay-timing] [options]\n"
               "options: --port N  --threads N  --max-request-bytes N  --parent PID\n");
  return 2;
}

bool ParseNumber(const char* text, long long max, long long* out) {
  char* end = nullptr;
  long long v = std::strtoll(text, &end, 10);
  if (end == text || *end != '\0' || v < 0 || v > max) return false;
  *out = v;
  return true;
}

bool ParseInt(const char* text, int* out) {
  long long v = 0;
  if (!ParseNumber(text, 65535, &v)) return false;
  *out = static_cast<int>(v);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::string scenario, replay, upstream, cassette;
  ravo::tools::ScriptedServerOptions opts;
  ravo::tools::RecordOptions record;
  bool timing = false;
  long long parent = 0;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--replay-timing") {
      timing = true;
      continue;
    }
    if (i + 1 >= argc) return Usage();
    long long n = 0;
    if (arg == "--scenario") {
      scenario = argv[++i];
    } else if (arg == "--replay") {
      replay = argv[++i];
    } else if (arg == "--record") {
      record.upstream = argv[++i];
    } else if (arg == "--cassette") {
      record.cassette = argv[++i];
    } else if (arg == "--upstream-timeout-ms") {
      if (!ParseNumber(argv[++i], 1LL << 40, &n) || n == 0) return Usage();
      record.timeout = std::chrono::milliseconds(n);
    } else if (arg == "--port") {
      if (!ParseInt(argv[++i], &opts.port)) return Usage();
    } else if (arg == "--threads") {
      if (!ParseInt(argv[++i], &opts.threads) || opts.threads == 0) return Usage();
    } else if (arg == "--parent") {
      if (!ParseNumber(argv[++i], INT_MAX, &parent) || parent == 0) return Usage();
    } else if (arg == "--max-request-bytes") {
      if (!ParseNumber(argv[++i], 1LL << 40, &n) || n == 0) return Usage();
      opts.max_request_bytes = static_cast<size_t>(n);
    } else {
      return Usage();
    }
  }
  const int modes = !scenario.empty() + !replay.empty() + !record.upstream.empty();
  if (modes != 1 || (!record.upstream.empty()) != (!record.cassette.empty())) return Usage();
  if (timing && replay.empty()) return Usage();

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
    if (prctl(PR_SET_PDEATHSIG, SIGTERM) != 0 || getppid() != static_cast<pid_t>(parent)) {
      std::fprintf(stderr, "scripted-model-server: parent %lld is gone\n", parent);
      return 1;
    }
  }

  ravo::Result<std::unique_ptr<ravo::tools::ScriptedServer>> server = ravo::Error::New("no mode");
  if (!scenario.empty()) {
    server = ravo::tools::ScriptedServer::StartFromFile(scenario, opts);
  } else if (!replay.empty()) {
    server = ravo::tools::StartReplayServer(replay, {.timing = timing, .server = opts});
  } else {
    record.server = opts;
    server = ravo::tools::StartRecordingServer(record);
  }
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
