// A server-streaming call read message by message (gRPC's PROTOCOL-HTTP2:
// response headers, length-prefixed messages, trailers; or a Trailers-Only
// response).
#include "rpc/message_stream.h"

#include <nghttp2/nghttp2.h>

#include <deque>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/trace.h"
#include "rpc/request.h"
#include "rpc/response_reader.h"

namespace vantrel::rpc {

// Reader queues each whole message until next() takes it; the end of the
// stream settles it.
class MessageStream::Reader : public ResponseReader {
 public:
  explicit Reader(size_t maxMessageSize)
      : ResponseReader(/*traceHeaders=*/true, maxMessageSize) {}

  bool hasMessage() const { return !messages_.empty(); }
  // The queue must not be empty, so callers check hasMessage() first; front() on an empty deque is
  // undefined.
  std::string takeMessage() {
    std::string m = std::move(messages_.front());
    messages_.pop_front();
    return m;
  }

  bool onData(std::span<const uint8_t> data) override {
    if (finished()) return false;
    if (!finalHeadersSeen())
      return fail(Code::Internal, "received DATA before the response headers");
    // One DATA chunk may hold several messages or only part of one, so readMessage takes its share
    // off the front of data until none is left. Two and a half messages queue two here and leave
    // the half for the next call to finish.
    while (!data.empty()) {
      if (!readMessage(data)) return false;
      if (messageComplete_) {
        messages_.push_back(std::move(message_));
        nextMessage();
      }
    }
    return true;
  }

 private:
  // No compression was offered, so a compressed message is a violation.
  bool acceptCompressed() override {
    return fail(Code::Internal,
                "received a compressed message, which was not offered");
  }

  // finishOK settles a stream that ended with grpc-status OK.
  void finishOK() override {
    // Even a clean end is stored as an error, one without a status code, because next() reads the
    // outcome with r.error().
    result_ = std::unexpected(Failure{
        std::nullopt, "the stream ended", {}, base::Fault::None, false});
  }

  std::deque<std::string> messages_;
};

MessageStream::MessageStream(Transport& transport,
                             std::unique_ptr<Reader> reader)
    : transport_(transport), reader_(std::move(reader)) {}

MessageStream::~MessageStream() {
  // This runs before reader_ is destroyed, so the transport lets go of its raw pointer to the
  // reader while that is still valid.
  if (attached_) end(NGHTTP2_CANCEL);
}

// Clearing attached_ first makes a second call a no-op. A reset is sent only while the stream is
// still open on a working transport; otherwise detaching is enough.
void MessageStream::end(uint32_t resetCode) {
  if (!attached_) return;
  attached_ = false;
  if (reader_->closed() || transport_.broken()) {
    transport_.detach(id_);
  } else {
    transport_.resetStream(id_, resetCode);
  }
}

std::expected<std::unique_ptr<MessageStream>, Failure> MessageStream::open(
    Transport& transport, const CallOrigin& origin, const base::Context& ctx,
    std::string_view method, std::span<const MetadataEntry> metadata,
    std::string_view request, size_t maxMessageSize) {
  auto req = streamRequest(origin, ctx, method, request, metadata);
  if (!req) return std::unexpected(req.error());
  if (base::tracing()) {
    traceRequestHeaders("stream", req->headers);
    base::tracef("stream: %s opened, request message of %zu bytes",
                 base::peerText(method).c_str(), request.size());
  }
  std::unique_ptr<MessageStream> stream(
      new MessageStream(transport, std::make_unique<Reader>(maxMessageSize)));
  // The transport keeps a plain pointer to the reader, which is why the stream that owns it is
  // built first. If opening fails, attached_ is still false and the destructor leaves the
  // transport alone.
  auto id = transport.openStream(req->headers, std::move(req->body),
                                 stream->reader_.get());
  if (!id) {
    if (transport.broken()) return std::unexpected(transportClosing());
    return std::unexpected(
        failureWithStatus(Code::Internal, id.error().message()));
  }
  stream->id_ = *id;
  stream->attached_ = true;
  return stream;
}

std::expected<std::unique_ptr<MessageStream>, Failure> MessageStream::open(
    ClientConn& conn, const base::Context& ctx, std::string_view method,
    std::span<const MetadataEntry> metadata, std::string_view request,
    size_t maxMessageSize) {
  auto on = connCall(conn, ctx);
  if (!on) return std::unexpected(on.error());
  Transport* transport = on->transport;
  auto stream = open(*transport, on->origin, ctx, method, metadata, request,
                     maxMessageSize);
  if (stream) (*stream)->conn_ = &conn;
  // Checked whether or not the open succeeded, since either way the transport may have broken
  // meanwhile.
  if (transport->broken()) conn.markBroken();
  return stream;
}

CallResult MessageStream::next(const base::Context& ctx) {
  // Queued messages go out before any recorded end, so those that arrived ahead of a failure are
  // still delivered. Once over_ is set, every later call returns that same failure.
  if (reader_->hasMessage()) return reader_->takeMessage();
  if (over_) return std::unexpected(*over_);
  auto ran = attached_ ? transport_.run(ctx,
                                        [this] {
                                          return reader_->hasMessage() ||
                                                 reader_->finished();
                                        })
                       : base::Result<void>{};
  // Looked at before ran, so a message that arrived just as ctx ended is returned, not lost; the
  // ctx error can surface on a later call.
  if (reader_->hasMessage()) return reader_->takeMessage();
  if (reader_->finished()) {
    CallResult r = reader_->take();
    over_ = r.error();
    end(NGHTTP2_CANCEL);
  } else if (!ran) {
    base::Cause cause = ran.error().cause();
    bool fromCtx = cause == base::Cause::Canceled ||
                   cause == base::Cause::DeadlineExceeded;
    // Only cancellation and an expired deadline are blamed on ctx; any other error from run is
    // reported as the transport closing.
    over_ = fromCtx ? contextFailure(ran.error()) : transportClosing();
    end(NGHTTP2_CANCEL);
    if (!fromCtx && conn_ && transport_.broken()) conn_->markBroken();
  } else {
    // With the stream not attached nothing was run, so no message or outcome can still arrive.
    over_ = transportClosing();
  }
  if (base::tracing())
    base::tracef("stream: ended: %s", base::peerText(over_->message()).c_str());
  return std::unexpected(*over_);
}

}  // namespace vantrel::rpc
