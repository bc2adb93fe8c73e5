#include "ravo/platform/http.h"

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdlib>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "ravo/platform/eof.h"
#include "ravo/platform/format.h"
#include "ravo/platform/panic.h"

namespace ravo::http {

namespace {

// Above this many unread bytes the transfer is paused until the reader
// catches up.
constexpr size_t kReadBuffer = size_t{64} << 10;
// The longest a single wait for socket activity lasts; curl's own timers
// (time-outs) and wake-ups cut it short.
constexpr int kPollMillis = 1000;

// Idle connections are kept in the connection caches of idle multi handles,
// one pool entry per origin (scheme, host and port). A transfer takes a
// handle of its origin when there is one, and gives it back when its
// response ended normally, so the next request to the same server reuses the
// open connection (and its TLS session). A handle is used by one transfer at
// a time, so connections are never shared between threads at once. Bounded:
// at most kIdlePerOrigin handles per origin and kIdleTotal in all; handles
// beyond that are freed, closing their connections.
constexpr size_t kIdlePerOrigin = 16;
constexpr size_t kIdleTotal = 256;

class MultiPool {
 public:
  CURLM* Take(const std::string& origin) {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = idle_.find(origin);
    if (it == idle_.end() || it->second.empty()) return nullptr;
    CURLM* m = it->second.back();
    it->second.pop_back();
    --total_;
    return m;
  }
  void Give(const std::string& origin, CURLM* m) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      std::vector<CURLM*>& list = idle_[origin];
      if (list.size() < kIdlePerOrigin && total_ < kIdleTotal) {
        list.push_back(m);
        ++total_;
        return;
      }
    }
    curl_multi_cleanup(m);
  }
  void CloseAll() {
    std::unordered_map<std::string, std::vector<CURLM*>> idle;
    {
      std::lock_guard<std::mutex> lock(mu_);
      idle.swap(idle_);
      total_ = 0;
    }
    for (auto& [origin, list] : idle) {
      for (CURLM* m : list) curl_multi_cleanup(m);
    }
  }

 private:
  std::mutex mu_;
  std::unordered_map<std::string, std::vector<CURLM*>> idle_;
  size_t total_ = 0;
};

// Lives for the whole process: transfers may finish on any thread at exit.
MultiPool& Pool() {
  static MultiPool* pool = new MultiPool();
  return *pool;
}

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
      // Nothing can work without it; every later request would fail anyway.
      std::abort();
    }
  });
}

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

std::string LowerFirst(std::string s) {
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

// The URL as it may appear in errors: scheme, host, port and path only. The
// query and user info may carry secrets and are left out. `origin` (when
// given) receives the scheme, host and port with the port spelled out, the
// key under which connections are reused.
bool SafeURL(const std::string& url, std::string* out, std::string* origin = nullptr) {
  CURLU* u = curl_url();
  if (u == nullptr) return false;
  bool ok = curl_url_set(u, CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK;
  if (ok) {
    auto part = [&](CURLUPart p) {
      char* v = nullptr;
      std::string s;
      if (curl_url_get(u, p, &v, 0) == CURLUE_OK && v != nullptr) s = v;
      curl_free(v);
      return s;
    };
    std::string port = part(CURLUPART_PORT);
    const std::string scheme = part(CURLUPART_SCHEME), host = part(CURLUPART_HOST);
    *out = scheme + "://" + host + (port.empty() ? "" : ":" + port) + part(CURLUPART_PATH);
    if (origin != nullptr) {
      char* v = nullptr;
      std::string fullPort;
      if (curl_url_get(u, CURLUPART_PORT, &v, CURLU_DEFAULT_PORT) == CURLUE_OK && v != nullptr) fullPort = v;
      curl_free(v);
      *origin = scheme + "://" + host + ":" + fullPort;
    }
  }
  curl_url_cleanup(u);
  return ok;
}

// How errors of the request name it, "http METHOD URL" with the URL as
// SafeURL shows it, into `where`, and its connection origin into `origin`;
// false (and "http METHOD (invalid url)") when the URL does not parse.
bool Where(const Request& req, std::string* where, std::string* origin) {
  std::string safe;
  if (!SafeURL(req.url, &safe, origin)) {
    *where = "http " + req.method + " (invalid url)";
    return false;
  }
  *where = "http " + req.method + " " + safe;
  return true;
}

bool HasBreak(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

}  // namespace

void CloseIdleConnections() { Pool().CloseAll(); }

const std::string* FindHeader(const std::vector<Header>& headers, std::string_view name) {
  for (const Header& h : headers) {
    if (EqualFold(h.name, name)) return &h.value;
  }
  return nullptr;
}

namespace http_internal {

// One request's curl handles and the state its callbacks fill. All curl calls
// except curl_multi_wakeup happen under `mu`, on the thread that drives the
// transfer (Open, Read, Close); the callbacks run inside those calls.
struct Transfer {
  std::string where;
  std::string origin;  // where the multi handle (and its connections) goes back to
  std::string body;
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  curl_slist* header_list = nullptr;
  bool attached = false;
  char errbuf[CURL_ERROR_SIZE] = {};

  Context ctx;
  CancelRegistration cancel_reg;

  std::mutex mu;
  std::atomic<bool> closed{false};

  // The multi handle as seen by wake-ups from other threads.
  std::mutex wake_mu;
  CURLM* wake_multi = nullptr;

  // Filled by the callbacks and the driver (under mu).
  std::string buf;
  bool paused = false;
  bool finished = false;
  Error final_err;  // null: the body ended normally
  Error callback_err;
  int status = 0;
  std::vector<Header> headers;
  bool headers_done = false;
  // The end of the last wait that brought data (or of the last pause).
  std::chrono::steady_clock::time_point started, last_data;
  std::chrono::milliseconds idle_timeout{0};
  // The response ended normally: the connection may serve the next request.
  bool reusable = false;

  ~Transfer() { Release(); }

  void Wake() {
    std::lock_guard<std::mutex> lock(wake_mu);
    if (wake_multi != nullptr) curl_multi_wakeup(wake_multi);
  }

  // Frees the handles, closing the connection. Safe to call more than once.
  void Release() {
    cancel_reg.Unregister();
    {
      std::lock_guard<std::mutex> lock(wake_mu);
      wake_multi = nullptr;
    }
    if (multi != nullptr && easy != nullptr && attached) curl_multi_remove_handle(multi, easy);
    attached = false;
    if (easy != nullptr) curl_easy_cleanup(easy);
    easy = nullptr;
    if (multi != nullptr) {
      // The connection stays in the handle's cache when curl kept it open.
      if (reusable && !origin.empty()) {
        Pool().Give(origin, multi);
      } else {
        curl_multi_cleanup(multi);
      }
    }
    multi = nullptr;
    if (header_list != nullptr) curl_slist_free_all(header_list);
    header_list = nullptr;
  }

  void Finish(Error err) {
    if (finished) return;
    finished = true;
    reusable = !err;
    final_err = std::move(err);
    Release();
  }

  Error ClosedError() const { return Errorf("%s: response closed", where); }

  Error CurlError(CURLcode rc) const {
    if (callback_err) return callback_err;
    if (closed.load()) return ClosedError();
    if (ctx.Done()) return Errorf("%s: %w", where, ctx.Err());
    // curl's own detail when it left one (it is more specific), else the
    // text of the code.
    std::string detail = std::string(TrimSpace(errbuf));
    return Errorf("%s: %s", where, LowerFirst(detail.empty() ? curl_easy_strerror(rc) : detail));
  }

  // One step of the transfer: let curl work, collect a finished transfer,
  // and wait for activity when nothing new arrived: body bytes, or (while
  // `for_headers`) the end of the header block.
  void Step(bool for_headers) {
    if (closed.load()) return Finish(ClosedError());
    if (ctx.Done()) return Finish(Errorf("%s: %w", where, ctx.Err()));
    if (paused && buf.size() < kReadBuffer) {
      paused = false;
      // The time the reader kept the transfer paused is not the server's.
      last_data = std::chrono::steady_clock::now();
      CURLcode rc = curl_easy_pause(easy, CURLPAUSE_CONT);
      if (rc != CURLE_OK) return Finish(CurlError(rc));
    }
    int running = 0;
    CURLMcode mc = curl_multi_perform(multi, &running);
    if (mc != CURLM_OK) return Finish(Errorf("%s: %s", where, LowerFirst(curl_multi_strerror(mc))));
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy) {
        CURLcode rc = msg->data.result;
        return Finish(rc == CURLE_OK ? (callback_err ? callback_err : Error()) : CurlError(rc));
      }
    }
    if (callback_err) return Finish(callback_err);
    if (!buf.empty() || paused || (for_headers && headers_done)) return;
    int wait = kPollMillis;
    if (idle_timeout.count() > 0) {
      // Until the headers are complete the limit counts from the start, so
      // that a server trickling header bytes cannot hold the call for ever.
      const auto since = for_headers ? started : last_data;
      const auto idle =
          std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since);
      if (idle >= idle_timeout) {
        return Finish(for_headers ? Errorf("%s: no response from the server within %d ms", where,
                                           static_cast<int64_t>(idle_timeout.count()))
                                  : Errorf("%s: no data from the server for %d ms", where,
                                           static_cast<int64_t>(idle_timeout.count())));
      }
      wait = static_cast<int>(std::min<int64_t>(wait, (idle_timeout - idle).count() + 1));
    }
    mc = curl_multi_poll(multi, nullptr, 0, wait, nullptr);
    if (mc != CURLM_OK) return Finish(Errorf("%s: %s", where, LowerFirst(curl_multi_strerror(mc))));
  }

  static size_t OnWrite(char* data, size_t size, size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    size_t len = size * n;
    try {
      if (t->closed.load()) return 0;
      if (t->buf.size() >= kReadBuffer) {
        t->paused = true;
        return CURL_WRITEFUNC_PAUSE;
      }
      t->buf.append(data, len);
      t->last_data = std::chrono::steady_clock::now();
      return len;
    } catch (...) {
      t->callback_err = PanicErrorFromCurrentException();
      return 0;
    }
  }

  static size_t OnHeader(char* data, size_t size, size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    size_t len = size * n;
    try {
      t->last_data = std::chrono::steady_clock::now();
      std::string_view line(data, len);
      while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
      if (line.substr(0, 5) == "HTTP/") {
        // A new header block (after 1xx answers there are several).
        t->headers.clear();
        t->headers_done = false;
        t->status = 0;
        size_t sp = line.find(' ');
        if (sp != std::string_view::npos) t->status = std::atoi(std::string(line.substr(sp + 1, 3)).c_str());
      } else if (line.empty()) {
        if (t->status >= 200) t->headers_done = true;
      } else if (!t->headers_done) {
        if ((line.front() == ' ' || line.front() == '\t') && !t->headers.empty()) {
          std::string& value = t->headers.back().value;
          value += ' ';
          value += TrimSpace(line);
        } else {
          size_t colon = line.find(':');
          if (colon != std::string_view::npos) {
            t->headers.push_back({std::string(TrimSpace(line.substr(0, colon))),
                                  std::string(TrimSpace(line.substr(colon + 1)))});
          }
        }
      }
      return len;
    } catch (...) {
      t->callback_err = PanicErrorFromCurrentException();
      return 0;
    }
  }

  Error Setup(const Request& req) {
    multi = origin.empty() ? nullptr : Pool().Take(origin);
    if (multi == nullptr) multi = curl_multi_init();
    easy = curl_easy_init();
    if (multi == nullptr || easy == nullptr) return Errorf("%s: cannot create a transfer", where);
    bool has_expect = false;
    for (const Header& h : req.headers) {
      if (h.name.empty() || HasBreak(h.name) || h.name.find(':') != std::string::npos) {
        return Errorf("%s: invalid header name %q", where, h.name);
      }
      // The value itself is never printed: it may be a key.
      if (HasBreak(h.value)) return Errorf("%s: invalid value of header %s", where, h.name);
      if (EqualFold(h.name, "Expect")) has_expect = true;
      std::string line = h.value.empty() ? h.name + ";" : h.name + ": " + h.value;
      curl_slist* next = curl_slist_append(header_list, line.c_str());
      if (next == nullptr) return Errorf("%s: out of memory", where);
      header_list = next;
    }
    if (!has_expect) {
      // No "100 continue" round trip before sending a body.
      curl_slist* next = curl_slist_append(header_list, "Expect:");
      if (next == nullptr) return Errorf("%s: out of memory", where);
      header_list = next;
    }
    body = req.body;

    curl_easy_setopt(easy, CURLOPT_URL, req.url.c_str());
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, header_list);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Transfer::OnWrite);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, this);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &Transfer::OnHeader);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, this);
    if (req.timeout.count() > 0)
      curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(req.timeout.count()));
    if (req.connect_timeout.count() > 0) {
      curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(req.connect_timeout.count()));
    }
    idle_timeout = req.idle_timeout;
    started = last_data = std::chrono::steady_clock::now();

    const std::string& m = req.method;
    if (m == "HEAD") {
      curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
    } else if (m == "GET" && body.empty()) {
      curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    } else {
      if (m == "POST" || !body.empty()) {
        curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
        curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body.data());
      }
      if (m != "POST") curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, m.c_str());
    }

    CURLMcode mc = curl_multi_add_handle(multi, easy);
    if (mc != CURLM_OK) return Errorf("%s: %s", where, LowerFirst(curl_multi_strerror(mc)));
    attached = true;
    std::lock_guard<std::mutex> lock(wake_mu);
    wake_multi = multi;
    return nullptr;
  }
};

}  // namespace http_internal

using http_internal::Transfer;

StreamingResponse::StreamingResponse(std::unique_ptr<Transfer> t) : t_(std::move(t)) {
  status_ = t_->status;
  headers_ = t_->headers;
}

StreamingResponse::~StreamingResponse() { Close(); }

Result<std::string> StreamingResponse::Read() {
  std::lock_guard<std::mutex> lock(t_->mu);
  for (;;) {
    if (!t_->buf.empty()) return std::exchange(t_->buf, std::string());
    if (t_->finished) return t_->final_err ? t_->final_err : ErrEOF;
    t_->Step(false);
  }
}

void StreamingResponse::Close() {
  if (!t_) return;
  t_->closed.store(true);
  t_->Wake();
  std::lock_guard<std::mutex> lock(t_->mu);
  t_->buf.clear();
  t_->Finish(t_->ClosedError());
}

Result<std::unique_ptr<StreamingResponse>> Open(const Context& ctx, const Request& req) {
  GlobalInit();
  auto t = std::make_unique<Transfer>();
  if (!Where(req, &t->where, &t->origin)) return Errorf("%s", t->where);
  if (Error err = t->Setup(req)) return err;
  if (ctx.Done()) return Errorf("%s: %w", t->where, ctx.Err());
  t->ctx = ctx;
  Transfer* raw = t.get();
  t->cancel_reg = OnCancel(ctx, [raw] { raw->Wake(); });

  Error err;
  {
    std::lock_guard<std::mutex> lock(t->mu);
    while (!t->headers_done && !t->finished) t->Step(true);
    if (!t->headers_done) err = t->final_err ? t->final_err : Errorf("%s: no response", t->where);
  }
  if (err) return err;
  return std::unique_ptr<StreamingResponse>(new StreamingResponse(std::move(t)));
}

Result<Response> Do(const Context& ctx, const Request& req) {
  auto opened = Open(ctx, req);
  if (!opened.ok()) return opened.error();
  std::unique_ptr<StreamingResponse> s = std::move(*opened);
  Response r;
  r.status = s->status();
  r.headers = s->headers();
  for (;;) {
    Result<std::string> chunk = s->Read();
    if (!chunk.ok()) {
      if (chunk.error() == ErrEOF) break;
      return chunk.error();
    }
    if (r.body.size() + chunk->size() > req.max_body_size) {
      s->Close();
      return Errorf("%s: response body exceeds the limit of %d bytes", s->t_->where, req.max_body_size);
    }
    r.body += *chunk;
  }
  return r;
}

}  // namespace ravo::http
