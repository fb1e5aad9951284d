// Name resolution in one place: a host's look-up (IP literal, /etc/hosts,
// the local names, then DNS), a TCP host:port made ready to connect, and
// the passthrough and DNS resolvers of targets.
#include "rpc/resolver.h"

#include <string_view>
#include <utility>

#include "base/file.h"
#include "base/ip.h"
#include "base/quote.h"
#include "base/trace.h"
#include "rpc/system_files.h"
#include "rpc/target.h"

namespace vantrel::rpc {

namespace {

// kUnixAuthority is the authority of a connection to a Unix domain socket.
constexpr std::string_view kUnixAuthority = "localhost";

base::Error noSuchHost(const std::string& host) {
  return base::errorf("lookup %s: no such host", host.c_str());
}

// findHostRecords is lookupHostRecords without its trace; source names
// where the answer came from.
base::Result<HostRecords> findHostRecords(
    const std::string& host, bool grpcRecords, const ResolverConfig& config,
    const base::Context& ctx, base::TimePoint deadline, const char*& source) {
  source = "IP literal";
  if (auto err = ctx.err()) return std::unexpected(*err);
  HostRecords records;
  if (base::parseIP(host, base::ZonePolicy::Allowed)) {
    records.addresses.push_back(host);
    return records;
  }
  if (host.find('\0') != std::string::npos)
    return std::unexpected(noSuchHost(host));
  if (auto hosts = base::readFile(config.hostsPath)) {
    records.addresses = hostsFileAddresses(*hosts, host);
    source = "hosts file";
    if (!records.addresses.empty()) return records;
  }
  source = "a local name, never sent to a name server";
  // RFC 6761 section 6.3: names under localhost. resolve to loopback and
  // are never sent to a name server. An empty host is the local system.
  if (host.empty() || isLocalhostName(host)) {
    records.addresses = {"127.0.0.1", "::1"};
    return records;
  }
  // RFC 7686: .onion names are never resolved through DNS.
  if (isOnionName(host)) return std::unexpected(noSuchHost(host));
  source = "DNS";
  return queryNameServers(host, grpcRecords, config, ctx, deadline);
}

// PassthroughResolver yields one fixed address.
class PassthroughResolver : public Resolver {
 public:
  explicit PassthroughResolver(const std::string& address)
      : address_(readEndpoint(address)) {}
  base::Result<std::span<const Endpoint>> resolve(const base::Context& ctx,
                                                  base::TimePoint) override {
    if (auto err = ctx.err()) return std::unexpected(*err);
    return std::span<const Endpoint>(&address_, 1);
  }
  bool isUnix() const { return address_.kind == Endpoint::Kind::Unix; }

 private:
  Endpoint address_;
};

// dialFailure is "dial tcp TEXT: REASON" for endpoint, with fault.
base::Error dialFailure(const Endpoint& endpoint, const std::string& reason,
                        base::Fault fault) {
  return base::errorf("dial tcp %s: %s", endpoint.text.c_str(), reason.c_str())
      .withFault(fault);
}

// lookedUp is the endpoint of an address a look-up gave and port.
Endpoint lookedUp(std::string ip, const std::string& port) {
  auto parsed = base::parseIP(ip, base::ZonePolicy::Allowed);
  return ipEndpoint(std::move(ip), std::move(parsed), port);
}

base::Error rejected(const std::string& reason) {
  return base::Error("failed to build resolver: " + reason);
}

// parseDNSEndpoint reads a dns target's endpoint as host and port:
// IP literal | host ":" port | ":" port | host, the port defaulting to 443.
base::Result<std::pair<std::string, std::string>> parseDNSEndpoint(
    const std::string& endpoint) {
  if (endpoint.empty())
    return std::unexpected(rejected("dns resolver: missing address"));
  // An IPv4 or (unbracketed) IPv6 literal.
  if (base::parseIP(endpoint, base::ZonePolicy::Allowed))
    return std::pair<std::string, std::string>(endpoint, kDefaultHTTPSPort);
  if (auto split = splitHostPort(endpoint)) {
    if (split->second.empty()) {
      return std::unexpected(
          rejected("dns resolver: missing port after port-separator colon"));
    }
    // As for a TCP dial, an empty host (":50051") is the local system.
    if (split->first.empty()) split->first = "localhost";
    return *split;
  }
  // No port: try again with the default one.
  auto split = splitHostPort(endpoint + ":" + std::string(kDefaultHTTPSPort));
  if (split) return *split;
  return std::unexpected(rejected(
      base::strprintf("invalid target address %s, error info: %s",
                      endpoint.c_str(), split.error().message().c_str())));
}

}  // namespace

base::Result<HostRecords> lookupHostRecords(const std::string& host,
                                            bool grpcRecords,
                                            const ResolverConfig& config,
                                            const base::Context& ctx,
                                            base::TimePoint deadline) {
  const char* source = "";
  auto records =
      findHostRecords(host, grpcRecords, config, ctx, deadline, source);
  // An IP literal is not looked up at all: nothing to tell.
  if (base::tracing() &&
      (!records || std::string_view(source) != "IP literal")) {
    if (!records) {
      base::tracef("resolve %s failed: %s", base::quote(host).c_str(),
                   records.error().message().c_str());
    } else {
      std::string list;
      for (const auto& a : records->addresses)
        list += (list.empty() ? "" : ", ") + a;
      for (const auto& b : records->balancers)
        list += base::strprintf("; balancer %s:%u",
                                base::peerText(b.host).c_str(), b.port);
      if (!records->serviceConfig.empty())
        list += base::strprintf("; service config of %zu bytes (not applied)",
                                records->serviceConfig.size());
      base::tracef("resolve %s: %s (%s)", base::quote(host).c_str(),
                   list.c_str(), source);
    }
  }
  return records;
}

base::Result<std::vector<std::string>> lookupHost(const std::string& host,
                                                  const ResolverConfig& config,
                                                  const base::Context& ctx,
                                                  base::TimePoint deadline) {
  auto records = lookupHostRecords(host, false, config, ctx, deadline);
  if (!records) return std::unexpected(records.error());
  return std::move(records->addresses);
}

base::Result<TCPAddresses> resolveTCP(const Endpoint& endpoint,
                                      const ResolverConfig& config,
                                      const base::Context& ctx,
                                      base::TimePoint deadline) {
  if (!endpoint.error.empty())
    return std::unexpected(
        dialFailure(endpoint, endpoint.error, base::Fault::BadAddress));
  TCPAddresses out;
  auto port = lookupPort(endpoint.port);
  if (!port)
    return std::unexpected(
        dialFailure(endpoint, port.error().message(), base::Fault::BadAddress));
  out.port = *port;
  // An IP literal is its own address: nothing to look up. Its text names
  // it in failures as host and port joined, which it is unless it put
  // brackets around a host without a colon ("[1.2.3.4]:80").
  if (endpoint.ip) {
    if (auto err = ctx.err()) return std::unexpected(*err);
    if (endpoint.text.starts_with('[') &&
        endpoint.host.find(':') == std::string::npos) {
      out.found.push_back(
          ipEndpoint(endpoint.host, *endpoint.ip, endpoint.port));
    } else {
      out.literal = &endpoint;
    }
    return out;
  }
  auto found = lookupHost(endpoint.host, config, ctx, deadline);
  if (!found) {
    if (auto err = ctx.err()) return std::unexpected(*err);
    return std::unexpected(dialFailure(endpoint, found.error().message(),
                                       base::Fault::Unresolved));
  }
  if (found->empty())
    return std::unexpected(
        dialFailure(endpoint, "no addresses", base::Fault::None));
  out.found.reserve(found->size());
  for (auto& ip : *found)
    out.found.push_back(lookedUp(std::move(ip), endpoint.port));
  return out;
}

DNSResolver::DNSResolver(std::string host, std::string port,
                         ResolverConfig config)
    : host_(std::move(host)),
      port_(std::move(port)),
      config_(std::move(config)) {
  if (base::parseIP(host_, base::ZonePolicy::Allowed))
    literal_.emplace(tcpEndpoint(host_, port_));
}

base::Result<std::span<const Endpoint>> DNSResolver::resolve(
    const base::Context& ctx, base::TimePoint deadline) {
  if (literal_) {
    if (auto err = ctx.err()) return std::unexpected(*err);
    return std::span<const Endpoint>(&*literal_, 1);
  }
  auto records = lookupHostRecords(host_, true, config_, ctx, deadline);
  if (!records) return std::unexpected(records.error());
  // The SRV and TXT answers are traced, not used.
  found_.clear();
  found_.reserve(records->addresses.size());
  for (auto& ip : records->addresses)
    found_.push_back(tcpEndpoint(std::move(ip), port_));
  return std::span<const Endpoint>(found_);
}

base::Result<ResolvedTarget> buildResolver(const std::string& target,
                                           const ResolverConfig& config) {
  ParsedTarget parsed = parseTarget(target);
  ResolvedTarget out;
  if (parsed.scheme == "dns") {
    if (!parsed.authority.empty()) {
      return std::unexpected(
          rejected("Default DNS resolver does not support custom DNS server"));
    }
    auto hostPort = parseDNSEndpoint(parsed.endpoint);
    if (!hostPort) return std::unexpected(hostPort.error());
    out.resolverName = "dns";
    out.endpoint = joinHostPort(hostPort->first, hostPort->second);
    out.resolver = std::make_unique<DNSResolver>(
        std::move(hostPort->first), std::move(hostPort->second), config);
    out.authority = parsed.endpoint;
    return out;
  }
  // Passthrough: the registered scheme, or the default for everything else,
  // where the whole text is the endpoint.
  std::string endpoint =
      parsed.scheme == "passthrough" ? parsed.endpoint : target;
  out.resolverName = "passthrough";
  out.endpoint = endpoint;
  auto resolver = std::make_unique<PassthroughResolver>(endpoint);
  // A Unix domain socket has no host name to offer. Its path is no valid
  // :authority either (Node's HTTP/2 server resets every stream whose
  // authority holds a "/"), so the connection names "localhost", as gRPC's
  // own clients do for these targets.
  out.authority =
      resolver->isUnix() ? std::string(kUnixAuthority) : std::move(endpoint);
  out.resolver = std::move(resolver);
  return out;
}

}  // namespace vantrel::rpc
