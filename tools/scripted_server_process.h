// The scripted-model-server program as a child process, for benchmarks and
// end-to-end tests that must not share their process with the server (so
// that CPU time or signals measured there are the client's alone).
//
//   auto p = tools::ScriptedServerProcess::Spawn(RAVO_SCRIPTED_SERVER_PATH, scenarioJSON);
//   client.BaseURL = (*p)->BaseURL();
//   ...
//   int status = (*p)->Stop();   // SIGTERM, then the exit status (0 on a clean stop)
//
// The scenario is written to a temporary file that is removed as soon as the
// server has started. Destroying the object stops the server.
//
// Thread-safety: one owner.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "ravo/platform/error.h"

namespace ravo::tools {

class ScriptedServerProcess {
 public:
  // Starts `binary --scenario <file> --port 0` and waits for its URL line.
  static Result<std::unique_ptr<ScriptedServerProcess>> Spawn(const std::string& binary,
                                                              const std::string& scenario);
  // Starts `binary` with `args` (a mode such as "--replay FILE"; "--port 0"
  // is added) and waits for its URL line.
  static Result<std::unique_ptr<ScriptedServerProcess>> SpawnWith(const std::string& binary,
                                                                  std::vector<std::string> args);
  ~ScriptedServerProcess();
  ScriptedServerProcess(const ScriptedServerProcess&) = delete;
  ScriptedServerProcess& operator=(const ScriptedServerProcess&) = delete;

  // The line the server printed: "http://127.0.0.1:<port><base path>".
  const std::string& BaseURL() const { return url_; }
  pid_t pid() const { return pid_; }

  // Sends SIGTERM and waits up to five seconds (then SIGKILL). Returns the
  // exit status, or -1 when the server had to be killed. Idempotent.
  int Stop();

 private:
  ScriptedServerProcess(pid_t pid, std::string url) : pid_(pid), url_(std::move(url)) {}
  pid_t pid_;
  std::string url_;
  int status_ = -1;
};

}  // namespace ravo::tools
