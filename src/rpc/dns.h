// Host name and port look-ups: /etc/hosts, then the name servers of
// /etc/resolv.conf through c-ares, driven from our own poll() loop so that a
// look-up never outlasts its context or deadline. glibc's NSS functions
// (getaddrinfo, gethostbyname, getservbyname, ...) are never called: a
// statically linked glibc program that calls them may load NSS modules at
// run time and crash.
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

// lookupHost returns the IP addresses of host as text (IPv4 dotted, IPv6
// without brackets). An IP literal (an IPv6 one possibly with a "%zone") is
// returned unchanged without any look-up. Otherwise the addresses of
// /etc/hosts come first and alone when it names host; else the name servers
// are asked for A and AAAA records, IPv4 answers first. "localhost", names
// under ".localhost" (RFC 6761) and the empty host (the local system) are
// never sent to a name server: they come from /etc/hosts, or else are
// 127.0.0.1 and ::1. It fails with ctx.err() when ctx is done, with an
// Error of Cause::Timeout ("i/o timeout") when deadline passes first, or
// with "lookup HOST: REASON" when the look-up itself fails.
base::Result<std::vector<std::string>> lookupHost(const std::string& host,
                                                  const base::Context& ctx,
                                                  base::TimePoint deadline);

// HostRecords is what lookupHostRecords found.
struct HostRecords {
  std::vector<std::string> addresses;  // as lookupHost returns them
  // With gRPC records asked for: the SRV targets of "_grpclb._tcp.HOST" and
  // the text after "grpc_config=" of HOST's first such TXT record, as far as
  // their answers had arrived when the addresses were complete.
  std::vector<SRVTarget> balancers;
  std::string serviceConfig;
};

// lookupHostRecords is lookupHost that, for a host name sent to the name
// servers and with grpcRecords set, also sends the SRV and TXT queries of a
// gRPC DNS resolver alongside the address queries. Those two never delay the
// result: when the address answers are complete, whatever else has arrived
// is kept and the rest is abandoned. Failures as lookupHost.
base::Result<HostRecords> lookupHostRecords(const std::string& host,
                                            bool grpcRecords,
                                            const base::Context& ctx,
                                            base::TimePoint deadline);

// lookupPort returns the TCP port of service: a decimal number (0 to 65535;
// an empty service is port 0), or a service name (or alias) looked up in
// /etc/services. It fails with "address SERVICE: invalid port" for a number
// out of range and "lookup tcp/SERVICE: unknown port" for an unknown name.
base::Result<uint16_t> lookupPort(std::string_view service);

// isLocalhostName is true for "localhost" and names under ".localhost", in
// any letter case, with or without a trailing dot.
bool isLocalhostName(std::string_view host);

// isOnionName is true for "onion" and names under ".onion" (RFC 7686), in
// any letter case, with or without a trailing dot: names that are never
// sent to a name server.
bool isOnionName(std::string_view host);

// hostsFileAddresses returns the addresses that a hosts(5) text gives name
// (matched without regard to ASCII case or a trailing dot), in file order,
// without duplicates.
std::vector<std::string> hostsFileAddresses(std::string_view hostsText,
                                            std::string_view name);

}  // namespace vantrel::rpc

#endif  // VANTREL_RPC_DNS_H_
