// A server-streaming gRPC call whose messages are read as they arrive.
#ifndef VANTREL_RPC_MESSAGE_STREAM_H_
#define VANTREL_RPC_MESSAGE_STREAM_H_

#include <cstddef>
#include <expected>
#include <memory>
#include <span>
#include <string_view>

#include "base/context.h"
#include "rpc/call.h"
#include "rpc/channel.h"
#include "rpc/metadata.h"
#include "rpc/transport.h"

namespace vantrel::rpc {

// MessageStream is one open server-streaming call. The request (one
// message, ending the client's side) is sent by open(); next() then hands
// over the response messages one at a time, each as soon as it is whole,
// waiting in poll() without any timer of its own in between. It is driven
// from one thread and must not outlive its transport.
class MessageStream {
 public:
  // open starts a call of method on conn's ready transport. The request
  // carries the headers of unaryCall (grpc-timeout when ctx has a
  // deadline: the server may end the stream then), then metadata in its
  // order. It fails with Unavailable "transport is closing" when conn has
  // no live transport, ctx's reason when ctx is done, Internal when the
  // stream cannot be opened.
  static std::expected<std::unique_ptr<MessageStream>, Failure> open(
      ClientConn& conn, const base::Context& ctx, std::string_view method,
      std::span<const MetadataEntry> metadata, std::string_view request,
      size_t maxMessageSize);
  // The same on a transport directly.
  static std::expected<std::unique_ptr<MessageStream>, Failure> open(
      Transport& transport, const CallOrigin& origin, const base::Context& ctx,
      std::string_view method, std::span<const MetadataEntry> metadata,
      std::string_view request, size_t maxMessageSize);

  // next waits, at most until ctx is done, for the next response message
  // and returns its bytes. Once the stream is over it returns why, every
  // time: the server's grpc-status and decoded grpc-message when not OK,
  // the text "the stream ended" without a status for OK, and the codes of
  // unaryCall for a response that is not a valid gRPC answer (HTTP status,
  // content-type, a compressed message, which was never offered, framing,
  // ResourceExhausted past maxMessageSize, RST_STREAM). When ctx is done
  // first it fails with ctx's reason (Canceled or DeadlineExceeded) and
  // resets the stream (CANCEL); when the connection is lost, with
  // Unavailable "transport is closing", the transport then marked broken on
  // the connection given to open().
  CallResult next(const base::Context& ctx);

  // The destructor resets a stream that is still open (CANCEL), as a
  // client that wants no more does.
  ~MessageStream();
  MessageStream(const MessageStream&) = delete;
  MessageStream& operator=(const MessageStream&) = delete;

 private:
  class Reader;
  MessageStream(Transport& transport, std::unique_ptr<Reader> reader);
  void end(uint32_t resetCode);

  Transport& transport_;
  ClientConn* conn_ = nullptr;  // marked broken with the transport
  std::unique_ptr<Reader> reader_;
  int32_t id_ = 0;
  bool attached_ = false;
  std::optional<Failure> over_;  // why the stream is over, once it is
};

}  // namespace vantrel::rpc

#endif  // VANTREL_RPC_MESSAGE_STREAM_H_
