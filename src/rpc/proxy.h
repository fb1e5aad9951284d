// The proxy decision for one address (the conventional HTTPS_PROXY /
// HTTP_PROXY / NO_PROXY environment, read as for an https request to that
// address) and the HTTP/1.1 CONNECT tunnel through the chosen proxy.
#ifndef VANTREL_RPC_PROXY_H_
#define VANTREL_RPC_PROXY_H_

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/stream.h"

namespace vantrel::rpc {

// EnvLookup returns the value of an environment variable, or nullopt when it
// is not set. An empty value counts as not set.
using EnvLookup = std::function<std::optional<std::string>(const char* name)>;

// processEnvironment looks variables up in the process environment.
EnvLookup processEnvironment();

// ProxyRoute is where the stream connects when a proxy applies.
struct ProxyRoute {
  // hostPort is the proxy's host and port, the scheme's default port filled
  // in when the proxy value names none (80 for http).
  std::string hostPort;
  // hadUserInfo tells that the proxy value carried a user name or password.
  // They are never sent: the tunnel request carries no proxy credentials.
  bool hadUserInfo = false;
};

// proxyFor decides whether address (the host:port a connection attempt is
// about to connect) goes through a proxy. HTTPS_PROXY, else https_proxy,
// names the proxy; when neither is set (or neither parses), HTTP_PROXY, else
// http_proxy, is used, except when REQUEST_METHOD is set (a CGI environment):
// then the fallback is refused and proxyFor fails with "refusing to use
// HTTP_PROXY with a CGI request". A proxy value without a scheme is read as
// http://. NO_PROXY, else no_proxy, lists exclusions: "*" for everything,
// otherwise comma-separated IPs, CIDR blocks, and domain names (with
// subdomains; a leading "." or "*." means subdomains only), each with an
// optional ":port". "localhost" and loopback IPs are never proxied. Returns
// nullopt for a direct connection.
base::Result<std::optional<ProxyRoute>> proxyFor(std::string_view address,
                                                 const EnvLookup& env);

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

#endif  // VANTREL_RPC_PROXY_H_
