// B6 for a fleet: 1,000 review sessions of the ticket agent, each run to its
// interrupt and stored, then claimed and resumed through a shared store by
// 4 worker processes that all try every session at once. A scripted
// in-process model answers without delay, so the figures are the
// framework's and the store's.
//
//   BM_Fleet/postgres:0|1/compress:0|1
//     interrupt_ms    the slowest worker's time to run its 250 sessions to
//                     their interrupts, 250 at once
//     resume_ms       from the go to the last worker's end: every worker
//                     resumes all 1,000 sessions at once; exactly one claim
//                     per session wins
//     wall_ms, round_trips_per_s   both phases together
//     booked          sessions booked (must be 1,000), twice (must be 0),
//                     lost (stored sessions never booked; must be 0)
//     refused         resumes turned away by a claim that was held
//     raw_bytes       the ticket agent's checkpoint at the interrupt
//     stored_bytes    what the store keeps of it (envelope, maybe zstd)
//     server_bytes    the server's own account: MEMORY USAGE of the key in
//                     Redis, pg_column_size of the row's value in PostgreSQL
//                     (which compresses large values itself)
//
// The workers are this program again (RAVO_FLEET_WORKER set), so each is a
// fresh process that decodes checkpoints other processes wrote. The servers
// run on free loopback ports in temporary folders.
#include <benchmark/benchmark.h>
#include <hiredis/hiredis.h>
#include <libpq-fe.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <latch>
#include <map>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "ravo/bench/scripted_ticket_model.h"
#include "ravo/examples/adk/common/tool/review_records.h"
#include "ravo/examples/adk/human-in-the-loop/4_review-and-edit/session.h"
#include "ravo/examples/adk/human-in-the-loop/4_review-and-edit/ticket_agent.h"
#include "ravo/ext/stores/open.h"
#include "ravo/framework/adk/runner.h"
#include "ravo/platform/task.h"
#include "ravo/testing/child_process.h"
#include "ravo/testing/servers.h"

namespace {

using namespace ravo;

constexpr int kSessions = 1000;
constexpr int kWorkers = 4;

std::string SessionID(int i) { return "fleet-" + std::to_string(i); }

double MsSince(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t).count();
}

// ---- a worker process ----

// Runs sessions i with i % kWorkers == w to their interrupts, says
// "interrupted MS FAILED", waits for a line on standard input, then resumes
// every session and says "booked ID" per booking and, last, "done REFUSED
// ABSENT FAILED".
int RunWorker(int w, const std::string& url) {
  const Context ctx;
  auto store = stores::OpenStore(ctx, url);
  if (!store.ok()) {
    std::cout << "error " << store.error().message() << std::endl;
    return 1;
  }
  auto agent =
      examples::reviewedit::NewTicketAgent(std::make_shared<bench::ScriptedModel>(std::chrono::milliseconds(0)));
  auto runner = adk::NewRunner(ctx, {agent, false, *store});

  std::atomic<int> failed{0};
  const auto start = std::chrono::steady_clock::now();
  {
    std::latch done(kSessions / kWorkers);
    for (int i = w; i < kSessions; i += kWorkers) {
      if (Go([&, i] {
            adk::AgentEventPtr last;
            bool booked = false;
            const bool ok = bench::Drain(
                runner->Query(ctx, examples::reviewedit::kUserQuery, {adk::WithCheckPointID(SessionID(i))}), &last,
                &booked);
            if (!ok || last == nullptr || last->Action == nullptr || last->Action->Interrupted == nullptr) {
              failed.fetch_add(1);
            }
            done.count_down();
          })) {
        failed.fetch_add(1);
        done.count_down();
      }
    }
    done.wait();
  }
  std::cout << "interrupted " << MsSince(start) << " " << failed.load() << std::endl;
  std::string line;
  if (!std::getline(std::cin, line)) return 1;

  std::vector<int> order(kSessions);
  for (int i = 0; i < kSessions; ++i) order[static_cast<size_t>(i)] = i;
  std::shuffle(order.begin(), order.end(), std::mt19937(static_cast<unsigned>(w) + 1));
  std::atomic<int> refused{0}, absent{0};
  failed = 0;
  std::mutex mu;
  std::vector<int> booked;
  std::latch done(kSessions);
  for (int i : order) {
    if (Go([&, i] {
          const std::string id = SessionID(i);
          auto pending = runner->PendingInterrupt(ctx, id);
          if (!pending.ok()) {
            (Is(pending.error(), store::ErrCheckPointNotFound) ? absent : failed).fetch_add(1);
            done.count_down();
            return;
          }
          const auto& point = (*pending)->Action->Interrupted->InterruptContexts.front();
          const auto* info = point->Info.As<examples::tool::ReviewEditInfoPtr>();
          auto answer = std::make_shared<examples::tool::ReviewEditInfo>(**info);
          answer->ReviewResult = std::make_shared<examples::tool::ReviewEditResult>();
          answer->ReviewResult->NoNeedToEdit = true;
          auto resumed = runner->TargetedResume(ctx, id, {{point->ID, Any(answer)}});
          if (!resumed.ok()) {
            if (Is(resumed.error(), store::ErrCheckPointClaimed)) {
              refused.fetch_add(1);
            } else if (Is(resumed.error(), store::ErrCheckPointNotFound)) {
              absent.fetch_add(1);
            } else {
              failed.fetch_add(1);
            }
            done.count_down();
            return;
          }
          adk::AgentEventPtr last;
          bool didBook = false;
          if (!bench::Drain(*resumed, &last, &didBook)) failed.fetch_add(1);
          if (didBook) {
            std::lock_guard<std::mutex> lock(mu);
            booked.push_back(i);
          }
          done.count_down();
        })) {
      failed.fetch_add(1);
      done.count_down();
    }
  }
  done.wait();
  std::ostringstream out;
  for (int i : booked) out << "booked " << i << "\n";
  out << "done " << refused.load() << " " << absent.load() << " " << failed.load() << "\n";
  std::cout << out.str() << std::flush;
  return 0;
}

// ---- the parent ----

std::string SelfPath() {
  char buf[4096];
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

// One integer a Redis command answers, or -1.
double RedisInteger(int port, const std::vector<std::string>& args) {
  redisContext* c = redisConnect("127.0.0.1", port);
  std::vector<const char*> argv;
  std::vector<size_t> lens;
  for (const auto& a : args) {
    argv.push_back(a.c_str());
    lens.push_back(a.size());
  }
  auto* r = static_cast<redisReply*>(redisCommandArgv(c, static_cast<int>(args.size()), argv.data(), lens.data()));
  const double v = (r != nullptr && r->type == REDIS_REPLY_INTEGER) ? static_cast<double>(r->integer) : -1;
  if (r != nullptr) freeReplyObject(r);
  redisFree(c);
  return v;
}

// The number a one-value query about the row of `id` answers, or -1.
double PostgresNumber(const std::string& url, const char* sql, const std::string& id) {
  PGconn* c = PQconnectdb(url.c_str());
  const char* params[] = {id.c_str()};
  PGresult* r = PQexecParams(c, sql, 1, nullptr, params, nullptr, nullptr, 0);
  const double v = PQresultStatus(r) == PGRES_TUPLES_OK && PQntuples(r) == 1 ? std::atof(PQgetvalue(r, 0, 0)) : -1;
  PQclear(r);
  PQfinish(c);
  return v;
}

void BM_Fleet(benchmark::State& state) {
  const bool redis = state.range(0) == 0;
  const bool compress = state.range(1) != 0;
  std::string why;
  std::unique_ptr<testing::RedisServer> rs;
  std::unique_ptr<testing::PostgresServer> ps;
  std::string url;
  if (redis) {
    rs = testing::RedisServer::Start({}, &why);
    if (rs) url = rs->Url("fleet");
  } else {
    ps = testing::PostgresServer::Start({}, &why);
    if (ps) url = ps->Url();
  }
  if (url.empty()) {
    state.SkipWithError(why.c_str());
    return;
  }
  const std::string libpqURL = url;
  if (compress) url += "?compress=zstd";
  const std::string self = SelfPath();
  for (auto _ : state) {
    std::vector<std::unique_ptr<testing::Child>> workers;
    for (int w = 0; w < kWorkers; ++w) {
      workers.push_back(std::make_unique<testing::Child>(
          self, testing::ChildOptions{.env = {"RAVO_FLEET_WORKER=" + std::to_string(w), "RAVO_FLEET_URL=" + url},
                                      .timeout = std::chrono::minutes(5)}));
    }
    double interruptMs = 0;
    int failed = 0;
    for (auto& w : workers) {
      if (!w->WaitForOutput("interrupted ", std::chrono::minutes(2)) ||
          !w->WaitForOutput("\n", std::chrono::seconds(10))) {
        state.SkipWithError(("a worker did not get its sessions to the interrupt: " + w->out()).c_str());
        return;
      }
      std::istringstream line(w->out().substr(w->out().find("interrupted ") + 12));
      double ms = 0;
      int f = 0;
      line >> ms >> f;
      interruptMs = std::max(interruptMs, ms);
      failed += f;
    }
    // One stored checkpoint's sizes, before anyone answers.
    const std::string probe = SessionID(0);
    {
      auto store = stores::OpenStore(Context(), url);
      auto raw = (*store)->Get(Context(), probe);
      state.counters["raw_bytes"] = raw.ok() && raw->has_value() ? static_cast<double>((*raw)->size()) : -1;
    }
    if (redis) {
      state.counters["stored_bytes"] = RedisInteger(rs->port(), {"HSTRLEN", "fleet:" + probe, "v"});
      state.counters["server_bytes"] = RedisInteger(rs->port(), {"MEMORY", "USAGE", "fleet:" + probe});
    } else {
      state.counters["stored_bytes"] =
          PostgresNumber(libpqURL, "SELECT octet_length(data) FROM ravo_checkpoints WHERE id = $1", probe);
      state.counters["server_bytes"] =
          PostgresNumber(libpqURL, "SELECT pg_column_size(data) FROM ravo_checkpoints WHERE id = $1", probe);
    }

    const auto go = std::chrono::steady_clock::now();
    for (auto& w : workers) w->Write("go\n");
    std::map<int, int> bookings;
    int refused = 0, absent = 0;
    for (auto& w : workers) {
      testing::ChildRun run = w->Wait();
      std::istringstream lines(run.out);
      for (std::string word; lines >> word;) {
        if (word == "booked") {
          int i = 0;
          lines >> i;
          ++bookings[i];
        } else if (word == "done") {
          int r = 0, a = 0, f = 0;
          lines >> r >> a >> f;
          refused += r;
          absent += a;
          failed += f;
        }
      }
      if (run.status != 0) ++failed;
    }
    const double resumeMs = MsSince(go);
    int twice = 0;
    for (const auto& [i, n] : bookings) twice += n > 1;
    const int lost = kSessions - static_cast<int>(bookings.size());
    state.SetIterationTime((interruptMs + resumeMs) / 1000.0);
    state.counters["interrupt_ms"] = interruptMs;
    state.counters["resume_ms"] = resumeMs;
    state.counters["wall_ms"] = interruptMs + resumeMs;
    state.counters["round_trips_per_s"] = kSessions / ((interruptMs + resumeMs) / 1000.0);
    state.counters["booked"] = static_cast<double>(bookings.size());
    state.counters["twice"] = twice;
    state.counters["lost"] = lost;
    state.counters["refused"] = refused;
    state.counters["absent"] = absent;
    state.counters["failed"] = failed;
    if (twice > 0 || lost > 0 || failed > 0) state.SkipWithError("a session was lost, run twice or failed");
  }
}
BENCHMARK(BM_Fleet)
    ->ArgsProduct({{0, 1}, {0, 1}})
    ->ArgNames({"postgres", "compress"})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  if (const char* w = std::getenv("RAVO_FLEET_WORKER")) {
    const char* url = std::getenv("RAVO_FLEET_URL");
    return RunWorker(std::atoi(w), url != nullptr ? url : "");
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
