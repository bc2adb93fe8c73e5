// The scripted server's recording mode: every request is forwarded to an
// upstream model service, its answer is passed back as it arrives (a whole
// body at once, an event stream piece by piece), and the exchange becomes a
// turn of a cassette (tools/cassette.h), written after every finished
// exchange.
//
// Turns keep the order in which the requests arrived, whatever order their
// answers finish in; the file holds the finished ones. Authentication headers
// are forwarded but never written, and their values are scrubbed from
// everything that is written (a service may echo a key in an error text).
// A service that cannot be reached, or that breaks off, is answered and
// recorded as 502 with an error body.
//
// Thread-safety: Forward may run on many threads at once; Stop and Finish
// are called once, by the server that owns the recorder.
#pragma once

#include <httplib.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ravo/platform/context.h"
#include "ravo/platform/error.h"

namespace ravo::tools {

class Recorder {
 public:
  // Fails on an upstream URL that is not http(s) or a cassette that cannot
  // be written; an existing cassette is left alone until the first turn.
  static Result<std::unique_ptr<Recorder>> New(const std::string& upstream, const std::string& cassette_path,
                                               std::chrono::milliseconds timeout);

  // The path of the upstream base URL ("/v1" for "https://host/v1").
  const std::string& base_path() const { return base_path_; }

  // Forwards one request of API shape `shape` (a turn kind) and answers it.
  void Forward(const std::string& shape, const httplib::Request& req, httplib::Response& res);

  // Breaks off every exchange still open.
  void Stop() { cancel_.cancel(); }
  // Writes the cassette once more (with every turn that has finished).
  Error Finish();

  struct Exchange;

 private:
  Recorder() = default;
  size_t Reserve();
  void Complete(size_t slot, nlohmann::json turn, const std::vector<std::string>& secrets);
  Error Write();

  std::string origin_;     // scheme and authority
  std::string base_path_;  // the upstream URL's path, without a trailing "/"
  std::string path_;       // the cassette
  std::chrono::milliseconds timeout_{0};
  CancelableContext cancel_;

  std::mutex mu_;
  struct Slot {
    nlohmann::json turn;
    bool done = false;
  };
  std::vector<Slot> slots_;  // guarded by mu_; in arrival order
  std::mutex write_mu_;      // one writer at a time, each with the latest turns
  Error write_error_;        // guarded by write_mu_
};

}  // namespace ravo::tools
