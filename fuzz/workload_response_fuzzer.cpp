// A Workload API response as an agent may shape it, decoded as the probe
// decodes one: decodeX509SVIDResponse must never crash, leak or hang, and
// when it accepts a response, its SVID's key belongs to the leaf, the ID
// is the one the leaf names, and the SVID's own trust domain has a bundle.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "fuzz_target.h"
#include "spiffe/x509_context.h"
#include "tls/key_pair.h"
#include "tls/spiffe_id.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto context = vantrel::spiffe::decodeX509SVIDResponse(in);
  if (!context) return 0;
  X509* leaf = context->svid->leaf();
  auto id = vantrel::tls::certificateSPIFFEID(leaf);
  bool ok =
      id && *id == context->id &&
      vantrel::tls::checkKeyMatchesCertificate(leaf, context->svid->key()) &&
      context->bundles.contains(context->id.trustDomain) &&
      context->svid->chain().size() <= vantrel::spiffe::kMaxChainCertificates;
  if (!ok) {
    std::fprintf(stderr, "accepted a response that breaks its promises\n");
    std::abort();
  }
  return 0;
}
