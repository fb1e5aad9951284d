// FetchX509SVID over the program's own HTTP/2 transport: a Unix domain
// socket or TCP, always plaintext (the Workload API is local and
// authenticates the workload by the connection itself).
#include "spiffe/workload_api.h"

#include <memory>

#include "base/quote.h"
#include "rpc/resolver.h"
#include "rpc/socket.h"
#include "rpc/stream_call.h"
#include "rpc/transport.h"
#include "workload.pb.h"

namespace vantrel::spiffe {
namespace {

// The API's required metadata: requests without it are refused, which
// keeps a browser or other confused deputy from reaching the API through
// a forwarded socket (SPIFFE Workload Endpoint standard, section 6).
constexpr rpc::Header kSecurityHeader = {"workload.spiffe.io", "true"};

// The :authority of the calls: the socket names no host.
constexpr std::string_view kAuthority = "localhost";

base::Result<std::unique_ptr<base::FdStream>> connect(
    const rpc::NetAddress& address, const base::Context& ctx) {
  if (address.kind == rpc::NetAddress::Kind::Unix)
    return rpc::connectUnix(address.path, ctx, ctx.deadline());
  auto addresses = rpc::resolveTCP(address.hostPort, ctx, ctx.deadline());
  if (!addresses) return std::unexpected(addresses.error());
  return rpc::connectTCP(*addresses, ctx, ctx.deadline());
}

// fetchResponse makes the call and returns the first response message.
base::Result<std::string> fetchResponse(const rpc::NetAddress& address,
                                        std::string_view userAgent,
                                        const base::Context& ctx) {
  if (auto err = ctx.err()) return std::unexpected(*err);
  auto stream = connect(address, ctx);
  if (!stream) return std::unexpected(stream.error());
  auto transport = rpc::Transport::create(std::move(*stream), ctx.deadline());
  if (!transport) return std::unexpected(transport.error());
  if (auto flushed = (*transport)->flush(ctx, ctx.deadline()); !flushed) {
    (*transport)->close();
    return std::unexpected(flushed.error());
  }
  std::string request;
  X509SVIDRequest().SerializeToString(&request);
  rpc::CallOrigin origin{"http", kAuthority, userAgent};
  rpc::CallResult answer =
      rpc::firstStreamMessage(**transport, origin, ctx, kFetchX509SVIDMethod,
                              std::span<const rpc::Header>(&kSecurityHeader, 1),
                              request, kMaxResponseSize);
  (*transport)->close();
  if (!answer)
    return std::unexpected(
        base::Error("the Workload API call failed: " +
                    base::escapeControls(answer.error().message())));
  return std::move(*answer);
}

}  // namespace

base::Result<X509Context> fetchX509Context(const rpc::NetAddress& address,
                                           std::string_view userAgent,
                                           const base::Context& ctx) {
  base::Result<std::string> answer = fetchResponse(address, userAgent, ctx);
  if (!answer) {
    // A wait that ran into ctx's deadline may report an i/o timeout of its
    // own; the caller is told the context's reason.
    if (auto err = ctx.err()) return std::unexpected(*err);
    return std::unexpected(answer.error());
  }
  return decodeX509SVIDResponse(*answer);
}

}  // namespace vantrel::spiffe
