// DNS look-ups: the name servers of /etc/resolv.conf through c-ares, driven
// from our own poll() loop so that a look-up never outlasts its context or
// deadline; and the names that are never sent to a name server. glibc's NSS
// functions (getaddrinfo, gethostbyname, getservbyname, ...) are never called:
// a statically linked glibc program that calls them may load NSS modules at run
// time and crash.
#ifndef VANTREL_RPC_DNS_H_
#define VANTREL_RPC_DNS_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "rpc/dns_message.h"

namespace vantrel::rpc {

// ResolverConfig is where look-ups read the host table and which name
// servers they ask: hostsPath in place of /etc/hosts, and, when not empty,
// servers ("127.0.0.1:5353,[::1]:5353", the form of
// ares_set_servers_ports_csv) in place of those of /etc/resolv.conf. The
// default is the system's own.
struct ResolverConfig {
  std::string hostsPath = "/etc/hosts";
  std::string servers;
};

// HostRecords is what lookupHostRecords found.
struct HostRecords {
  std::vector<std::string> addresses;  // as lookupHost returns them
  // With gRPC records asked for: the SRV targets of "_grpclb._tcp.HOST" and
  // the text after "grpc_config=" of HOST's first such TXT record, as far as
  // their answers had arrived when the addresses were complete.
  std::vector<SRVTarget> balancers;
  std::string serviceConfig;
};

// queryNameServers asks the name servers of config (by default those of
// /etc/resolv.conf), walking the resolv.conf
// search list, for host's A and AAAA records, IPv4 answers first; with
// grpcRecords also for the SRV and TXT records of a gRPC DNS resolver,
// which never delay the result: when the address answers are complete,
// whatever else has arrived is kept and the rest is abandoned. It fails with
// ctx.err() when ctx is done, with an Error of Cause::Timeout ("i/o
// timeout") when deadline passes first, or with "lookup HOST: REASON".
base::Result<HostRecords> queryNameServers(const std::string& host,
                                           bool grpcRecords,
                                           const ResolverConfig& config,
                                           const base::Context& ctx,
                                           base::TimePoint deadline);

// isLocalhostName is true for "localhost" and names under ".localhost", in
// any letter case, with or without a trailing dot.
bool isLocalhostName(std::string_view host);

// isOnionName is true for "onion" and names under ".onion" (RFC 7686), in
// any letter case, with or without a trailing dot: names that are never
// sent to a name server.
bool isOnionName(std::string_view host);

}  // namespace vantrel::rpc

#endif  // VANTREL_RPC_DNS_H_
