// The SPIFFE texts a user or an agent writes: SPIFFE IDs, trust domain
// names and SPIFFE_ENDPOINT_SOCKET values. Oracles: an accepted ID writes
// back as its input, byte for byte, and reads back as itself; an accepted
// trust domain is the domain of an ID that parses; an accepted endpoint is
// a non-empty socket path without NUL bytes, or a host:port whose host is
// an IP literal.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/ip.h"
#include "fuzz_target.h"
#include "rpc/target.h"
#include "spiffe/endpoint.h"
#include "tls/spiffe_id.h"

namespace {

[[noreturn]] void fail(const char* what, std::string_view in) {
  std::fprintf(stderr, "%s\n  input: ", what);
  for (unsigned char c : in) std::fprintf(stderr, "%02x", c);
  std::fprintf(stderr, "\n");
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vantrel;
  std::string_view in(reinterpret_cast<const char*>(data), size);

  if (auto id = tls::parseSPIFFEID(in)) {
    if (id->text() != in) fail("an ID does not write back as its input", in);
    auto again = tls::parseSPIFFEID(id->text());
    if (!again || *again != *id) fail("an ID does not read back", in);
  }

  if (auto domain = tls::parseTrustDomain(in)) {
    auto id = tls::parseSPIFFEID("spiffe://" + *domain);
    if (!id || !id->path.empty()) fail("a trust domain is not one", in);
  }

  if (auto endpoint = spiffe::parseEndpoint(in)) {
    if (endpoint->kind == rpc::Endpoint::Kind::Unix) {
      if (endpoint->path.empty() ||
          endpoint->path.find('\0') != std::string::npos)
        fail("a socket path is empty or holds NUL", in);
    } else {
      auto split = rpc::splitHostPort(endpoint->text);
      if (!split || !base::parseIP(split->first) || !endpoint->ip ||
          !endpoint->error.empty() || split->first != endpoint->host ||
          split->second != endpoint->port)
        fail("a tcp endpoint's host is not an IP literal", in);
    }
  }
  return 0;
}
