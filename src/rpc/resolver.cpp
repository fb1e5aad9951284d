// Passthrough and DNS resolvers, and the reading of dns target endpoints.
#include "rpc/resolver.h"

#include <string_view>
#include <utility>

#include "base/ip.h"
#include "rpc/target.h"

namespace vantrel::rpc {

namespace {

// kUnixAuthority is the authority of a connection to a Unix domain socket.
constexpr std::string_view kUnixAuthority = "localhost";

// PassthroughResolver yields one fixed address.
class PassthroughResolver : public Resolver {
 public:
  explicit PassthroughResolver(std::string address)
      : address_(std::move(address)) {}
  base::Result<std::vector<std::string>> resolve(const base::Context& ctx,
                                                 base::TimePoint) override {
    if (auto err = ctx.err()) return std::unexpected(*err);
    return std::vector<std::string>{address_};
  }

 private:
  std::string address_;
};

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

DNSResolver::DNSResolver(std::string host, std::string port)
    : host_(std::move(host)),
      port_(std::move(port)),
      literal_(base::parseIP(host_, base::ZonePolicy::Allowed).has_value()) {}

base::Result<std::vector<std::string>> DNSResolver::resolve(
    const base::Context& ctx, base::TimePoint deadline) {
  if (literal_) {
    if (auto err = ctx.err()) return std::unexpected(*err);
    return std::vector<std::string>{joinHostPort(host_, port_)};
  }
  auto records = lookupHostRecords(host_, true, ctx, deadline);
  if (!records) return std::unexpected(records.error());
  last_ = std::move(*records);
  std::vector<std::string> out;
  out.reserve(last_.addresses.size());
  for (const auto& ip : last_.addresses) out.push_back(joinHostPort(ip, port_));
  return out;
}

base::Result<ResolvedTarget> buildResolver(const std::string& target) {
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
    out.resolver = std::make_unique<DNSResolver>(std::move(hostPort->first),
                                                 std::move(hostPort->second));
    out.authority = parsed.endpoint;
    return out;
  }
  // Passthrough: the registered scheme, or the default for everything else,
  // where the whole text is the endpoint.
  std::string endpoint =
      parsed.scheme == "passthrough" ? parsed.endpoint : target;
  out.resolverName = "passthrough";
  out.endpoint = endpoint;
  // A Unix domain socket has no host name to offer. Its path is no valid
  // :authority either (Node's HTTP/2 server resets every stream whose
  // authority holds a "/"), so the connection names "localhost", as gRPC's
  // own clients do for these targets.
  out.authority = classifyAddress(endpoint).kind == NetAddress::Kind::Unix
                      ? std::string(kUnixAuthority)
                      : endpoint;
  out.resolver = std::make_unique<PassthroughResolver>(std::move(endpoint));
  return out;
}

}  // namespace vantrel::rpc
