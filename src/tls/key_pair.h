// The client certificate chain and its private key.
#ifndef VANTREL_TLS_KEY_PAIR_H_
#define VANTREL_TLS_KEY_PAIR_H_

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "tls/openssl.h"

namespace vantrel::tls {

// KeyPair is a certificate chain (end-entity first, in file order) with the
// private key of its first certificate.
class KeyPair {
 public:
  KeyPair(std::vector<X509Ptr> chain, EVPPKeyPtr key)
      : chain_(std::move(chain)), key_(std::move(key)) {}

  // leaf is the end-entity certificate.
  X509* leaf() const { return chain_.front().get(); }
  // chain is every certificate, the end-entity one first.
  const std::vector<X509Ptr>& chain() const { return chain_; }
  // key is the private key of leaf().
  EVP_PKEY* key() const { return key_.get(); }

 private:
  std::vector<X509Ptr> chain_;
  EVPPKeyPtr key_;
};

// loadKeyPair reads certFile and then keyFile whole and makes a key pair of
// them with keyPairFromPEM. A read failure is returned unchanged
// ("open PATH: reason"); the certificate file's comes first.
base::Result<std::shared_ptr<const KeyPair>> loadKeyPair(
    const std::string& certFile, const std::string& keyFile);

// keyPairFromPEM collects the "CERTIFICATE" blocks of certPEM (whatever
// their headers) and takes the first block of keyPEM whose type is
// "PRIVATE KEY" or ends in " PRIVATE KEY". The key is read as PKCS #1 RSA,
// PKCS #8 RSA or ECDSA, or SEC 1 EC on P-224, P-256, P-384 or P-521, never
// decrypted, and must belong to the first certificate. Failures, in the
// order they are checked:
//   "tls: failed to find any PEM data in certificate input"
//   "tls: failed to find certificate PEM data in certificate input, but did
//    find a private key; PEM inputs may have been switched"
//   "tls: failed to find \"CERTIFICATE\" PEM block in certificate input
//    after skipping PEM blocks of the following types: [A B]"
//   "tls: failed to find any PEM data in key input"
//   "tls: found a certificate rather than a key in the PEM for the private
//    key"
//   "tls: failed to find PEM block with type ending in \"PRIVATE KEY\" in
//    key input after skipping PEM blocks of the following types: [A B]"
//   the certificate parser's text ("x509: malformed certificate: ...")
//   "tls: failed to parse private key"
//   "tls: unknown public key algorithm"
//   "tls: private key type does not match public key type"
//   "tls: private key does not match public key"
// Further certificates of the chain that do not parse are left out, as they
// cannot be presented.
base::Result<std::shared_ptr<const KeyPair>> keyPairFromPEM(
    std::string_view certPEM, std::string_view keyPEM);

// checkKeyMatchesCertificate tells whether key is the private key of cert,
// which must have an RSA or ECDSA public key. Failures:
//   "tls: unknown public key algorithm"
//   "tls: private key type does not match public key type"
//   "tls: private key does not match public key"
base::Result<void> checkKeyMatchesCertificate(X509* cert, EVP_PKEY* key);

// parsePrivateKey decodes an unencrypted DER private key and keeps it only
// when it is RSA (not RSA-PSS) or EC on a named curve P-224, P-256, P-384 or
// P-521. Fails with "tls: failed to parse private key".
base::Result<EVPPKeyPtr> parsePrivateKey(std::string_view der);

}  // namespace vantrel::tls

#endif  // VANTREL_TLS_KEY_PAIR_H_
