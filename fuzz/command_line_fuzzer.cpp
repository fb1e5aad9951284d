// The command line and the proxy environment as the probe reads them:
// parseOptions (flags, durations, the consistency checks, the -v echo),
// then for good options the target through buildResolver (each address
// read into an endpoint), and for TCP endpoints the proxy decision
// (proxyFor) over the fuzzed environment, the CONNECT request, and the
// host:port and port reading of what would be dialled.
//
// Input: NUL-separated fields; the arguments come first, up to an empty
// field, then the values of HTTPS_PROXY, https_proxy, HTTP_PROXY,
// http_proxy, NO_PROXY, no_proxy and REQUEST_METHOD in that order (a
// missing one is unset).
//
// Oracles: a refusal ends in status 1 or 2 with output ending in a newline
// and no output otherwise without -v; good options have an address and
// positive time limits; a CONNECT request for an address without controls
// or blanks is exactly three lines and the blank line; the host and port
// of an endpoint that split (the target's, or a proxy's) are those its
// text splits into.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "fuzz_target.h"
#include "options.h"
#include "rpc/dns.h"
#include "rpc/proxy.h"
#include "rpc/resolver.h"
#include "rpc/system_files.h"
#include "rpc/target.h"
#include "rpc/tunnel.h"

namespace {

using namespace vantrel;

[[noreturn]] void fail(const char* what, std::string_view detail) {
  std::fprintf(stderr, "%s: %.*s\n", what, static_cast<int>(detail.size()),
               detail.data());
  std::abort();
}

constexpr const char* kEnvNames[] = {
    "HTTPS_PROXY", "https_proxy", "HTTP_PROXY",    "http_proxy",
    "NO_PROXY",    "no_proxy",    "REQUEST_METHOD"};

bool hasControlOrSpace(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return u <= 0x20 || u == 0x7f;
  });
}

void dialAddress(const rpc::Endpoint& address, const rpc::EnvLookup& env) {
  if (address.kind != rpc::Endpoint::Kind::TCP) return;
  const rpc::Endpoint* dialled = &address;
  auto route = rpc::proxyFor(address, env);
  if (route && *route) {
    dialled = &(*route)->proxy;
    if (!hasControlOrSpace(address.text)) {
      std::string request = rpc::connectRequest(address.text);
      size_t lines = 0;
      for (size_t at = request.find("\r\n"); at != std::string::npos;
           at = request.find("\r\n", at + 2))
        ++lines;
      if (lines != 4 || !request.ends_with("\r\n\r\n") ||
          request.find('\n') != request.find("\r\n") + 1)
        fail("CONNECT request lines", request);
    }
  }
  // A split endpoint is what the dial resolves: its host and port are
  // those of its text, and a port name is looked up in /etc/services, a
  // file of this system.
  if (dialled->error.empty()) {
    auto split = rpc::splitHostPort(dialled->text);
    if (!split || split->first != dialled->host ||
        split->second != dialled->port)
      fail("an endpoint's host and port are not its text's", dialled->text);
    (void)rpc::lookupPort(dialled->port);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> args{"vantrel"};
  std::vector<std::optional<std::string>> envValues;
  bool inArgs = true;
  while (!in.empty() || inArgs) {
    size_t nul = in.find('\0');
    std::string field(in.substr(0, nul));
    in =
        nul == std::string_view::npos ? std::string_view() : in.substr(nul + 1);
    if (inArgs) {
      if (field.empty()) {
        inArgs = false;
      } else {
        args.push_back(std::move(field));
      }
      if (nul == std::string_view::npos) break;
      continue;
    }
    if (envValues.size() < std::size(kEnvNames)) envValues.push_back(field);
    if (nul == std::string_view::npos) break;
  }
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  OptionsOutcome outcome =
      parseOptions(static_cast<int>(args.size()), argv.data());
  if (outcome.version) return 0;  // prints the version and ends
  if (outcome.exitStatus) {
    if ((*outcome.exitStatus != 1 && *outcome.exitStatus != 2) ||
        !outcome.output.ends_with('\n'))
      fail("refusal", outcome.output);
    return 0;
  }
  if (flAddr.empty() || flConnTimeout <= base::Duration() ||
      flRPCTimeout <= base::Duration())
    fail("options accepted", flAddr);
  if (!flVerbose && !outcome.output.empty())
    fail("output without -v", outcome.output);

  rpc::EnvLookup env = [&envValues](const char* name) {
    for (size_t i = 0; i < envValues.size(); ++i) {
      if (std::string_view(kEnvNames[i]) == name && envValues[i] &&
          !envValues[i]->empty())
        return envValues[i];
    }
    return std::optional<std::string>();
  };
  auto target = rpc::buildResolver(flAddr, rpc::ResolverConfig{});
  if (!target) return 0;
  if (target->resolverName == "passthrough") {
    static std::shared_ptr<base::Context> root =
        base::Context::background().value();
    auto addresses = target->resolver->resolve(*root, base::kNoDeadline);
    if (addresses) {
      for (const auto& a : *addresses) dialAddress(a, env);
    }
  } else {
    // A dns target's endpoint is what it connects once resolved.
    dialAddress(rpc::readEndpoint(target->endpoint), env);
  }
  return 0;
}
