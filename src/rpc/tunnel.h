// The HTTP/1.1 CONNECT tunnel through a proxy that the proxy decision
// (rpc/proxy.h) chose.
#ifndef VANTREL_RPC_TUNNEL_H_
#define VANTREL_RPC_TUNNEL_H_

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/stream.h"

namespace vantrel::rpc {

// connectRequest is the CONNECT request for address: the request line, a
// Host header and a User-Agent header holding kLibraryToken alone.
std::string connectRequest(std::string_view address);

// kMaxProxyReplyHeader bounds the size of a proxy's reply header.
inline constexpr size_t kMaxProxyReplyHeader = 64 * 1024;

// parseConnectReply reads a proxy's reply from the bytes received so far.
// It returns nullopt while the header is incomplete, and the length of the
// header (status line, header lines and the blank line) once it is complete
// and the status is 200. It fails for a malformed reply, any other status,
// and a header that does not end within kMaxProxyReplyHeader bytes.
base::Result<std::optional<size_t>> parseConnectReply(
    std::string_view received);

// establishTunnel sends the CONNECT request for address over stream (a
// connection to the proxy) and reads the reply, waiting in poll() bounded by
// ctx and deadline. Bytes that follow the reply header are handed back to
// stream (FdStream::unread) for the layers above. Fails with ctx's reason,
// an i/o timeout, a stream failure or the reply's refusal.
base::Result<void> establishTunnel(base::FdStream& stream,
                                   std::string_view address,
                                   const base::Context& ctx,
                                   base::TimePoint deadline);

}  // namespace vantrel::rpc

#endif  // VANTREL_RPC_TUNNEL_H_
