// A server's X.509 SVID: its SPIFFE ID authorized, then its chain validated
// against the bundle of that ID's trust domain.
#include "tls/spiffe_verify.h"

#include "base/quote.h"
#include "tls/cert_pool.h"

namespace vantrel::tls {

base::Result<SPIFFEID> verifySPIFFEServer(const SPIFFETrust& trust, X509* leaf,
                                          STACK_OF(X509) * intermediates,
                                          const VerifyOptions& options) {
  base::Result<SPIFFEID> id = certificateSPIFFEID(leaf);
  if (!id)
    return std::unexpected(base::Error("x509svid: " + id.error().message()));
  // A CA certificate or the trust domain's own ID is no workload's SVID,
  // even when its chain validates against the bundle (the bundle's own CA
  // certificate, served as the leaf, would).
  if (auto fault = leafSVIDFault(leaf, *id))
    return std::unexpected(
        base::Error("x509svid: the server's SVID " + *fault));
  if (trust.serverID) {
    if (*id != *trust.serverID)
      return std::unexpected(base::Error(
          "x509svid: server ID " + base::quote(id->text()) +
          " is not the expected " + base::quote(trust.serverID->text())));
  } else if (id->trustDomain != trust.trustDomain) {
    return std::unexpected(base::Error(
        "x509svid: server ID " + base::quote(id->text()) +
        " is not in trust domain " + base::quote(trust.trustDomain)));
  }
  auto bundle = trust.bundles.find(id->trustDomain);
  if (bundle == trust.bundles.end() || !bundle->second)
    return std::unexpected(
        base::Error("x509svid: no trust bundle for trust domain " +
                    base::quote(id->trustDomain)));
  VerifyOptions chainOnly = options;
  chainOnly.matchName = false;
  base::Result<void> chain = verifyServerCertificate(
      bundle->second->store(), leaf, intermediates, "", chainOnly);
  if (!chain) return std::unexpected(chain.error());
  return id;
}

}  // namespace vantrel::tls
