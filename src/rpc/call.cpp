// One unary call: request headers and framing, and reading the response as
// gRPC's PROTOCOL-HTTP2 defines it (headers, one length-prefixed message,
// trailers; or a Trailers-Only response).
#include "rpc/call.h"

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <array>
#include <optional>
#include <vector>

#include "base/error.h"
#include "base/trace.h"
#include "rpc/gzip.h"
#include "rpc/transport.h"

namespace vantrel::rpc {
namespace {

constexpr size_t kPrefixSize = 5;  // compressed flag and 4-byte length

// isGRPCContentType accepts "application/grpc" and its "+format" and
// ";parameter" forms.
bool isGRPCContentType(std::string_view value) {
  constexpr std::string_view base = "application/grpc";
  if (value.substr(0, base.size()) != base) return false;
  if (value.size() == base.size()) return true;
  return value[base.size()] == '+' || value[base.size()] == ';';
}

// ResponseReader follows the response of one call and settles its outcome.
class ResponseReader : public StreamObserver {
 public:
  // gzipOffered says the request offered gzip for the response.
  explicit ResponseReader(bool gzipOffered) : gzipOffered_(gzipOffered) {}

  bool finished() const { return result_.has_value(); }
  CallResult take() { return std::move(*result_); }

  void onHeadersBegin() override {
    block_ = Block{};
    block_.trailers = finalHeadersSeen_;
  }

  bool onHeader(std::string_view name, std::string_view value) override {
    if (base::tracing())
      base::tracef("call: response %s %s: %s",
                   block_.trailers ? "trailer" : "header",
                   base::peerText(name).c_str(), base::peerText(value).c_str());
    if (finished()) return false;
    if (name == ":status") {
      int status = 0;
      for (char c : value) {
        if (c < '0' || c > '9' || status > 999) return true;
        status = status * 10 + (c - '0');
      }
      block_.httpStatus = status;
    } else if (name == "content-type") {
      block_.contentType = std::string(value);
    } else if (name == "grpc-status") {
      block_.grpcStatus = std::string(value);
    } else if (name == "grpc-message") {
      block_.grpcMessage = std::string(value);
    } else if (name == "grpc-encoding") {
      block_.grpcEncoding = std::string(value);
    }
    return true;
  }

  bool onHeadersEnd(bool endStream) override {
    if (finished()) return false;
    if (block_.trailers) {
      if (!endStream)
        return fail(Code::Internal,
                    "received a second header block that "
                    "does not end the stream");
      return finishWithTrailers();
    }
    if (!block_.httpStatus)
      return fail(Code::Internal, "malformed header: missing HTTP status");
    int status = *block_.httpStatus;
    // Informational responses come before the real one and are skipped.
    if (status >= 100 && status < 200) return true;
    finalHeadersSeen_ = true;
    // Without grpc-status the HTTP status decides (gRPC's
    // http-grpc-status-mapping); a 200 that is not gRPC is Unknown.
    if (status != 200 && !block_.grpcStatus)
      return fail(codeFromHTTPStatus(status),
                  base::strprintf("unexpected HTTP status code received from "
                                  "server: %d",
                                  status));
    if (!block_.contentType)
      return fail(codeFromHTTPStatus(status),
                  "malformed header: missing HTTP content-type");
    if (!isGRPCContentType(*block_.contentType))
      return fail(
          codeFromHTTPStatus(status),
          "received unexpected content-type \"" + *block_.contentType + "\"");
    encoding_ = block_.grpcEncoding.value_or("");
    if (endStream) return finishWithTrailers();  // Trailers-Only
    return true;
  }

  void onHeaderListTooLarge() override {
    if (finished()) return;
    fail(Code::Internal,
         base::strprintf("received a header list larger than %zu bytes",
                         kMaxHeaderListSize));
  }

  bool onData(std::span<const uint8_t> data) override {
    if (finished()) return false;
    if (!finalHeadersSeen_)
      return fail(Code::Internal, "received DATA before the response headers");
    while (!data.empty()) {
      if (messageComplete_)
        return fail(Code::Internal,
                    "received more than one message in a unary response");
      if (prefixLen_ < kPrefixSize) {
        size_t n = std::min(kPrefixSize - prefixLen_, data.size());
        std::copy_n(data.begin(), n, prefix_.begin() + prefixLen_);
        prefixLen_ += n;
        data = data.subspan(n);
        if (prefixLen_ == kPrefixSize && !startMessage()) return false;
        continue;
      }
      size_t n = std::min(size_t{messageLen_} - message_.size(), data.size());
      message_.append(reinterpret_cast<const char*>(data.data()), n);
      data = data.subspan(n);
      if (message_.size() == messageLen_) messageComplete_ = true;
    }
    return true;
  }

  bool onDataEndStream() override {
    if (finished()) return false;
    return fail(Code::Internal,
                "server closed the stream without sending trailers");
  }

  void onClose(uint32_t errorCode) override {
    if (finished()) return;
    fail(codeFromHTTP2Error(errorCode),
         "stream terminated by RST_STREAM with error code: " +
             http2ErrorName(errorCode));
  }

 private:
  // Block is what one header block said, as far as the call cares.
  struct Block {
    bool trailers = false;
    std::optional<int> httpStatus;
    std::optional<std::string> contentType;
    std::optional<std::string> grpcStatus;
    std::optional<std::string> grpcMessage;
    std::optional<std::string> grpcEncoding;
  };

  // fail settles the call with a status; false tells the transport to stop.
  bool fail(Code code, std::string description) {
    result_ = std::unexpected(failureWithStatus(code, std::move(description)));
    return false;
  }

  // startMessage checks a complete length prefix before anything of the
  // message is stored.
  bool startMessage() {
    uint8_t flag = prefix_[0];
    messageLen_ = (uint32_t{prefix_[1]} << 24) | (uint32_t{prefix_[2]} << 16) |
                  (uint32_t{prefix_[3]} << 8) | uint32_t{prefix_[4]};
    if (flag == 1) {
      // Only what grpc-accept-encoding offered is acceptable; without
      // grpc-encoding the flag is a protocol violation.
      if (encoding_.empty() || encoding_ == "identity")
        return fail(Code::Internal,
                    "compressed flag set in a message without grpc-encoding");
      if (!gzipOffered_ || encoding_ != "gzip")
        return fail(Code::Internal, "received a message compressed with \"" +
                                        encoding_ +
                                        "\", which was not offered");
      compressed_ = true;
    }
    if (flag > 1)
      return fail(Code::Internal,
                  base::strprintf("unexpected message flags 0x%02x", flag));
    if (messageLen_ > kMaxReceiveMessageSize)
      return fail(Code::ResourceExhausted,
                  base::strprintf("received message larger than max (%u vs. "
                                  "%zu)",
                                  messageLen_, kMaxReceiveMessageSize));
    if (messageLen_ == 0) messageComplete_ = true;
    return true;
  }

  // finishWithTrailers settles the call from grpc-status and grpc-message
  // of the block that ended the stream. It returns true: the stream is over
  // and needs no reset.
  bool finishWithTrailers() {
    if (!block_.grpcStatus) {
      fail(Code::Internal, "server closed the stream without grpc-status");
      return true;
    }
    std::optional<Code> code = parseStatusCode(*block_.grpcStatus);
    if (!code) {
      fail(Code::Internal,
           "malformed grpc-status \"" + *block_.grpcStatus + "\"");
      return true;
    }
    if (*code != Code::OK) {
      fail(*code, decodeStatusMessage(block_.grpcMessage.value_or("")));
      return true;
    }
    if (prefixLen_ > 0 && !messageComplete_) {
      fail(Code::Internal,
           "server ended the stream in the middle of a message");
      return true;
    }
    if (!messageComplete_) {
      result_ = std::unexpected(Failure{std::nullopt, "EOF"});
      return true;
    }
    if (compressed_) {
      // The receive limit applies to the decompressed message too, and
      // decompression stops as soon as it would be passed.
      auto plain = gunzip(message_, kMaxReceiveMessageSize);
      if (!plain) {
        if (plain.error().kind == GunzipFailure::Kind::TooLarge) {
          fail(Code::ResourceExhausted,
               base::strprintf("received message after decompression larger "
                               "than max (%zu)",
                               kMaxReceiveMessageSize));
        } else {
          fail(Code::Internal, "failed to decompress the received message: " +
                                   plain.error().text);
        }
        return true;
      }
      message_ = std::move(*plain);
    }
    result_ = std::move(message_);
    return true;
  }

  bool gzipOffered_;
  Block block_;
  bool finalHeadersSeen_ = false;
  bool compressed_ = false;
  std::string encoding_;
  std::array<uint8_t, kPrefixSize> prefix_{};
  size_t prefixLen_ = 0;
  uint32_t messageLen_ = 0;
  std::string message_;
  bool messageComplete_ = false;
  std::optional<CallResult> result_;
};

// traceRequestHeader traces one header we send. Only the values of the
// fields this layer itself fills in are shown: any other field may carry a
// credential (a bearer token, an API key), so it is traced by name alone.
void traceRequestHeader(const Header& h) {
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
  bool shown = std::find(std::begin(kShown), std::end(kShown), h.name) !=
               std::end(kShown);
  if (shown) {
    base::tracef("call: request header %s: %s", base::peerText(h.name).c_str(),
                 base::peerText(h.value).c_str());
  } else {
    base::tracef("call: request header %s: (%zu bytes, not shown)",
                 base::peerText(h.name).c_str(), h.value.size());
  }
}

Failure transportClosing() {
  return failureWithStatus(Code::Unavailable,
                           Transport::connectionLost().message());
}

// contextFailure is the status of a call whose context ended it.
Failure contextFailure(const base::Error& err) {
  Code code = err.cause() == base::Cause::DeadlineExceeded
                  ? Code::DeadlineExceeded
                  : Code::Canceled;
  return failureWithStatus(code, err.message());
}

// connectFailure is the status of a call whose connection could not be
// made: the context's own reason keeps its code; any other failure (a
// closed connection) is Unavailable, as gRPC names a connection that is
// not there.
Failure connectFailure(const base::Error& err) {
  if (err.cause() == base::Cause::Canceled ||
      err.cause() == base::Cause::DeadlineExceeded)
    return contextFailure(err);
  return failureWithStatus(Code::Unavailable, err.message());
}

}  // namespace

std::string formatTimeout(base::Duration left) {
  if (left <= 0) return "0n";
  struct Unit {
    base::Duration size;
    char letter;
  };
  constexpr Unit kUnits[] = {
      {base::kNanosecond, 'n'},  {base::kMicrosecond, 'u'},
      {base::kMillisecond, 'm'}, {base::kSecond, 'S'},
      {base::kMinute, 'M'},      {base::kHour, 'H'},
  };
  constexpr base::Duration kMaxValue = 99999999;  // eight digits
  for (const Unit& unit : kUnits) {
    base::Duration n = left / unit.size + (left % unit.size != 0 ? 1 : 0);
    if (n <= kMaxValue)
      return base::strprintf("%lld%c", static_cast<long long>(n), unit.letter);
  }
  // Unreachable: the int64 range in hours has seven digits.
  return base::strprintf("%lldH", static_cast<long long>(kMaxValue));
}

CallResult unaryCall(Transport& transport, const CallOrigin& origin,
                     const base::Context& ctx, std::string_view method,
                     std::string_view request, const CallOptions& options) {
  if (auto err = ctx.err()) return std::unexpected(contextFailure(*err));
  std::string compressed;
  if (options.gzip) {
    auto packed = gzipCompress(request);
    if (!packed)
      return std::unexpected(failureWithStatus(
          Code::Internal,
          "failed to compress the request: " + packed.error().message()));
    compressed = std::move(*packed);
    request = compressed;
  }
  if (request.size() > UINT32_MAX)
    return std::unexpected(failureWithStatus(Code::ResourceExhausted,
                                             "request message too large"));

  std::string timeout;
  if (ctx.deadline() != base::kNoDeadline)
    timeout = formatTimeout(ctx.deadline() - base::monotonicNow());
  std::vector<Header> headers = {
      {":method", "POST"},
      {":scheme", origin.scheme},
      {":path", method},
      {":authority", origin.authority},
      {"content-type", "application/grpc"},
      {"user-agent", origin.userAgent},
      {"te", "trailers"},
  };
  if (!timeout.empty()) headers.push_back({"grpc-timeout", timeout});
  if (options.gzip) {
    headers.push_back({"grpc-encoding", "gzip"});
    headers.push_back({"grpc-accept-encoding", "gzip"});
  }
  for (const auto& [name, value] : options.metadata)
    headers.push_back({name, value});

  // One message: the compressed flag and the big-endian length.
  auto len = static_cast<uint32_t>(request.size());
  std::string body;
  body.reserve(kPrefixSize + request.size());
  body.push_back(options.gzip ? '\1' : '\0');
  body.push_back(static_cast<char>(len >> 24));
  body.push_back(static_cast<char>(len >> 16));
  body.push_back(static_cast<char>(len >> 8));
  body.push_back(static_cast<char>(len));
  body.append(request);

  if (base::tracing()) {
    for (const Header& h : headers) traceRequestHeader(h);
    base::tracef("call: request message of %zu bytes", request.size());
  }

  ResponseReader reader(options.gzip);
  auto id = transport.openStream(headers, std::move(body), &reader);
  if (!id) {
    if (transport.broken()) return std::unexpected(transportClosing());
    return std::unexpected(
        failureWithStatus(Code::Internal, id.error().message()));
  }
  auto ran = transport.run(ctx, [&reader] { return reader.finished(); });
  transport.detach(*id);
  if (!ran) {
    base::Cause cause = ran.error().cause();
    if (cause == base::Cause::Canceled ||
        cause == base::Cause::DeadlineExceeded) {
      transport.resetStream(*id, NGHTTP2_CANCEL);
      return std::unexpected(contextFailure(ran.error()));
    }
    return std::unexpected(transportClosing());
  }
  return reader.take();
}

CallResult unaryCall(ClientConn& conn, const base::Context& ctx,
                     std::string_view method, std::string_view request,
                     const CallOptions& options) {
  // A connection dialled without blocking is connected by its first call.
  // One that broke after it was ready is not reconnected here: the call
  // fails fast, as a call that does not wait for readiness should.
  if (conn.state() == ConnectivityState::Idle) {
    if (auto connected = conn.connect(ctx); !connected)
      return std::unexpected(connectFailure(connected.error()));
  }
  Transport* transport = conn.transport();
  if (!transport || transport->broken()) {
    if (auto err = ctx.err()) return std::unexpected(contextFailure(*err));
    return std::unexpected(transportClosing());
  }
  CallOrigin origin{conn.scheme(), conn.authority(), conn.userAgent()};
  CallResult result =
      unaryCall(*transport, origin, ctx, method, request, options);
  if (base::tracing()) {
    if (result) {
      base::tracef("call: OK, response message of %zu bytes", result->size());
    } else {
      base::tracef("call: failed: %s",
                   base::peerText(result.error().message()).c_str());
    }
  }
  if (transport->broken()) conn.markBroken();
  return result;
}

}  // namespace vantrel::rpc
