// Verifying a server by its SPIFFE ID (X.509 SVID) instead of its host name.
#ifndef VANTREL_TLS_SPIFFE_VERIFY_H_
#define VANTREL_TLS_SPIFFE_VERIFY_H_

#include <map>
#include <memory>
#include <optional>
#include <string>

#include "base/error.h"
#include "tls/openssl.h"
#include "tls/spiffe_id.h"
#include "tls/verify.h"

namespace vantrel::tls {

class CertPool;

// SPIFFETrust is what a SPIFFE client trusts: the trust bundles by trust
// domain, its own trust domain, and optionally the one server ID it wants.
struct SPIFFETrust {
  // trustDomain is the client's own trust domain.
  std::string trustDomain;
  // serverID, when set, is the only server ID accepted; otherwise any ID in
  // trustDomain is.
  std::optional<SPIFFEID> serverID;
  // bundles are the trusted CA certificates of each trust domain: the
  // client's own and the federated ones.
  std::map<std::string, std::shared_ptr<const CertPool>> bundles;
};

// verifySPIFFEServer verifies leaf as the X.509 SVID of an authorized
// server. It must be a leaf SVID (leafSVIDFault); its SPIFFE ID
// (certificateSPIFFEID) must equal trust.serverID when that is set and
// otherwise belong to trust.trustDomain; its chain,
// with intermediates (may be null) as untrusted issuers, must then validate
// (verifyServerCertificate, without the name match) against the bundle of
// the ID's own trust domain only, so that no other trust domain's CA can
// vouch for it. It returns the server's ID, or fails with
//   "x509svid: REASON" (certificateSPIFFEID's reason)
//   "x509svid: the server's SVID FAULT" (leafSVIDFault's fault)
//   "x509svid: server ID "ID" is not the expected "WANTED""
//   "x509svid: server ID "ID" is not in trust domain "TD""
//   "x509svid: no trust bundle for trust domain "TD""
//   the chain validation's "x509: ..." texts.
base::Result<SPIFFEID> verifySPIFFEServer(const SPIFFETrust& trust, X509* leaf,
                                          STACK_OF(X509) * intermediates,
                                          const VerifyOptions& options);

}  // namespace vantrel::tls

#endif  // VANTREL_TLS_SPIFFE_VERIFY_H_
