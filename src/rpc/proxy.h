// The proxy decision for one address: the conventional HTTPS_PROXY /
// HTTP_PROXY / NO_PROXY environment, read as for an https request to that
// address. The tunnel through the chosen proxy is rpc/tunnel.h.
#ifndef VANTREL_RPC_PROXY_H_
#define VANTREL_RPC_PROXY_H_

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "rpc/target.h"

namespace vantrel::rpc {

// EnvLookup returns the value of an environment variable, or nullopt when it
// is not set. An empty value counts as not set.
using EnvLookup = std::function<std::optional<std::string>(const char* name)>;

// processEnvironment looks variables up in the process environment.
EnvLookup processEnvironment();

// ProxyRoute is where the stream connects when a proxy applies.
struct ProxyRoute {
  // proxy is the proxy's host and port, the scheme's default port filled
  // in when the proxy value names none (80 for http).
  Endpoint proxy;
  // hadUserInfo tells that the proxy value carried a user name or password.
  // They are never sent: the tunnel request carries no proxy credentials.
  bool hadUserInfo = false;
};

// proxyFor decides whether address (the TCP endpoint a connection attempt
// is about to connect) goes through a proxy, reading it as the host of an
// https URL. HTTPS_PROXY, else https_proxy, names the proxy; when neither
// is set (or neither parses), HTTP_PROXY, else http_proxy, is used, except when
// REQUEST_METHOD is set (a CGI environment): then the fallback is refused and
// proxyFor fails with "refusing to use HTTP_PROXY with a CGI request". A proxy
// value without a scheme is read as http://. NO_PROXY, else no_proxy, lists
// exclusions: "*" for everything, otherwise comma-separated IPs, CIDR blocks,
// and domain names (with subdomains; a leading "." or "*." means subdomains
// only), each with an optional ":port". "localhost" and loopback IPs are never
// proxied. Returns nullopt for a direct connection.
base::Result<std::optional<ProxyRoute>> proxyFor(const Endpoint& address,
                                                 const EnvLookup& env);

}  // namespace vantrel::rpc

#endif  // VANTREL_RPC_PROXY_H_
