// The request side of a gRPC call: grpc-timeout, the request headers and
// the length-prefixed message.
#include "rpc/request.h"

#include <algorithm>
#include <cstdint>

#include "base/error.h"
#include "base/trace.h"

namespace vantrel::rpc {

std::string formatTimeout(base::Duration left) {
  // A deadline already passed gives a negative time, which the format cannot express.
  if (left <= base::Duration()) return "0n";
  struct Unit {
    base::Duration size;
    char letter;
  };
  constexpr Unit kUnits[] = {
      {base::kNanosecond, 'n'},  {base::kMicrosecond, 'u'},
      {base::kMillisecond, 'm'}, {base::kSecond, 'S'},
      {base::kMinute, 'M'},      {base::kHour, 'H'},
  };
  constexpr int64_t kMaxValue = 99999999;  // eight digits
  // Units run from finest to coarsest and the first that fits wins: 100 ms is 100000000 ns, nine
  // digits, so it becomes "100000u".
  for (const Unit& unit : kUnits) {
    // Adding one for a remainder rounds up without first adding to left, which could overflow near
    // the int64 limit. 100000100 ns gives 100000 whole microseconds and a rest, so "100001u".
    int64_t n =
        left / unit.size + (left % unit.size != base::Duration() ? 1 : 0);
    if (n <= kMaxValue)
      return base::strprintf("%lld%c", static_cast<long long>(n), unit.letter);
  }
  // Unreachable: the int64 range in hours has seven digits.
  return base::strprintf("%lldH", static_cast<long long>(kMaxValue));
}

std::string requestTimeout(const base::Context& ctx) {
  // The empty text makes requestHeaders leave grpc-timeout out. A deadline that has passed gives
  // "0n" instead, so that header is still sent.
  if (ctx.deadline() == base::kNoDeadline) return "";
  return formatTimeout(ctx.deadline() - base::monotonicNow());
}

std::vector<Header> requestHeaders(const CallOrigin& origin,
                                   std::string_view method,
                                   std::string_view timeout, bool gzip,
                                   std::span<const MetadataEntry> metadata) {
  // The fixed seven, grpc-timeout, the two gzip fields, then the metadata:
  // one allocation.
  std::vector<Header> headers;
  headers.reserve(10 + metadata.size());
  // HTTP/2 requires the pseudo-headers to come before all regular fields, so the four ":" names
  // must stay first.
  headers.push_back({":method", "POST"});
  headers.push_back({":scheme", origin.scheme});
  headers.push_back({":path", method});
  headers.push_back({":authority", origin.authority});
  headers.push_back({"content-type", "application/grpc"});
  headers.push_back({"user-agent", origin.userAgent});
  headers.push_back({"te", "trailers"});
  // The header views the caller's text, which must outlive it. Request therefore declares its
  // timeout member before headers, so the text exists when this runs.
  if (!timeout.empty()) headers.push_back({"grpc-timeout", timeout});
  if (gzip) {
    headers.push_back({"grpc-encoding", "gzip"});
    headers.push_back({"grpc-accept-encoding", "gzip"});
  }
  // Binding by reference makes the views point into the caller's entries; a copy per iteration
  // would leave them dangling.
  for (const auto& [name, value] : metadata) headers.push_back({name, value});
  return headers;
}

void traceRequestHeaders(const char* unit, std::span<const Header> headers) {
  static constexpr std::string_view kShown[] = {":method",
                                                ":scheme",
                                                ":path",
                                                ":authority",
                                                "content-type",
                                                "user-agent",
                                                "te",
                                                "grpc-timeout",
                                                "grpc-encoding",
                                                "grpc-accept-encoding"};
  for (const Header& h : headers) {
    // Names are matched exactly. Entries from parseMetadataHeader cannot bear a listed name, since
    // it refuses them all, so their values stay hidden. A field newly added to requestHeaders
    // shows only its length until it is listed here.
    bool shown = std::find(std::begin(kShown), std::end(kShown), h.name) !=
                 std::end(kShown);
    if (shown) {
      base::tracef("%s: request header %s: %s", unit,
                   base::peerText(h.name).c_str(),
                   base::peerText(h.value).c_str());
    } else {
      base::tracef("%s: request header %s: (%zu bytes, not shown)", unit,
                   base::peerText(h.name).c_str(), h.value.size());
    }
  }
}

// The cast to 32 bits would silently cut a longer size, so checkRequestSize has to run before
// this.
std::string frameMessage(std::string_view message, bool compressed) {
  // The compressed flag and the big-endian length.
  auto len = static_cast<uint32_t>(message.size());
  std::string body;
  body.reserve(kPrefixSize + message.size());
  body.push_back(compressed ? '\1' : '\0');
  // Shifting fixes the byte order whatever the host's: a length of 300 is written as 0, 0, 1, 44.
  body.push_back(static_cast<char>(len >> 24));
  body.push_back(static_cast<char>(len >> 16));
  body.push_back(static_cast<char>(len >> 8));
  body.push_back(static_cast<char>(len));
  body.append(message);
  return body;
}

std::expected<Request, Failure> streamRequest(
    const CallOrigin& origin, const base::Context& ctx, std::string_view method,
    std::string_view message, std::span<const MetadataEntry> metadata) {
  // Both checks come before the Request is built, so a call that is already done or too large
  // copies no message.
  if (auto err = ctx.err()) return std::unexpected(contextFailure(*err));
  if (auto sized = checkRequestSize(message); !sized)
    return std::unexpected(sized.error());
  // Request can be neither copied nor moved, so std::in_place builds it inside the result. Its
  // headers go on viewing origin, method and metadata, which must outlive it; the message is
  // copied into body.
  return std::expected<Request, Failure>(std::in_place, origin, ctx, method,
                                         message, /*compressed=*/false,
                                         metadata);
}

}  // namespace vantrel::rpc
