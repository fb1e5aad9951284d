// A server-streaming call read up to its first message (gRPC's
// PROTOCOL-HTTP2: response headers, length-prefixed messages, trailers; or
// a Trailers-Only response), then cancelled.
#include "rpc/stream_call.h"

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace vantrel::rpc {
namespace {

constexpr size_t kPrefixSize = 5;  // compressed flag and 4-byte length

bool isGRPCContentType(std::string_view value) {
  constexpr std::string_view base = "application/grpc";
  if (!value.starts_with(base)) return false;
  return value.size() == base.size() || value[base.size()] == '+' ||
         value[base.size()] == ';';
}

// FirstMessageReader follows the response until its first message is
// complete or the stream ends without one.
class FirstMessageReader : public StreamObserver {
 public:
  explicit FirstMessageReader(size_t maxMessageSize)
      : maxMessageSize_(maxMessageSize) {}

  bool finished() const { return result_.has_value(); }
  // gotMessage tells whether the outcome is a message (the stream is then
  // still open and needs cancelling).
  bool gotMessage() const { return result_ && result_->has_value(); }
  // closed tells whether the stream has closed.
  bool closed() const { return closed_; }
  CallResult take() { return std::move(*result_); }

  void onHeadersBegin() override {
    block_ = Block{};
    block_.trailers = finalHeadersSeen_;
  }

  bool onHeader(std::string_view name, std::string_view value) override {
    if (finished()) return gotMessage();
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
    }
    return true;
  }

  bool onHeadersEnd(bool endStream) override {
    if (finished()) return gotMessage();
    if (block_.trailers) {
      if (!endStream)
        return fail(Code::Internal,
                    "received a second header block that does not end the "
                    "stream");
      return finishWithTrailers();
    }
    if (!block_.httpStatus)
      return fail(Code::Internal, "malformed header: missing HTTP status");
    int status = *block_.httpStatus;
    if (status >= 100 && status < 200) return true;  // informational
    finalHeadersSeen_ = true;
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
    if (finished()) return gotMessage();
    if (!finalHeadersSeen_)
      return fail(Code::Internal, "received DATA before the response headers");
    while (!data.empty() && !finished()) {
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
      if (message_.size() == messageLen_) result_ = std::move(message_);
    }
    // The first message settles the call; what follows it is passed over
    // until the caller cancels the stream.
    return true;
  }

  bool onDataEndStream() override {
    if (finished()) return gotMessage();
    return fail(Code::Internal,
                "server closed the stream without sending trailers");
  }

  void onClose(uint32_t errorCode) override {
    closed_ = true;
    if (finished()) return;
    fail(codeFromHTTP2Error(errorCode),
         "stream terminated by RST_STREAM with error code: " +
             http2ErrorName(errorCode));
  }

 private:
  struct Block {
    bool trailers = false;
    std::optional<int> httpStatus;
    std::optional<std::string> contentType;
    std::optional<std::string> grpcStatus;
    std::optional<std::string> grpcMessage;
  };

  bool fail(Code code, std::string description) {
    result_ = std::unexpected(failureWithStatus(code, std::move(description)));
    return false;
  }

  bool startMessage() {
    uint8_t flag = prefix_[0];
    messageLen_ = (uint32_t{prefix_[1]} << 24) | (uint32_t{prefix_[2]} << 16) |
                  (uint32_t{prefix_[3]} << 8) | uint32_t{prefix_[4]};
    // No compression was offered, so a compressed message is a violation.
    if (flag == 1)
      return fail(Code::Internal,
                  "received a compressed message, which was not offered");
    if (flag != 0)
      return fail(Code::Internal,
                  base::strprintf("unexpected message flags 0x%02x", flag));
    if (messageLen_ > maxMessageSize_)
      return fail(Code::ResourceExhausted,
                  base::strprintf("received message larger than max (%u vs. "
                                  "%zu)",
                                  messageLen_, maxMessageSize_));
    if (messageLen_ == 0) result_ = std::string();
    return true;
  }

  // finishWithTrailers settles a stream that ended before a whole message.
  // It returns true: the stream is over and needs no reset.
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
    if (prefixLen_ > 0) {
      fail(Code::Internal,
           "server ended the stream in the middle of a message");
      return true;
    }
    result_ = std::unexpected(
        Failure{std::nullopt, "the stream ended without a message"});
    return true;
  }

  size_t maxMessageSize_;
  Block block_;
  bool finalHeadersSeen_ = false;
  std::array<uint8_t, kPrefixSize> prefix_{};
  size_t prefixLen_ = 0;
  uint32_t messageLen_ = 0;
  std::string message_;
  std::optional<CallResult> result_;
  bool closed_ = false;
};

Failure contextFailure(const base::Error& err) {
  Code code = err.cause() == base::Cause::DeadlineExceeded
                  ? Code::DeadlineExceeded
                  : Code::Canceled;
  return failureWithStatus(code, err.message());
}

}  // namespace

CallResult firstStreamMessage(Transport& transport, const CallOrigin& origin,
                              const base::Context& ctx, std::string_view method,
                              std::span<const Header> metadata,
                              std::string_view request, size_t maxMessageSize) {
  if (auto err = ctx.err()) return std::unexpected(contextFailure(*err));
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
  headers.insert(headers.end(), metadata.begin(), metadata.end());

  auto len = static_cast<uint32_t>(request.size());
  std::string body;
  body.reserve(kPrefixSize + request.size());
  body.push_back('\0');
  body.push_back(static_cast<char>(len >> 24));
  body.push_back(static_cast<char>(len >> 16));
  body.push_back(static_cast<char>(len >> 8));
  body.push_back(static_cast<char>(len));
  body.append(request);

  FirstMessageReader reader(maxMessageSize);
  auto id = transport.openStream(headers, std::move(body), &reader);
  if (!id) {
    if (transport.broken())
      return std::unexpected(failureWithStatus(
          Code::Unavailable, Transport::connectionLost().message()));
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
    return std::unexpected(failureWithStatus(
        Code::Unavailable, Transport::connectionLost().message()));
  }
  // The stream stays open after its first message: cancel it.
  if (reader.gotMessage() && !reader.closed())
    transport.resetStream(*id, NGHTTP2_CANCEL);
  return reader.take();
}

}  // namespace vantrel::rpc
