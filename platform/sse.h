// A reader of server-sent events (the text/event-stream format).
//
//   auto s = http::Open(ctx, req);
//   sse::Reader events(std::move(*s));
//   for (;;) {
//     Result<sse::Event> ev = events.Next();
//     if (!ev.ok()) { if (ev.error() == ErrEOF) break; return ev.error(); }
//     ... ev->data ...
//   }
//
// Parsing follows the format's rules: lines end in CRLF, LF or CR (also when
// the ending is split across chunks); a leading byte-order mark is skipped;
// "data:" lines accumulate, joined with "\n"; "event:", "id:" and "retry:"
// set their fields; a line starting with ":" is a comment; one space after
// the colon is dropped; a line without a colon is a field with an empty
// value; unknown fields, an "id" containing a NUL and a non-numeric "retry"
// are ignored; a blank line ends an event, and an event without data lines
// is not delivered. Unlike a browser, an event still pending when the stream
// ends is delivered: some servers close without the final blank line.
//
// The last event id carries over to later events that set none, as the
// format says. The event type is empty when the event named none (browsers
// call it "message").
//
// A line (or an event's data) longer than the line limit fails with an error
// instead of growing without bound.
//
// Not thread-safe: one reader. `Close` may be called from another thread when
// the source's Close allows it (a StreamingResponse does).
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "ravo/platform/error.h"
#include "ravo/platform/http.h"

namespace ravo::sse {

// A source of byte chunks. Read returns the next chunk (it may be empty) or
// an error; ErrEOF at the regular end.
class ChunkSource {
 public:
  virtual ~ChunkSource() = default;
  virtual Result<std::string> Read() = 0;
  // Stops the source; a later Read fails. Default: nothing to stop.
  virtual void Close() {}
};

struct Event {
  std::string event;          // the "event" field, empty when absent
  std::string data;           // the data lines joined with "\n"
  std::string id;             // the last event id seen so far
  std::optional<long> retry;  // the "retry" field of this event, in milliseconds
};

// The default limit of one line and of one event's data: 16 MiB.
inline constexpr size_t kDefaultMaxLine = size_t{16} << 20;

class Reader {
 public:
  explicit Reader(std::unique_ptr<ChunkSource> source, size_t max_line = kDefaultMaxLine);
  // Reads the body of a streamed HTTP response.
  explicit Reader(std::unique_ptr<http::StreamingResponse> response, size_t max_line = kDefaultMaxLine);
  ~Reader();
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  // The next event; ErrEOF once the stream has ended. A source error is
  // returned as it is; after an error every call returns it again.
  Result<Event> Next();

  // Whether the bytes already received hold a whole next event with
  // non-empty data, so that Next returns it without reading from the
  // source. False whenever that is not certain; no reading, no waiting.
  bool Buffered() const;

  // Closes the source. From then on Next hands out no event, not even one
  // already received: it fails with the source's error for a read after
  // close, or with "event stream closed" (a stream that had already ended
  // stays at ErrEOF). May be called from another thread while Next waits.
  void Close();

 private:
  // Handles one complete line; sets *ready when it ended an event.
  void Line(std::string_view line, bool* ready);
  Error LongLine() const;
  // The error of every Next after Close.
  Error Closed();

  std::unique_ptr<ChunkSource> source_;
  size_t max_line_;
  std::string pending_;   // bytes not yet split into lines, from pos_ on
  size_t pos_ = 0;        // start of the first line not yet handled
  size_t scan_ = 0;       // pending_ before this offset holds no line ending
  bool skip_lf_ = false;  // the last chunk ended in CR: drop a leading LF
  bool started_ = false;  // the byte-order mark check is done
  bool has_data_ = false;
  Event cur_;
  std::string last_id_;
  Error err_;
  std::atomic<bool> closed_{false};
};

}  // namespace ravo::sse
