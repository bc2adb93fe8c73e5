#include "ravo/framework/store/envelope.h"

#include <array>

#include "ravo/platform/format.h"

namespace ravo::store {

const Error ErrUnknownFormat = Error::New("not a stored checkpoint of this program");
const Error ErrNewerFormat = Error::New("written by a newer format version");
const Error ErrCorrupt = Error::New("stored bytes are corrupt");

namespace {

constexpr std::array<uint32_t, 256> MakeCrcTable() {
  std::array<uint32_t, 256> t{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    t[i] = c;
  }
  return t;
}
constexpr std::array<uint32_t, 256> kCrcTable = MakeCrcTable();

void PutLE32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

uint32_t GetLE32(std::string_view in) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<uint8_t>(in[static_cast<size_t>(i)]);
  return v;
}

}  // namespace

uint32_t Crc32(std::string_view bytes) {
  uint32_t c = 0xFFFFFFFFu;
  for (char ch : bytes) c = kCrcTable[(c ^ static_cast<uint8_t>(ch)) & 0xFF] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

std::string Seal(std::string_view payload, uint8_t codec) {
  std::string out;
  out.reserve(kEnvelopeHeaderSize + payload.size());
  out.append(kEnvelopeMarker);
  out.push_back(static_cast<char>(kEnvelopeVersion));
  out.push_back(static_cast<char>(codec));
  PutLE32(out, Crc32(payload));
  out.append(payload);
  return out;
}

Result<Opened> Open(std::string_view stored, std::string_view where) {
  if (stored.size() < kEnvelopeMarker.size() || stored.substr(0, kEnvelopeMarker.size()) != kEnvelopeMarker) {
    return Errorf("%s: %w (no format marker)", where, ErrUnknownFormat);
  }
  if (stored.size() < kEnvelopeHeaderSize) {
    return Errorf("%s: %w (truncated header, %d bytes)", where, ErrCorrupt, stored.size());
  }
  const auto version = static_cast<uint8_t>(stored[4]);
  if (version > kEnvelopeVersion) {
    return Errorf("%s: %w (version %d; this build reads up to %d)", where, ErrNewerFormat, int(version),
                  int(kEnvelopeVersion));
  }
  if (version == 0) return Errorf("%s: %w (version 0)", where, ErrCorrupt);
  Opened o;
  o.codec = static_cast<uint8_t>(stored[5]);
  o.payload = stored.substr(kEnvelopeHeaderSize);
  if (Crc32(o.payload) != GetLE32(stored.substr(6, 4))) {
    return Errorf("%s: %w (checksum mismatch over %d bytes)", where, ErrCorrupt, o.payload.size());
  }
  return o;
}

Result<std::string> OpenRaw(std::string_view stored, std::string_view where) {
  auto o = Open(stored, where);
  if (!o.ok()) return o.error();
  if (o->codec != kCodecRaw) {
    return Errorf("%s: %w (codec %d is unknown to this build)", where, ErrNewerFormat, int(o->codec));
  }
  return std::string(o->payload);
}

std::string Where(std::string_view store, std::string_view checkPointID) {
  std::string s(store);
  s += ": checkpoint[";
  s += checkPointID;
  s += "]";
  return s;
}

namespace {

// The value of every "password=" parameter of the query replaced by "***".
std::string RedactQuery(std::string query) {
  static constexpr std::string_view kKey = "password=";
  for (size_t pos = 0; pos < query.size();) {
    const size_t amp = query.find('&', pos);
    const size_t end = amp == std::string::npos ? query.size() : amp;
    if (query.compare(pos, kKey.size(), kKey) == 0) {
      query.replace(pos + kKey.size(), end - pos - kKey.size(), "***");
      pos = query.find('&', pos);
      if (pos == std::string::npos) break;
      ++pos;
    } else {
      pos = end + 1;
    }
  }
  return query;
}

}  // namespace

std::string RedactURL(std::string_view url) {
  const size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return std::string(url);
  const size_t start = scheme + 3;
  size_t end = url.find_first_of("/?#", start);
  if (end == std::string_view::npos) end = url.size();
  const std::string_view authority = url.substr(start, end - start);
  const size_t at = authority.rfind('@');
  std::string out;
  const size_t colon = at == std::string_view::npos ? std::string_view::npos : authority.substr(0, at).find(':');
  if (colon == std::string_view::npos) {
    out.assign(url.substr(0, end));
  } else {
    out.assign(url.substr(0, start + colon + 1));
    out += "***";
    out += url.substr(start + at, end - start - at);
  }
  const size_t q = url.find('?', end);
  if (q == std::string_view::npos) return out + std::string(url.substr(end));
  out += url.substr(end, q + 1 - end);
  const size_t hash = url.find('#', q);
  out += RedactQuery(std::string(url.substr(q + 1, (hash == std::string_view::npos ? url.size() : hash) - q - 1)));
  if (hash != std::string_view::npos) out += url.substr(hash);
  return out;
}

}  // namespace ravo::store
