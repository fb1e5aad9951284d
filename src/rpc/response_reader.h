// Reading a gRPC response, for the unary and the streaming call alike:
// running the stream, and following its header blocks, length-prefixed
// messages and trailers as gRPC's PROTOCOL-HTTP2 defines them.
#ifndef VANTREL_RPC_RESPONSE_READER_H_
#define VANTREL_RPC_RESPONSE_READER_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "rpc/request.h"
#include "rpc/status.h"
#include "rpc/transport.h"

namespace vantrel::rpc {

// kMaxReceiveMessageSize is the largest response message accepted, gRPC's
// default receive limit.
inline constexpr size_t kMaxReceiveMessageSize = 4 * 1024 * 1024;

// CallResult is the response message of a call, or its failure.
using CallResult = std::expected<std::string, Failure>;

// ResponseReader follows the response of one call: it checks the response
// headers, collects each message behind its length prefix and settles the
// call from the trailers. What a message means, and whether a compressed
// one is acceptable, is left to the call (the subclass).
class ResponseReader : public StreamObserver {
 public:
  // finished tells whether the call is settled.
  bool finished() const { return result_.has_value(); }
  // closed tells whether the stream has closed.
  bool closed() const { return closed_; }
  // take hands over the outcome once finished.
  CallResult take() { return std::move(*result_); }

  void onHeadersBegin() override;
  bool onHeader(std::string_view name, std::string_view value) override;
  bool onHeadersEnd(bool endStream) override;
  void onHeaderListTooLarge() override;
  bool onDataEndStream() override;
  void onClose(uint32_t errorCode) override;

 protected:
  // traceHeaders traces each received field; maxMessageSize bounds a
  // message as its prefix announces it.
  ResponseReader(bool traceHeaders, size_t maxMessageSize)
      : traceHeaders_(traceHeaders), maxMessageSize_(maxMessageSize) {}

  // afterFinish is what a callback returns once the call is settled: false
  // resets the stream.
  virtual bool afterFinish() const { return false; }
  // acceptCompressed decides a message with the compressed flag set; it
  // returns false after fail().
  virtual bool acceptCompressed() = 0;
  // finishOK settles a stream that ended with grpc-status OK and no
  // partial message.
  virtual void finishOK() = 0;

  // finalHeadersSeen tells whether the response headers (not an
  // informational block) have arrived.
  bool finalHeadersSeen() const { return finalHeadersSeen_; }
  // fail settles the call with a status; false tells the transport to stop.
  bool fail(Code code, std::string description);
  // readMessage takes bytes of the current message, its prefix first, from
  // the front of data (which must not be empty). It returns false when the
  // prefix was refused and the call failed; messageComplete_ tells when the
  // message is whole.
  bool readMessage(std::span<const uint8_t>& data);
  // nextMessage makes ready for the message after a complete one (a
  // server-streaming response holds several).
  void nextMessage();

  std::string encoding_;  // grpc-encoding of the response headers
  std::string message_;
  bool messageComplete_ = false;
  std::optional<CallResult> result_;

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

  bool startMessage();
  bool finishWithTrailers();

  bool traceHeaders_;
  size_t maxMessageSize_;
  Block block_;
  bool finalHeadersSeen_ = false;
  std::array<uint8_t, kPrefixSize> prefix_{};
  size_t prefixLen_ = 0;
  uint32_t messageLen_ = 0;
  bool closed_ = false;
};

// transportClosing is the status of a call whose connection was lost; the
// failure's cause is the transport's lostCause(), when there is one.
Failure transportClosing(const Transport* transport = nullptr);

// runStream opens a stream with headers and body, and drives transport
// until reader has settled the call or ctx ends. It returns the stream's
// id (reader is detached from it), or the failure: ctx's reason (the
// stream is then reset with CANCEL), Unavailable when the connection is
// lost, Internal when the stream cannot be opened.
std::expected<int32_t, Failure> runStream(Transport& transport,
                                          const base::Context& ctx,
                                          std::span<const Header> headers,
                                          std::string body,
                                          ResponseReader& reader);

}  // namespace vantrel::rpc

#endif  // VANTREL_RPC_RESPONSE_READER_H_
