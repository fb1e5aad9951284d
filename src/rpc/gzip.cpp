// gzip compression and bounded decompression on zlib.
#include "rpc/gzip.h"

#include <zlib.h>

#include <algorithm>
#include <climits>

namespace vantrel::rpc {
namespace {

// zlib's windowBits for gzip framing (RFC 1952) rather than zlib's own.
constexpr int kGzipWindowBits = 16 + MAX_WBITS;
// How much of the input zlib sees at a time: its counters are 32-bit.
constexpr size_t kMaxChunk = UINT_MAX / 2;

std::string zlibReason(const z_stream& z, int rc) {
  if (z.msg != nullptr) return z.msg;
  switch (rc) {
    case Z_MEM_ERROR:
      return "out of memory";
    case Z_BUF_ERROR:
      return "unexpected end of data";
    default:
      return "error " + std::to_string(rc);
  }
}

// setInput gives zlib the next chunk of data, from offset consumed, and
// returns its size.
size_t setInput(z_stream& z, std::string_view data, size_t consumed) {
  size_t chunk = std::min(data.size() - consumed, kMaxChunk);
  z.next_in =
      reinterpret_cast<Bytef*>(const_cast<char*>(data.data() + consumed));
  z.avail_in = static_cast<uInt>(chunk);
  return chunk;
}

}  // namespace

base::Result<std::string> gzipCompress(std::string_view data) {
  z_stream z{};
  int rc = deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, kGzipWindowBits,
                        8, Z_DEFAULT_STRATEGY);
  if (rc != Z_OK)
    return std::unexpected(base::Error("gzip: " + zlibReason(z, rc)));
  std::string out;
  out.resize(
      deflateBound(&z, static_cast<uLong>(std::min(data.size(), kMaxChunk))) +
      64);
  size_t produced = 0;
  size_t consumed = 0;
  for (;;) {
    size_t chunk = setInput(z, data, consumed);
    bool last = consumed + chunk == data.size();
    do {
      if (produced == out.size()) out.resize(out.size() * 2);
      z.next_out = reinterpret_cast<Bytef*>(out.data() + produced);
      z.avail_out =
          static_cast<uInt>(std::min(out.size() - produced, kMaxChunk));
      uInt before = z.avail_out;
      rc = deflate(&z, last ? Z_FINISH : Z_NO_FLUSH);
      produced += before - z.avail_out;
      if (rc == Z_STREAM_ERROR) {
        deflateEnd(&z);
        return std::unexpected(base::Error("gzip: " + zlibReason(z, rc)));
      }
    } while (z.avail_out == 0 || (last && rc != Z_STREAM_END));
    consumed += chunk;
    if (last) break;
  }
  deflateEnd(&z);
  out.resize(produced);
  return out;
}

std::expected<std::string, GunzipFailure> gunzip(std::string_view data,
                                                 size_t maxSize) {
  auto corrupt = [](std::string text) {
    return std::unexpected(
        GunzipFailure{GunzipFailure::Kind::Corrupt, std::move(text)});
  };
  if (data.empty()) return corrupt("empty gzip data");
  z_stream z{};
  int rc = inflateInit2(&z, kGzipWindowBits);
  if (rc != Z_OK) return corrupt(zlibReason(z, rc));
  std::string out;
  // Read buffer: output goes here first, so that the result never grows
  // past maxSize.
  char buf[16384];
  size_t consumed = 0;
  for (;;) {
    size_t chunk = setInput(z, data, consumed);
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    rc = inflate(&z, Z_NO_FLUSH);
    size_t got = sizeof buf - z.avail_out;
    consumed += chunk - z.avail_in;
    if (got > maxSize - std::min(out.size(), maxSize)) {
      inflateEnd(&z);
      return std::unexpected(GunzipFailure{GunzipFailure::Kind::TooLarge, ""});
    }
    out.append(buf, got);
    if (rc == Z_STREAM_END) {
      // Another member may follow; anything else after one is damage.
      if (consumed == data.size()) break;
      if (inflateReset(&z) != Z_OK) break;
      continue;
    }
    // Z_OK made progress; with a fresh output buffer every time,
    // Z_BUF_ERROR means the input ended inside a member.
    if (rc == Z_OK) continue;
    if (rc == Z_BUF_ERROR) {
      inflateEnd(&z);
      return corrupt("unexpected end of gzip data");
    }
    std::string reason = zlibReason(z, rc);
    inflateEnd(&z);
    return corrupt(reason);
  }
  inflateEnd(&z);
  return out;
}

}  // namespace vantrel::rpc
