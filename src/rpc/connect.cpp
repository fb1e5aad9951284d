// The connection stages.
#include "rpc/connect.h"

#include <optional>
#include <string>
#include <utility>

#include "base/stream.h"
#include "rpc/resolver.h"
#include "rpc/socket.h"
#include "rpc/tunnel.h"

namespace vantrel::rpc {
namespace {

// connectSocket connects the socket of stages: the Unix socket, or a TCP
// connection to the address or to the proxy it goes through, with the
// CONNECT tunnel established.
base::Result<std::unique_ptr<base::FdStream>> connectSocket(
    const Stages& stages, const base::Context& ctx, base::TimePoint deadline) {
  const Endpoint& address = stages.address;
  if (address.kind == Endpoint::Kind::Unix)
    return connectUnix(address.path, ctx, deadline);
  // The proxy is decided first; the host resolved is the one dialled: the
  // proxy's, or the address's own when none applies. The proxied address
  // is never looked up here: the proxy does that.
  auto chosen = stages.proxyEnv ? proxyFor(address, *stages.proxyEnv)
                                : base::Result<std::optional<ProxyRoute>>();
  if (!chosen) return std::unexpected(chosen.error());
  const std::optional<ProxyRoute>& route = *chosen;
  const Endpoint& dialed = route ? route->proxy : address;
  // A failure on the way to the proxy names the proxy.
  auto viaProxy = [&](const base::Error& e) {
    if (!route || e.cause() != base::Cause::None) return e;
    return base::Error("proxy " + dialed.text + ": " + e.message())
        .withFault(base::Fault::ProxyUnreachable);
  };
  auto addresses = resolveTCP(dialed, stages.resolver, ctx, deadline);
  if (!addresses) return std::unexpected(viaProxy(addresses.error()));
  auto s = connectTCP(*addresses, ctx, deadline);
  if (!s) return std::unexpected(viaProxy(s.error()));
  if (route) {
    if (auto t = establishTunnel(**s, address.text, ctx, deadline); !t)
      return std::unexpected(t.error());
  }
  return s;
}

}  // namespace

base::Result<std::unique_ptr<Transport>> connectTransport(
    const Stages& stages, const base::Context& ctx, base::TimePoint deadline) {
  // Each stage connects only once the one below it is done: socket (to the
  // proxy, when one applies), CONNECT tunnel, TLS, HTTP/2 preface.
  auto raw = connectSocket(stages, ctx, deadline);
  if (!raw) return std::unexpected(raw.error());
  std::unique_ptr<base::ByteStream> stream = std::move(*raw);
  if (stages.credentials) {
    auto secured = stages.credentials->handshake(
        std::move(stream), stages.serverName, ctx, deadline);
    if (!secured) return std::unexpected(secured.error());
    stream = std::move(*secured);
  }
  // The server's preface must arrive within the deadline; READY itself
  // only waits for our own preface to be written.
  auto transport = Transport::create(std::move(stream), deadline);
  if (!transport) return std::unexpected(transport.error());
  if (auto flushed = (*transport)->flush(ctx, deadline); !flushed) {
    (*transport)->close();
    return std::unexpected(flushed.error());
  }
  return transport;
}

}  // namespace vantrel::rpc
