// One unary gRPC call over a client connection.
#ifndef VANTREL_RPC_CALL_H_
#define VANTREL_RPC_CALL_H_

#include <cstddef>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "rpc/channel.h"
#include "rpc/metadata.h"
#include "rpc/request.h"
#include "rpc/response_reader.h"
#include "rpc/status.h"

namespace vantrel::rpc {

// CallOptions are what a call may add to the fixed request.
struct CallOptions {
  // gzip sends the request message compressed with gzip (grpc-encoding
  // gzip, compressed flag 1), offers gzip for the response
  // (grpc-accept-encoding gzip) and decodes a gzip-compressed response.
  bool gzip = false;
  // metadata are sent as headers after the fixed ones, in this order; the
  // caller has checked them (names lower case, none reserved) and keeps
  // them for the call.
  std::span<const MetadataEntry> metadata;
};

// ConnCall is where a call on a connection goes: the connection's live
// transport and the origin its request headers name.
struct ConnCall {
  Transport* transport;
  CallOrigin origin;
};

// connCall is where a call on conn goes. A connection that is no longer
// READY (broken or closed since the dial) takes no call: the call fails
// fast, as a call that does not wait for readiness should, with ctx's
// reason when ctx is done and Unavailable "transport is closing" otherwise.
inline std::expected<ConnCall, Failure> connCall(ClientConn& conn,
                                                 const base::Context& ctx) {
  Transport* transport = conn.transport();
  if (!transport || transport->broken()) {
    if (auto err = ctx.err()) return std::unexpected(contextFailure(*err));
    return std::unexpected(transportClosing());
  }
  return ConnCall{transport,
                  {conn.scheme(), conn.authority(), conn.userAgent()}};
}

// unaryCall sends request (the encoded message) to method on conn and waits
// for the answer, at most until ctx is done. The request carries the
// headers :method POST, :scheme, :path, :authority, content-type
// application/grpc, user-agent, te trailers and grpc-timeout (when ctx has a
// deadline), in that order; with options.gzip grpc-encoding gzip and
// grpc-accept-encoding gzip; then options.metadata. The message is one
// length-prefixed message, compressed only with options.gzip.
//
// It returns the response message bytes, or a Failure:
//   - Canceled "context canceled" or DeadlineExceeded "context deadline
//     exceeded" when ctx is done first (the stream is then reset);
//   - Unavailable "transport is closing" when the connection is lost;
//   - the server's grpc-status and decoded grpc-message when not OK;
//   - the text "EOF", without a status, for OK without a message;
//   - for a response that is not a valid gRPC answer: the code of gRPC's
//     HTTP status mapping when there is no grpc-status, Unknown for a
//     content-type that is not gRPC's, ResourceExhausted for a message past
//     kMaxReceiveMessageSize (compressed, or once decompressed), Internal
//     for a compressed message in an encoding that was not offered or that
//     does not decompress, the code of the RST_STREAM that ended the
//     stream, Internal for everything else (framing, trailers, grpc-status
//     that is not a number, a header block past kMaxHeaderListSize).
// A transport that turns out lost is marked broken on conn.
CallResult unaryCall(ClientConn& conn, const base::Context& ctx,
                     std::string_view method, std::string_view request,
                     const CallOptions& options = {});

// unaryCall makes the same call on a transport directly.
CallResult unaryCall(Transport& transport, const CallOrigin& origin,
                     const base::Context& ctx, std::string_view method,
                     std::string_view request, const CallOptions& options = {});

}  // namespace vantrel::rpc

#endif  // VANTREL_RPC_CALL_H_
