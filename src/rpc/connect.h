// The stages of one connection, set up in one place for every connection
// the probe makes (the dial's attempts, the Workload API fetch): the
// socket (TCP, through a proxy when one applies, or Unix), the CONNECT
// tunnel, TLS, and the HTTP/2 client preface.
#ifndef VANTREL_RPC_CONNECT_H_
#define VANTREL_RPC_CONNECT_H_

#include <memory>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "rpc/dns.h"
#include "rpc/proxy.h"
#include "rpc/target.h"
#include "rpc/transport.h"
#include "tls/transport_credentials.h"

namespace vantrel::rpc {

// Stages says which stages a connection runs, and with what.
struct Stages {
  // address is where the connection goes.
  const Endpoint& address;
  // resolver says how a host name (the address's, or a proxy's) is looked
  // up.
  const ResolverConfig& resolver;
  // proxyEnv, when set, is the environment the proxy decision reads; a
  // connection without one never goes through a proxy.
  const EnvLookup* proxyEnv = nullptr;
  // credentials, when set, secure the stream with TLS, verifying (and
  // sending as SNI) their server name or else serverName's host.
  const tls::Credentials* credentials = nullptr;
  std::string_view serverName = {};
};

// connectTransport runs the stages of one connection, each waiting bounded
// by ctx and deadline, and returns the transport once its client preface
// and SETTINGS are written (READY); the server's own must arrive by
// deadline (Transport::create). It fails with the first stage's failure: a
// failure on the way to a proxy names the proxy ("proxy HOST:PORT: ...").
base::Result<std::unique_ptr<Transport>> connectTransport(
    const Stages& stages, const base::Context& ctx, base::TimePoint deadline);

}  // namespace vantrel::rpc

#endif  // VANTREL_RPC_CONNECT_H_
