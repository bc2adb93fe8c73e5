#include "ravo/platform/sse.h"

#include <cstring>
#include <string_view>
#include <utility>

#include "ravo/platform/eof.h"
#include "ravo/platform/format.h"

namespace ravo::sse {

namespace {

constexpr std::string_view kBOM = "\xEF\xBB\xBF";
// Consumed bytes are dropped from the front of the buffer once this many have
// piled up (or all of it is consumed), so splitting stays linear: a chunk
// holding many events is not moved once per event.
constexpr size_t kCompactAt = size_t{64} << 10;

// The first CR or LF of s at or after `from`, or npos. Two memchr passes
// over the line (the library's vectorised search) cost less than one test
// of each byte against both characters; the CR search stops at the LF, so
// every byte is looked at at most twice.
size_t FindLineEnd(std::string_view s, size_t from) {
  if (from >= s.size()) return std::string_view::npos;
  const char* p = s.data() + from;
  const size_t n = s.size() - from;
  const auto* lf = static_cast<const char*>(std::memchr(p, '\n', n));
  const size_t until = lf != nullptr ? static_cast<size_t>(lf - p) : n;
  if (const auto* cr = static_cast<const char*>(std::memchr(p, '\r', until)))
    return from + static_cast<size_t>(cr - p);
  return lf != nullptr ? from + until : std::string_view::npos;
}

// The field name and value of a non-blank line: the text before the first
// colon and the text after it less one leading space; the whole line and no
// value when it has no colon. A comment has the empty field name.
std::pair<std::string_view, std::string_view> SplitField(std::string_view line) {
  const size_t colon = line.find(':');
  if (colon == std::string_view::npos) return {line, {}};
  std::string_view value = line.substr(colon + 1);
  if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
  return {line.substr(0, colon), value};
}

class ResponseSource : public ChunkSource {
 public:
  explicit ResponseSource(std::unique_ptr<http::StreamingResponse> r) : r_(std::move(r)) {}
  Result<std::string> Read() override { return r_->Read(); }
  void Close() override { r_->Close(); }

 private:
  std::unique_ptr<http::StreamingResponse> r_;
};

bool AllDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

Reader::Reader(std::unique_ptr<ChunkSource> source, size_t max_line)
    : source_(std::move(source)), max_line_(max_line) {}

Reader::Reader(std::unique_ptr<http::StreamingResponse> response, size_t max_line)
    : Reader(std::make_unique<ResponseSource>(std::move(response)), max_line) {}

Reader::~Reader() = default;

void Reader::Close() {
  closed_.store(true);
  if (source_) source_->Close();
}

Error Reader::Closed() {
  pending_.clear();
  pos_ = scan_ = 0;
  cur_ = Event();
  if (!err_) {
    // A source that was closed explains itself on the next read.
    Result<std::string> after = source_ ? source_->Read() : Result<std::string>(ErrEOF);
    err_ = !after.ok() && after.error() != ErrEOF ? after.error() : Error::New("event stream closed");
  }
  return err_;
}

Error Reader::LongLine() const {
  return Errorf("event stream line exceeds the limit of %d bytes", max_line_);
}

void Reader::Line(std::string_view line, bool* ready) {
  if (line.empty()) {
    if (has_data_) {
      *ready = true;
    } else {
      cur_ = Event();
    }
    return;
  }
  if (line.front() == ':') return;  // a comment
  const auto [field, value] = SplitField(line);
  if (field == "data") {
    if (cur_.data.size() + value.size() + 1 > max_line_) {
      err_ = LongLine();
      return;
    }
    if (has_data_) cur_.data += '\n';
    cur_.data += value;
    has_data_ = true;
  } else if (field == "event") {
    cur_.event = std::string(value);
  } else if (field == "id") {
    if (value.find('\0') == std::string_view::npos) last_id_ = std::string(value);
  } else if (field == "retry") {
    if (AllDigits(value) && value.size() <= 18) cur_.retry = std::stol(std::string(value));
  }
}

// Walks the lines after pos_ as Line would, up to the first blank line.
// Next leaves an event behind only once it is complete, so the walk starts
// on a fresh event. Fields other than "data" change no outcome here.
bool Reader::Buffered() const {
  if (err_ || closed_.load(std::memory_order_relaxed) || !started_) return false;
  const std::string_view rest = std::string_view(pending_).substr(pos_);
  size_t data_lines = 0;
  bool data = false;  // the data joined so far is not empty
  for (size_t i = 0;;) {
    const size_t end = FindLineEnd(rest, i);
    if (end == std::string_view::npos) return false;
    const std::string_view line = rest.substr(i, end - i);
    i = end + 1;
    if (rest[end] == '\r' && i < rest.size() && rest[i] == '\n') ++i;
    if (line.empty()) {
      if (data) return true;
      data_lines = 0;  // an event without data is dropped; a new one begins
      continue;
    }
    const auto [field, value] = SplitField(line);
    if (field != "data") continue;
    if (!value.empty() || ++data_lines > 1) data = true;
  }
}

Result<Event> Reader::Next() {
  if (closed_.load()) return Closed();
  if (err_) return err_;
  for (;;) {
    bool ready = false;
    while (!ready && !err_) {
      size_t end = FindLineEnd(pending_, scan_);
      if (end == std::string::npos) {
        scan_ = pending_.size();
        break;
      }
      if (end - pos_ > max_line_) {
        err_ = LongLine();
        break;
      }
      size_t next = end + 1;
      if (pending_[end] == '\r') {
        if (next < pending_.size()) {
          if (pending_[next] == '\n') ++next;
        } else {
          skip_lf_ = true;
        }
      }
      Line(std::string_view(pending_).substr(pos_, end - pos_), &ready);
      pos_ = scan_ = next;
    }
    if (pos_ > 0 && pos_ == pending_.size()) {
      pending_.clear();
      pos_ = scan_ = 0;
    } else if (pos_ >= kCompactAt) {
      pending_.erase(0, pos_);
      scan_ -= pos_;
      pos_ = 0;
    }
    if (err_) return err_;
    if (ready) {
      Event out = std::move(cur_);
      out.id = last_id_;
      cur_ = Event();
      has_data_ = false;
      return out;
    }
    if (pending_.size() - pos_ > max_line_) {
      err_ = LongLine();
      return err_;
    }

    Result<std::string> chunk = source_->Read();
    if (closed_.load()) return Closed();
    if (!chunk.ok()) {
      if (chunk.error() != ErrEOF) {
        err_ = chunk.error();
        return err_;
      }
      // The end: a last line without its ending, then the pending event.
      if (pos_ < pending_.size()) Line(std::string_view(pending_).substr(pos_), &ready);
      pending_.clear();
      pos_ = scan_ = 0;
      if (!ready && !err_) Line("", &ready);
      if (err_) return err_;
      err_ = ErrEOF;
      if (!ready) return ErrEOF;
      Event out = std::move(cur_);
      out.id = last_id_;
      return out;
    }
    std::string_view bytes = *chunk;
    if (skip_lf_ && !bytes.empty()) {
      skip_lf_ = false;
      if (bytes.front() == '\n') bytes.remove_prefix(1);
    }
    pending_ += bytes;
    if (!started_ && pending_.size() - pos_ >= kBOM.size()) {
      started_ = true;
      if (std::string_view(pending_).substr(pos_, kBOM.size()) == kBOM) {
        pending_.erase(pos_, kBOM.size());
        scan_ = pos_;
      }
    } else if (!started_ && kBOM.substr(0, pending_.size() - pos_) != std::string_view(pending_).substr(pos_)) {
      started_ = true;
    }
  }
}

}  // namespace ravo::sse
