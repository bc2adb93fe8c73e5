// Real database servers for tests: a Redis or PostgreSQL server started on a
// free loopback port with its files in a fresh temporary folder, stopped and
// removed again when the handle goes away (also when the test fails, and the
// server also dies with the test process should that crash).
//
//   std::string why;
//   auto redis = ravo::testing::RedisServer::Start({}, &why);
//   ASSERT_TRUE(redis) << why;
//   ... connect to 127.0.0.1:redis->port() ...
//   redis->Kill();              // SIGKILL, as a crash would
//   ASSERT_TRUE(redis->Restart(&why)) << why;   // same port, same files
//
// Programs are found at run time: on PATH first, then (for PostgreSQL, whose
// server programs are usually not on PATH) in the folder `pg_config --bindir`
// names and in the versioned folders of the usual install root; the
// environment variable RAVO_PG_BINDIR overrides that search.
//
// PostgreSQL refuses to run as root. When the test runs as root, the server
// programs run as the `postgres` user, and the temporary folder is handed to
// that user; otherwise they run as the test's own user.
//
// The server is tied to the thread that started it: it gets SIGKILL when that
// thread ends, so start servers from the test's main thread (a fixture's
// SetUp or the test body). Not thread-safe; one owner drives a handle.
#pragma once

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <glob.h>
#include <grp.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "ravo/testing/temp_dir.h"

namespace ravo::testing {

namespace servers_internal {

inline bool Executable(const std::string& path) { return ::access(path.c_str(), X_OK) == 0; }

// The output of a short command, or empty.
inline std::string CommandOutput(const std::string& command) {
  std::string out;
  if (FILE* p = ::popen(command.c_str(), "r")) {
    char buf[512];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    ::pclose(p);
  }
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

inline std::string Tail(const std::string& text, size_t n = 2000) {
  return text.size() <= n ? text : text.substr(text.size() - n);
}

}  // namespace servers_internal

// The first executable `name` on PATH, or empty.
inline std::string FindOnPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path ? path : "/usr/local/bin:/usr/bin:/bin");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    if (dir.empty()) continue;
    const std::string candidate = dir + "/" + name;
    if (servers_internal::Executable(candidate)) return candidate;
  }
  return {};
}

// A PostgreSQL server program (`initdb`, `postgres`, ...), or empty.
inline std::string FindPostgresProgram(const std::string& name) {
  if (const char* dir = std::getenv("RAVO_PG_BINDIR")) {
    const std::string candidate = std::string(dir) + "/" + name;
    return servers_internal::Executable(candidate) ? candidate : std::string();
  }
  if (std::string p = FindOnPath(name); !p.empty()) return p;
  if (std::string cfg = FindOnPath("pg_config"); !cfg.empty()) {
    const std::string dir = servers_internal::CommandOutput(cfg + " --bindir 2>/dev/null");
    if (!dir.empty() && servers_internal::Executable(dir + "/" + name)) return dir + "/" + name;
  }
  glob_t g{};
  std::string found;
  const std::string pattern = "/usr/lib/postgresql/*/bin/" + name;
  if (::glob(pattern.c_str(), 0, nullptr, &g) == 0) {
    for (size_t i = g.gl_pathc; i-- > 0;) {  // newest version last in glob order
      if (servers_internal::Executable(g.gl_pathv[i])) {
        found = g.gl_pathv[i];
        break;
      }
    }
  }
  ::globfree(&g);
  return found;
}

// A loopback TCP port nobody listens on right now. Another process may take
// it before the caller binds it; the servers below retry with a new port
// when their start fails.
inline int FreeLoopbackPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  int port = -1;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  ::close(fd);
  return port;
}

namespace servers_internal {

// The state and parent pid of process `p` from /proc/p/stat ('\0' when it
// is gone).
inline char ProcessStat(pid_t p, pid_t* parent) {
  std::ifstream in("/proc/" + std::to_string(p) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // "pid (comm) state ppid ...": comm may hold spaces and parentheses.
  const auto close = text.rfind(')');
  if (close == std::string::npos) return '\0';
  std::istringstream rest(text.substr(close + 1));
  char state = '\0';
  long ppid = 0;
  rest >> state >> ppid;
  if (parent != nullptr) *parent = static_cast<pid_t>(ppid);
  return state;
}

// Whether `p` still runs (a zombie has closed everything it held).
inline bool ProcessAlive(pid_t p) {
  const char state = ProcessStat(p, nullptr);
  return state != '\0' && state != 'Z' && state != 'X';
}

// Every process below `root`.
inline std::vector<pid_t> ProcessesBelow(pid_t root) {
  std::vector<std::pair<pid_t, pid_t>> parentOf;  // (pid, parent)
  if (DIR* d = ::opendir("/proc")) {
    while (const dirent* e = ::readdir(d)) {
      char* end = nullptr;
      const long p = std::strtol(e->d_name, &end, 10);
      if (p <= 0 || *end != '\0') continue;
      pid_t parent = 0;
      if (ProcessStat(static_cast<pid_t>(p), &parent) != '\0') parentOf.emplace_back(static_cast<pid_t>(p), parent);
    }
    ::closedir(d);
  }
  std::vector<pid_t> out;
  std::vector<pid_t> frontier{root};
  while (!frontier.empty()) {
    const pid_t at = frontier.back();
    frontier.pop_back();
    for (const auto& [p, parent] : parentOf) {
      if (parent == at) {
        out.push_back(p);
        frontier.push_back(p);
      }
    }
  }
  return out;
}

}  // namespace servers_internal

// A process run under an optional other user, in its own process group, that
// gets SIGKILL when the starting thread ends. Before it execs, the child
// sends its output to `logPath`.
struct ServerProcess {
  pid_t pid = -1;

  // Starts argv[0] with `argv`. `uid`/`gid` < 0 keep the current user.
  bool Start(const std::vector<std::string>& argv, const std::string& logPath, const std::string& workDir,
             int uid, int gid, std::string* why) {
    std::vector<std::string> args = argv;
    std::vector<char*> cargv;
    for (auto& a : args) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    const pid_t parent = ::getpid();
    const pid_t child = ::fork();
    if (child < 0) {
      *why = std::string("fork: ") + std::strerror(errno);
      return false;
    }
    if (child == 0) {
      // Only async-signal-safe calls until exec.
      ::setpgid(0, 0);
      if (gid >= 0 && (::setgroups(0, nullptr) != 0 || ::setgid(static_cast<gid_t>(gid)) != 0)) ::_exit(126);
      if (uid >= 0 && ::setuid(static_cast<uid_t>(uid)) != 0) ::_exit(126);
      // After the user change: changing credentials clears this setting.
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::getppid() != parent) ::_exit(125);
      const int log = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
      if (log >= 0) {
        ::dup2(log, STDOUT_FILENO);
        ::dup2(log, STDERR_FILENO);
      }
      const int devnull = ::open("/dev/null", O_RDONLY);
      if (devnull >= 0) ::dup2(devnull, STDIN_FILENO);
      if (::chdir(workDir.c_str()) != 0) ::_exit(124);
      ::execv(cargv[0], cargv.data());
      ::_exit(127);
    }
    pid = child;
    return true;
  }

  bool Running() {
    if (pid <= 0) return false;
    int ws = 0;
    const pid_t r = ::waitpid(pid, &ws, WNOHANG);
    if (r == pid) {
      pid = -1;
      return false;
    }
    return true;
  }

  // Sends `sig` to the whole process group, waits up to `grace` for the
  // leader to end, then kills the group.
  void Stop(int sig, std::chrono::milliseconds grace) {
    if (pid <= 0) return;
    ::kill(-pid, sig);
    const auto until = std::chrono::steady_clock::now() + grace;
    while (Running() && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (pid > 0) {
      ::kill(-pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
      pid = -1;
    }
  }

  // Ends the server and every process it started at once, as a crash of its
  // machine would, and returns only when none of them can answer a client.
  // A signal to the group is not enough: database backends make groups of
  // their own and, when their parent is killed, live on until they notice,
  // still serving the connections they hold. The leader is stopped first so
  // that it starts nothing new; its children, killed before it, stay zombies
  // of it (their sockets already closed) until it is reaped.
  void Crash() {
    if (pid <= 0) return;
    ::kill(pid, SIGSTOP);
    const std::vector<pid_t> below = servers_internal::ProcessesBelow(pid);
    for (const pid_t p : below) ::kill(p, SIGKILL);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    for (const pid_t p : below) {
      while (servers_internal::ProcessAlive(p) && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }
    ::kill(-pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    pid = -1;
  }
};

// Runs a program to its end (under an optional other user); its exit status
// and output, or -1 when it could not run.
inline int RunProgram(const std::vector<std::string>& argv, const std::string& logPath, const std::string& workDir,
                      int uid, int gid, std::string* why) {
  ServerProcess p;
  if (!p.Start(argv, logPath, workDir, uid, gid, why)) return -1;
  int ws = 0;
  ::waitpid(p.pid, &ws, 0);
  return WIFEXITED(ws) ? WEXITSTATUS(ws) : -1;
}

// Sends inline commands to a loopback TCP port and returns what came back
// until `expect` shows up, the other side closes, or a second passes.
inline std::string LoopbackExchange(int port, const std::string& lines, const std::string& expect) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return {};
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  std::string reply;
  timeval tv{0, 200000};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::send(fd, lines.data(), lines.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(lines.size())) {
    while (reply.find(expect) == std::string::npos && std::chrono::steady_clock::now() < until) {
      char buf[256];
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n == 0) break;
      if (n > 0) reply.append(buf, static_cast<size_t>(n));
    }
  }
  ::close(fd);
  return reply;
}

// A Redis server on 127.0.0.1.
class RedisServer {
 public:
  struct Options {
    std::string password = {};  // requirepass when set
    bool appendOnly = false;    // keep data across Kill/Restart (fsync on every write)
  };

  static std::unique_ptr<RedisServer> Start(Options opts, std::string* why) {
    const std::string bin = FindOnPath("redis-server");
    if (bin.empty()) {
      *why = "redis-server not found on PATH";
      return nullptr;
    }
    std::unique_ptr<RedisServer> s(new RedisServer(std::move(opts), bin));
    if (!s->dir_.ok()) {
      *why = "cannot make a temporary folder";
      return nullptr;
    }
    for (int attempt = 0; attempt < 5; ++attempt) {
      s->port_ = FreeLoopbackPort();
      if (s->Launch(why)) return s;
    }
    return nullptr;
  }

  ~RedisServer() { proc_.Stop(SIGTERM, std::chrono::milliseconds(3000)); }

  int port() const { return port_; }
  const std::string& dir() const { return dir_.path(); }
  const std::string& password() const { return opts_.password; }
  // A store URL for this server: redis://[:PASSWORD@]127.0.0.1:PORT/PREFIX.
  std::string Url(const std::string& prefix) const {
    const std::string auth = opts_.password.empty() ? "" : ":" + opts_.password + "@";
    return "redis://" + auth + "127.0.0.1:" + std::to_string(port_) + "/" + prefix;
  }

  // Ends the server at once with SIGKILL, as a crash would.
  void Kill() { proc_.Crash(); }
  // Stops it cleanly (SIGTERM).
  void Stop() { proc_.Stop(SIGTERM, std::chrono::milliseconds(3000)); }
  // Starts it again on the same port over the same folder.
  bool Restart(std::string* why) {
    proc_.Crash();
    for (int attempt = 0; attempt < 50; ++attempt) {  // the port may linger briefly
      if (Launch(why)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }
  std::string Log() const { return ReadFile(dir_.path() + "/redis.log"); }

 private:
  RedisServer(Options opts, std::string bin) : opts_(std::move(opts)), bin_(std::move(bin)) {}

  bool Launch(std::string* why) {
    std::vector<std::string> argv = {bin_,        "--port",      std::to_string(port_), "--bind", "127.0.0.1",
                                     "--dir",     dir_.path(),   "--daemonize",         "no",     "--save",
                                     "",          "--logfile",   "",                    "--protected-mode",
                                     "no",        "--databases", "1"};
    if (opts_.appendOnly) {
      argv.insert(argv.end(), {"--appendonly", "yes", "--appendfsync", "always"});
    } else {
      argv.insert(argv.end(), {"--appendonly", "no"});
    }
    if (!opts_.password.empty()) argv.insert(argv.end(), {"--requirepass", opts_.password});
    const std::string log = dir_.path() + "/redis.log";
    if (!proc_.Start(argv, log, dir_.path(), -1, -1, why)) return false;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < until) {
      if (!proc_.Running()) break;
      // Ready once PING answers (while it loads its data it says -LOADING).
      const std::string auth = opts_.password.empty() ? "" : "AUTH " + opts_.password + "\r\n";
      if (LoopbackExchange(port_, auth + "PING\r\n", "+PONG\r\n").find("+PONG\r\n") != std::string::npos) {
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    *why = "redis-server did not start on port " + std::to_string(port_) + ": " +
           servers_internal::Tail(ReadFile(log));
    proc_.Stop(SIGKILL, std::chrono::milliseconds(1000));
    return false;
  }

  Options opts_;
  std::string bin_;
  TempDir dir_;
  int port_ = -1;
  ServerProcess proc_;
};

// A PostgreSQL server on 127.0.0.1 (and a socket in its folder), made fresh
// with initdb. Connections over TCP need the password; the database is
// "postgres" and the user "ravo".
class PostgresServer {
 public:
  struct Options {
    std::string user = "ravo";
    std::string password = "ravo-test-secret";
  };

  static std::unique_ptr<PostgresServer> Start(Options opts, std::string* why) {
    std::unique_ptr<PostgresServer> s(new PostgresServer(std::move(opts)));
    if (!s->Init(why)) return nullptr;
    for (int attempt = 0; attempt < 5; ++attempt) {
      s->port_ = FreeLoopbackPort();
      if (s->Launch(why)) return s;
    }
    return nullptr;
  }

  ~PostgresServer() { proc_.Stop(SIGINT, std::chrono::milliseconds(5000)); }

  int port() const { return port_; }
  const std::string& dir() const { return dir_.path(); }
  const Options& options() const { return opts_; }
  // A store URL for this server:
  // postgresql://USER:PASSWORD@127.0.0.1:PORT/postgres[?QUERY].
  std::string Url(const std::string& query = "") const {
    return "postgresql://" + opts_.user + ":" + opts_.password + "@127.0.0.1:" + std::to_string(port_) +
           "/postgres" + (query.empty() ? "" : "?" + query);
  }

  // Ends the server and every backend at once with SIGKILL, as a crash would.
  void Kill() { proc_.Crash(); }
  // Stops it cleanly (fast shutdown).
  void Stop() { proc_.Stop(SIGINT, std::chrono::milliseconds(5000)); }
  // Starts it again on the same port over the same data; after a Kill the
  // server recovers from its write-ahead log first.
  bool Restart(std::string* why) {
    proc_.Crash();
    for (int attempt = 0; attempt < 50; ++attempt) {
      if (Launch(why)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }
  std::string Log() const { return ReadFile(dir_.path() + "/postgres.log"); }

 private:
  explicit PostgresServer(Options opts) : opts_(std::move(opts)) {}

  bool Init(std::string* why) {
    initdb_ = FindPostgresProgram("initdb");
    postgres_ = FindPostgresProgram("postgres");
    if (initdb_.empty() || postgres_.empty()) {
      *why = "PostgreSQL server programs (initdb, postgres) not found on PATH, in pg_config --bindir or "
             "/usr/lib/postgresql/*/bin; set RAVO_PG_BINDIR";
      return false;
    }
    if (!dir_.ok()) {
      *why = "cannot make a temporary folder";
      return false;
    }
    if (::geteuid() == 0) {
      const passwd* pw = ::getpwnam("postgres");
      if (pw == nullptr) {
        *why = "running as root and there is no postgres user to run the server as";
        return false;
      }
      uid_ = static_cast<int>(pw->pw_uid);
      gid_ = static_cast<int>(pw->pw_gid);
      if (::chown(dir_.path().c_str(), pw->pw_uid, pw->pw_gid) != 0) {
        *why = "chown " + dir_.path() + ": " + std::strerror(errno);
        return false;
      }
    }
    const std::string pwfile = dir_.path() + "/pwfile";
    {
      std::ofstream(pwfile) << opts_.password << "\n";
      if (uid_ >= 0 && ::chown(pwfile.c_str(), static_cast<uid_t>(uid_), static_cast<gid_t>(gid_)) != 0) {
        *why = "chown " + pwfile + ": " + std::strerror(errno);
        return false;
      }
    }
    const std::string log = dir_.path() + "/initdb.log";
    const int rc = RunProgram({initdb_, "-D", dir_.path() + "/data", "-U", opts_.user, "--pwfile", pwfile,
                               "--auth-local=trust", "--auth-host=scram-sha-256", "-E", "UTF8", "--no-sync",
                               "--locale=C"},
                              log, dir_.path(), uid_, gid_, why);
    if (rc != 0) {
      *why = "initdb failed: " + servers_internal::Tail(ReadFile(log));
      return false;
    }
    return true;
  }

  bool Launch(std::string* why) {
    const std::string data = dir_.path() + "/data";
    const std::string log = dir_.path() + "/postgres.log";
    std::vector<std::string> argv = {postgres_,
                                     "-D",
                                     data,
                                     "-p",
                                     std::to_string(port_),
                                     "-c",
                                     "listen_addresses=127.0.0.1",
                                     "-c",
                                     "unix_socket_directories=" + dir_.path(),
                                     "-c",
                                     "shared_buffers=16MB",
                                     "-c",
                                     "max_connections=200",
                                     "-c",
                                     "fsync=off",
                                     "-c",
                                     "full_page_writes=off",
                                     "-c",
                                     "logging_collector=off"};
    if (!proc_.Start(argv, log, dir_.path(), uid_, gid_, why)) return false;
    // The server writes "ready" on the eighth line of its pid file once it
    // accepts connections (what pg_ctl -w waits for).
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < until) {
      if (!proc_.Running()) break;
      std::istringstream pidFile(ReadFile(data + "/postmaster.pid"));
      std::string first, line;
      std::getline(pidFile, first);
      for (int i = 1; i < 8 && std::getline(pidFile, line); ++i) {
      }
      // The first line is the server's pid: a file left by a killed server
      // says "ready" too.
      if (first == std::to_string(proc_.pid) && line.rfind("ready", 0) == 0) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    *why = "postgres did not start on port " + std::to_string(port_) + ": " +
           servers_internal::Tail(ReadFile(log));
    proc_.Stop(SIGKILL, std::chrono::milliseconds(1000));
    return false;
  }

  Options opts_;
  TempDir dir_;
  std::string initdb_, postgres_;
  int uid_ = -1, gid_ = -1;
  int port_ = -1;
  ServerProcess proc_;
};

}  // namespace ravo::testing
