// The request side of a gRPC call, shared by the unary and the streaming
// call: who the client says it is, the request headers and grpc-timeout,
// and the length-prefixed message (gRPC's PROTOCOL-HTTP2).
#ifndef VANTREL_RPC_REQUEST_H_
#define VANTREL_RPC_REQUEST_H_

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "rpc/metadata.h"
#include "rpc/status.h"
#include "rpc/transport.h"

namespace vantrel::rpc {

// kPrefixSize is the size of a message's prefix: the compressed flag and
// the 4-byte big-endian length.
inline constexpr size_t kPrefixSize = 5;

// CallOrigin is what the request headers say about the client side.
struct CallOrigin {
  std::string_view scheme;     // "http" or "https"
  std::string_view authority;  // :authority
  std::string_view userAgent;  // user-agent
};

// formatTimeout writes a grpc-timeout value for the time left: at most
// eight digits and a unit letter, in the finest of n, u, m, S, M, H in which
// the time left, rounded up to a whole unit, fits; "0n" when none is left.
std::string formatTimeout(base::Duration left);

// requestTimeout is the grpc-timeout value for ctx's deadline, or empty
// when ctx has none.
std::string requestTimeout(const base::Context& ctx);

// requestHeaders are the request headers of a call of method: :method
// POST, :scheme, :path, :authority, content-type application/grpc,
// user-agent, te trailers and grpc-timeout (when timeout is not empty), in
// that order; with gzip grpc-encoding gzip and grpc-accept-encoding gzip;
// then metadata in its order. The headers view their arguments.
std::vector<Header> requestHeaders(const CallOrigin& origin,
                                   std::string_view method,
                                   std::string_view timeout, bool gzip,
                                   std::span<const MetadataEntry> metadata);

// traceRequestHeaders traces the request headers of a call, each on a
// "UNIT: request header NAME: VALUE" line. Only the values of the fields
// requestHeaders fills in itself are shown: any other field may carry a
// credential (a bearer token, an API key), so it is traced by its name and
// the length of its value alone.
void traceRequestHeaders(const char* unit, std::span<const Header> headers);

// frameMessage puts message (at most UINT32_MAX bytes) behind its length
// prefix, with the compressed flag set when compressed.
std::string frameMessage(std::string_view message, bool compressed);

// Request is the request of one call of method, ready to send: its headers
// (requestHeaders, with grpc-timeout from ctx's deadline; they view the
// timeout text beside them and the origin, method and metadata they were
// made from) and message (compressed already when compressed) behind its
// prefix. It is made where it stays, and neither copied nor moved; the
// caller has checked ctx and the message's size (checkRequestSize) first.
struct Request {
  Request(const CallOrigin& origin, const base::Context& ctx,
          std::string_view method, std::string_view message, bool compressed,
          std::span<const MetadataEntry> metadata)
      : timeout(requestTimeout(ctx)),
        headers(requestHeaders(origin, method, timeout, compressed, metadata)),
        body(frameMessage(message, compressed)) {}
  Request(const Request&) = delete;
  Request& operator=(const Request&) = delete;

  std::string timeout;
  std::vector<Header> headers;
  std::string body;
};

// checkRequestSize refuses a request message past UINT32_MAX bytes, which
// no length prefix can hold: ResourceExhausted "request message too
// large".
inline std::expected<void, Failure> checkRequestSize(std::string_view message) {
  if (message.size() > UINT32_MAX)
    return std::unexpected(failureWithStatus(Code::ResourceExhausted,
                                             "request message too large"));
  return {};
}

// streamRequest is the Request of a server-streaming call of method,
// whose message is sent uncompressed, unless it may not be sent: it fails
// with ctx's reason (contextFailure) when ctx is done and as
// checkRequestSize does. The Request is made in place for the caller.
std::expected<Request, Failure> streamRequest(
    const CallOrigin& origin, const base::Context& ctx, std::string_view method,
    std::string_view message, std::span<const MetadataEntry> metadata);

}  // namespace vantrel::rpc

#endif  // VANTREL_RPC_REQUEST_H_
