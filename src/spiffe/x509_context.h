// The workload's X.509 identity as a Workload API response gives it: its
// SVID (certificate chain and private key) and the trust bundles.
#ifndef VANTREL_SPIFFE_X509_CONTEXT_H_
#define VANTREL_SPIFFE_X509_CONTEXT_H_

#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "tls/cert_pool.h"
#include "tls/key_pair.h"
#include "tls/spiffe_id.h"

namespace vantrel::spiffe {

// kMaxChainCertificates bounds the certificates of one SVID's chain.
inline constexpr size_t kMaxChainCertificates = 16;
// kMaxBundleCertificates bounds the certificates of all bundles together;
// each costs a full X.509 parse.
inline constexpr size_t kMaxBundleCertificates = 1000;

// X509Context is the first SVID of a response with the bundles to verify
// peers against.
struct X509Context {
  // id is the SPIFFE ID of the SVID's certificate.
  tls::SPIFFEID id;
  // svid is the certificate chain, leaf first, with the leaf's key.
  std::shared_ptr<const tls::KeyPair> svid;
  // bundles are the CA certificates of each trust domain, keyed by its
  // name: the SVID's own (from the SVID's bundle) and the federated ones.
  std::map<std::string, std::shared_ptr<const tls::CertPool>> bundles;
};

// decodeX509SVIDResponse decodes an X509SVIDResponse message and takes its
// first SVID: the chain x509_svid (concatenated DER, every certificate must
// parse), the key x509_svid_key (DER, RSA or ECDSA; it must belong to the
// leaf), the leaf's SPIFFE ID (its one URI SAN; the leaf must keep the
// rules of a leaf SVID), its trust domain's bundle (concatenated DER, at
// least one certificate) and every federated bundle (keyed by a trust
// domain name or ID; one for the SVID's own trust domain is passed over). The
// message's bytes come from another process and are trusted in nothing.
// Failures, each naming what was wrong:
//   "the response does not decode as an X509SVIDResponse"
//   "the response holds no X.509 SVID"
//   "the SVID's certificate chain is empty"
//   "the SVID's certificate chain holds more than 16 certificates"
//   "the SVID's certificate chain: REASON" (DER or X.509 parse failure)
//   "the SVID's private key: tls: failed to parse private key"
//   "the SVID's private key does not match its certificate: REASON"
//   "the SVID's certificate: REASON" (no, several or a malformed SPIFFE ID)
//   "the SVID's certificate FAULT" (not a leaf SVID: tls::leafSVIDFault)
//   "the SVID's trust bundle is empty", "the SVID's trust bundle: REASON"
//   "federated bundle "KEY": REASON"
//   "the trust bundles hold more than 1000 certificates"
base::Result<X509Context> decodeX509SVIDResponse(std::string_view message);

}  // namespace vantrel::spiffe

#endif  // VANTREL_SPIFFE_X509_CONTEXT_H_
