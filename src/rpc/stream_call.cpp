// A server-streaming call read up to its first message (gRPC's
// PROTOCOL-HTTP2: response headers, length-prefixed messages, trailers; or
// a Trailers-Only response), then cancelled.
#include "rpc/stream_call.h"

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "rpc/request.h"
#include "rpc/response_reader.h"

namespace vantrel::rpc {
namespace {

// FirstMessageReader follows the response until its first message is
// complete or the stream ends without one.
class FirstMessageReader : public ResponseReader {
 public:
  explicit FirstMessageReader(size_t maxMessageSize)
      : ResponseReader(/*traceHeaders=*/false, maxMessageSize) {}

  // gotMessage tells whether the outcome is a message (the stream is then
  // still open and needs cancelling).
  bool gotMessage() const { return result_ && result_->has_value(); }

  bool onData(std::span<const uint8_t> data) override {
    if (finished()) return gotMessage();
    if (!finalHeadersSeen())
      return fail(Code::Internal, "received DATA before the response headers");
    while (!data.empty() && !finished()) {
      if (!readMessage(data)) return false;
      if (messageComplete_) result_ = std::move(message_);
    }
    // The first message settles the call; what follows it is passed over
    // until the caller cancels the stream.
    return true;
  }

 private:
  bool afterFinish() const override { return gotMessage(); }

  // No compression was offered, so a compressed message is a violation.
  bool acceptCompressed() override {
    return fail(Code::Internal,
                "received a compressed message, which was not offered");
  }

  // finishOK settles a stream that ended before a whole message.
  void finishOK() override {
    result_ = std::unexpected(Failure{std::nullopt,
                                      "the stream ended without a message",
                                      {},
                                      base::Fault::None});
  }
};

}  // namespace

CallResult firstStreamMessage(Transport& transport, const CallOrigin& origin,
                              const base::Context& ctx, std::string_view method,
                              std::span<const MetadataEntry> metadata,
                              std::string_view request, size_t maxMessageSize) {
  auto req = streamRequest(origin, ctx, method, request, metadata);
  if (!req) return std::unexpected(req.error());

  FirstMessageReader reader(maxMessageSize);
  auto id =
      runStream(transport, ctx, req->headers, std::move(req->body), reader);
  if (!id) return std::unexpected(id.error());
  // The stream stays open after its first message: cancel it.
  if (reader.gotMessage() && !reader.closed())
    transport.resetStream(*id, NGHTTP2_CANCEL);
  return reader.take();
}

}  // namespace vantrel::rpc
