// Reading a gRPC response: the stream's run, the response's header checks,
// message framing and trailers.
#include "rpc/response_reader.h"

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <utility>

#include "base/ascii.h"
#include "base/error.h"
#include "base/trace.h"

namespace vantrel::rpc {
namespace {

// isGRPCContentType accepts "application/grpc" and its "+format" and
// ";parameter" forms.
bool isGRPCContentType(std::string_view value) {
  constexpr std::string_view base = "application/grpc";
  if (!value.starts_with(base)) return false;
  // The two strings differ in length once the sizes are unequal, so the index is in range.
  // "application/grpc-web" is refused here because '-' follows the prefix.
  return value.size() == base.size() || value[base.size()] == '+' ||
         value[base.size()] == ';';
}

}  // namespace

Failure transportClosing(const Transport* transport) {
  // Without a transport, cause and fault keep the values failureWithStatus gave them.
  Failure f = failureWithStatus(Code::Unavailable,
                                Transport::connectionLost().message());
  if (transport) {
    f.cause = transport->lostCause();
    f.fault = transport->lostFault();
  }
  return f;
}

std::expected<int32_t, Failure> runStream(Transport& transport,
                                          const base::Context& ctx,
                                          std::span<const Header> headers,
                                          std::string body,
                                          ResponseReader& reader) {
  // The transport gets the reader's address, so the reader must stay alive until the detach below.
  auto id = transport.openStream(headers, std::move(body), &reader);
  if (!id) {
    // A lost connection is told apart from a stream that could not be opened on a working one:
    // Unavailable against Internal.
    if (transport.broken())
      return std::unexpected(transportClosing(&transport));
    return std::unexpected(
        failureWithStatus(Code::Internal, id.error().message()));
  }
  auto ran = transport.run(ctx, [&reader] { return reader.finished(); });
  // Detaching comes before the result is examined, so every return after a successful open leaves
  // the transport without a pointer to the caller's reader.
  transport.detach(*id);
  if (!ran) {
    base::Cause cause = ran.error().cause();
    // Here the connection still stands and the server may still be sending, so the stream is
    // cancelled. The other failures are reported as a lost connection, without a reset.
    if (cause == base::Cause::Canceled ||
        cause == base::Cause::DeadlineExceeded) {
      transport.resetStream(*id, NGHTTP2_CANCEL);
      return std::unexpected(contextFailure(ran.error()));
    }
    return std::unexpected(transportClosing(&transport));
  }
  // An id means that the reader settled the call, not that the call succeeded; the outcome is in
  // reader.take().
  return *id;
}

void ResponseReader::onHeadersBegin() {
  // Starting afresh keeps fields of an informational block, or of the response headers, from being
  // taken for those of the next block.
  block_ = Block{};
  block_.trailers = finalHeadersSeen_;
}

bool ResponseReader::onHeader(std::string_view name, std::string_view value) {
  if (traceHeaders_ && base::tracing())
    base::tracef("call: response %s %s: %s",
                 block_.trailers ? "trailer" : "header",
                 base::peerText(name).c_str(), base::peerText(value).c_str());
  if (finished()) return afterFinish();
  if (name == ":status") {
    int status = 0;
    for (char c : value) {
      // A malformed status leaves httpStatus unset, and onHeadersEnd then fails the call. Testing
      // the bound before multiplying keeps the value at 9999 or less, so the int cannot overflow.
      if (!base::isDigitASCII(c) || status > 999) return true;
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

bool ResponseReader::onHeadersEnd(bool endStream) {
  if (finished()) return afterFinish();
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
  // Set after the informational return: with 103 followed by 200, the 200 block still counts as
  // headers and the block after it as trailers.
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
  // Stored before the Trailers-Only exit, and empty when the server named no encoding.
  encoding_ = block_.grpcEncoding.value_or("");
  if (endStream) return finishWithTrailers();  // Trailers-Only
  return true;
}

void ResponseReader::onHeaderListTooLarge() {
  if (finished()) return;
  fail(Code::Internal,
       base::strprintf("received a header list larger than %zu bytes",
                       kMaxHeaderListSize));
}

bool ResponseReader::onDataEndStream() {
  if (finished()) return afterFinish();
  return fail(Code::Internal,
              "server closed the stream without sending trailers");
}

void ResponseReader::onClose(uint32_t errorCode) {
  // Recorded even for a settled call, whose result the check below then leaves untouched.
  closed_ = true;
  if (finished()) return;
  fail(codeFromHTTP2Error(errorCode),
       "stream terminated by RST_STREAM with error code: " +
           http2ErrorName(errorCode));
}

bool ResponseReader::fail(Code code, std::string description) {
  // This replaces an earlier result, which is why the callbacks test finished() first.
  result_ = std::unexpected(failureWithStatus(code, std::move(description)));
  return false;
}

// Each call handles either prefix or message bytes, so a caller loops while data remains. With 12
// bytes whose prefix announces 7, the first call takes 5 and the second 7. After a complete
// message nextMessage() must come first, or nothing more is consumed.
bool ResponseReader::readMessage(std::span<const uint8_t>& data) {
  if (prefixLen_ < kPrefixSize) {
    size_t n = std::min(kPrefixSize - prefixLen_, data.size());
    std::copy_n(data.begin(), n, prefix_.begin() + prefixLen_);
    prefixLen_ += n;
    data = data.subspan(n);
    // A prefix split across DATA frames is kept until its last byte arrives, and startMessage runs
    // at that point.
    return prefixLen_ < kPrefixSize || startMessage();
  }
  size_t n = std::min(size_t{messageLen_} - message_.size(), data.size());
  message_.append(reinterpret_cast<const char*>(data.data()), n);
  data = data.subspan(n);
  if (message_.size() == messageLen_) messageComplete_ = true;
  return true;
}

void ResponseReader::nextMessage() {
  // prefixLen_ and messageComplete_ are reset together, because finishWithTrailers reads a nonzero
  // prefixLen_ without completion as a cut-off message.
  prefixLen_ = 0;
  messageLen_ = 0;
  message_.clear();
  messageComplete_ = false;
}

// startMessage checks a complete length prefix before anything of the
// message is stored.
bool ResponseReader::startMessage() {
  uint8_t flag = prefix_[0];
  // The length is big-endian: bytes 00 00 01 02 give 258. Widening before the shift keeps a high
  // first byte out of the sign bit of an int.
  messageLen_ = (uint32_t{prefix_[1]} << 24) | (uint32_t{prefix_[2]} << 16) |
                (uint32_t{prefix_[3]} << 8) | uint32_t{prefix_[4]};
  if (flag == 1 && !acceptCompressed()) return false;
  if (flag > 1)
    return fail(Code::Internal,
                base::strprintf("unexpected message flags 0x%02x", flag));
  if (messageLen_ > maxMessageSize_)
    return fail(Code::ResourceExhausted,
                base::strprintf("received message larger than max (%u vs. "
                                "%zu)",
                                messageLen_, maxMessageSize_));
  // An empty message has no bytes to wait for, and readMessage may not be called again, so it is
  // completed here.
  if (messageLen_ == 0) messageComplete_ = true;
  return true;
}

// finishWithTrailers settles the call from grpc-status and grpc-message of
// the block that ended the stream. It returns true: the stream is over and
// needs no reset.
bool ResponseReader::finishWithTrailers() {
  if (!block_.grpcStatus) {
    // The false from fail() is dropped on purpose, since the server has already ended the stream.
    fail(Code::Internal, "server closed the stream without grpc-status");
    return true;
  }
  std::optional<Code> code = parseStatusCode(*block_.grpcStatus);
  if (!code) {
    fail(Code::Internal,
         "malformed grpc-status \"" + *block_.grpcStatus + "\"");
    return true;
  }
  // A failure status from the server takes precedence over a partly received message.
  if (*code != Code::OK) {
    fail(*code, decodeStatusMessage(block_.grpcMessage.value_or("")));
    // Set after fail(), which stores a new Failure; it marks a status the server sent rather than
    // one made up locally.
    result_->error().fromServer = true;
    return true;
  }
  // This catches a partial prefix as well as a partial body. A stream with no message at all
  // passes, and finishOK decides about it.
  if (prefixLen_ > 0 && !messageComplete_) {
    fail(Code::Internal, "server ended the stream in the middle of a message");
    return true;
  }
  finishOK();
  return true;
}

}  // namespace vantrel::rpc
