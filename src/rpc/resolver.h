// Resolvers: how a target's text becomes the list of addresses to connect,
// and the authority of the connection.
#ifndef VANTREL_RPC_RESOLVER_H_
#define VANTREL_RPC_RESOLVER_H_

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "rpc/dns.h"
#include "rpc/socket.h"
#include "rpc/target.h"

namespace vantrel::rpc {

// lookupHost returns the IP addresses of host as text (IPv4 dotted, IPv6
// without brackets). An IP literal (an IPv6 one possibly with a "%zone") is
// returned unchanged without any look-up. Otherwise the addresses of
// /etc/hosts come first and alone when it names host; else the name servers
// are asked for A and AAAA records, IPv4 answers first. "localhost", names
// under ".localhost" (RFC 6761) and the empty host (the local system) are
// never sent to a name server: they come from /etc/hosts, or else are
// 127.0.0.1 and ::1. It fails with ctx.err() when ctx is done, with an
// Error of Cause::Timeout ("i/o timeout") when deadline passes first, or
// with "lookup HOST: REASON" when the look-up itself fails. config says
// which host table and name servers are read.
base::Result<std::vector<std::string>> lookupHost(const std::string& host,
                                                  const ResolverConfig& config,
                                                  const base::Context& ctx,
                                                  base::TimePoint deadline);

// lookupHostRecords is lookupHost that, for a host name sent to the name
// servers and with grpcRecords set, also sends the SRV and TXT queries of a
// gRPC DNS resolver alongside the address queries (queryNameServers).
// Failures as lookupHost.
base::Result<HostRecords> lookupHostRecords(const std::string& host,
                                            bool grpcRecords,
                                            const ResolverConfig& config,
                                            const base::Context& ctx,
                                            base::TimePoint deadline);

// resolveTCP makes a TCP endpoint ready for connectTCP: it looks the port
// up (digits or a service name, lookupPort) and the host (lookupHost; an
// IP literal stands for itself, and the addresses then refer to endpoint),
// afresh at each call. It fails with ctx.err() when ctx is done, else with
// "dial tcp TEXT: REASON", REASON the endpoint's split failure, the port's
// or the look-up's failure, or "no addresses".
base::Result<TCPAddresses> resolveTCP(const Endpoint& endpoint,
                                      const ResolverConfig& config,
                                      const base::Context& ctx,
                                      base::TimePoint deadline);
// The addresses of an IP literal refer to the endpoint itself, so a
// temporary one would leave them dangling.
base::Result<TCPAddresses> resolveTCP(Endpoint&& endpoint,
                                      const ResolverConfig& config,
                                      const base::Context& ctx,
                                      base::TimePoint deadline) = delete;

// Resolver yields the address list for a target; resolve() is called again
// whenever every address has failed.
class Resolver {
 public:
  virtual ~Resolver() = default;
  // resolve returns the current address list, which the resolver keeps
  // until its next resolve() or its end, waiting at most until ctx is done
  // or deadline passes (then it fails with that error: ctx.err(), or an i/o
  // timeout of Cause::Timeout). A failed look-up is an error too; the caller
  // counts it as a failed attempt.
  virtual base::Result<std::span<const Endpoint>> resolve(
      const base::Context& ctx, base::TimePoint deadline) = 0;
};

// ResolvedTarget is the resolver chosen for a target and the connection's
// authority: the endpoint, which is the whole text for a target without a
// scheme or with an unregistered one, ADDRESS for passthrough:///ADDRESS,
// and HOST[:PORT] as written for dns:///HOST[:PORT]; but "localhost" when
// the endpoint is a Unix domain socket (readEndpoint).
struct ResolvedTarget {
  std::unique_ptr<Resolver> resolver;
  std::string authority;
  // resolverName is "passthrough" or "dns"; endpoint is what it resolves
  // (for dns, the host and the port it connects, joined).
  std::string resolverName;
  std::string endpoint;
};

// buildResolver interprets target. "passthrough" (also the default for a
// target without a scheme or with an unregistered one, whose whole text is
// then the endpoint) yields the endpoint, read once (readEndpoint), as its
// single address.
// "dns" yields the DNS resolver: an IP endpoint is used without look-up, a
// host name is looked up (A and AAAA, with SRV "_grpclb._tcp.HOST" and TXT
// "HOST" alongside) at each resolve(); the default port is 443 and an empty
// host before the colon means "localhost". It fails only for a dns target of
// a rejected form, with "failed to build resolver: " followed by "Default
// DNS resolver does not support custom DNS server" (an authority is given),
// "dns resolver: missing address" (empty endpoint), "dns resolver: missing
// port after port-separator colon" (a colon and nothing after it), or
// "invalid target address ENDPOINT, error info: REASON" (no host[:port]).
// The DNS resolver looks names up as config says.
base::Result<ResolvedTarget> buildResolver(const std::string& target,
                                           const ResolverConfig& config);

// DNSResolver is the resolver of dns targets.
class DNSResolver : public Resolver {
 public:
  // DNSResolver resolves host (an IP literal or a host name, without
  // brackets) and pairs each address with port; look-ups follow config.
  DNSResolver(std::string host, std::string port, ResolverConfig config);

  // resolve returns the endpoint of an IP literal at once; for a host name
  // it looks the name up again (lookupHostRecords) and returns the endpoint
  // of each address and the port (its text "ip:port", IPv6 ones in square
  // brackets).
  base::Result<std::span<const Endpoint>> resolve(
      const base::Context& ctx, base::TimePoint deadline) override;

 private:
  std::string host_;
  std::string port_;
  ResolverConfig config_;
  std::optional<Endpoint> literal_;  // host_ and port_ when host_ is an IP
  std::vector<Endpoint> found_;      // the last look-up's endpoints
};

}  // namespace vantrel::rpc

#endif  // VANTREL_RPC_RESOLVER_H_
