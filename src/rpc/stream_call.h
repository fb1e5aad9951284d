// The first message of a server-streaming gRPC call.
#ifndef VANTREL_RPC_STREAM_CALL_H_
#define VANTREL_RPC_STREAM_CALL_H_

#include <cstddef>
#include <span>
#include <string_view>

#include "base/context.h"
#include "rpc/request.h"
#include "rpc/response_reader.h"
#include "rpc/transport.h"

namespace vantrel::rpc {

// firstStreamMessage opens a server-streaming call of method on transport,
// sends request (one encoded message, ending the client's side), reads the
// server's first response message and then cancels the stream
// (RST_STREAM CANCEL), as a client that wants no more does. The request
// carries the headers of unaryCall (grpc-timeout when ctx has a deadline),
// then metadata in its order (lower-case names).
//
// It returns the first message's bytes, or a Failure:
//   - Canceled or DeadlineExceeded with ctx's reason when ctx is done first;
//   - Unavailable "transport is closing" when the connection is lost;
//   - the server's grpc-status and decoded grpc-message when the stream
//     ends with a status other than OK before a message;
//   - the text "the stream ended without a message" for OK without one;
//   - ResourceExhausted for a message longer than maxMessageSize, and the
//     codes of unaryCall for a response that is not a valid gRPC answer
//     (HTTP status, content-type, compression, framing, RST_STREAM).
CallResult firstStreamMessage(Transport& transport, const CallOrigin& origin,
                              const base::Context& ctx, std::string_view method,
                              std::span<const MetadataEntry> metadata,
                              std::string_view request, size_t maxMessageSize);

}  // namespace vantrel::rpc

#endif  // VANTREL_RPC_STREAM_CALL_H_
