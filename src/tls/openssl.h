// OpenSSL set-up and owning handles for its objects.
#ifndef VANTREL_TLS_OPENSSL_H_
#define VANTREL_TLS_OPENSSL_H_

#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vantrel::tls {

// initOpenSSL initialises OpenSSL once per process without reading any
// configuration file (OPENSSL_INIT_NO_LOAD_CONFIG), so no openssl.cnf or
// OPENSSL_CONF can change the client. Every entry point of this layer calls
// it before touching OpenSSL; plaintext runs never do.
//
// It also leaves out what a probe does not use. The legacy table of cipher
// names is not filled: libssl and the X.509 code fetch ciphers from the
// provider by name, and only PEM and PKCS #5 decryption, which this program
// never does, look there; an empty table also keeps OpenSSL's name map
// small, which every later algorithm fetch walks. The legacy digest table
// is filled as usual, but only after the name map exists, so that OpenSSL
// does not copy it into the map. The error reason
// texts (about a million instructions to load) are loaded only when
// withReasonTexts is true, for callers whose OpenSSL failures reach the
// user (the client key pair, read before anything else). OpenSSL loads or
// refuses the texts once per process, so the first call decides.
void initOpenSSL(bool withReasonTexts = false);

struct X509Free {
  void operator()(X509* p) const { X509_free(p); }
};
struct EVPPKeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct X509StoreFree {
  void operator()(X509_STORE* p) const { X509_STORE_free(p); }
};
struct X509StoreCtxFree {
  void operator()(X509_STORE_CTX* p) const { X509_STORE_CTX_free(p); }
};
struct X509StackFree {
  void operator()(STACK_OF(X509) * p) const { sk_X509_pop_free(p, X509_free); }
};
struct SSLCtxFree {
  void operator()(SSL_CTX* p) const { SSL_CTX_free(p); }
};
struct SSLFree {
  void operator()(SSL* p) const { SSL_free(p); }
};

// X509Ptr and the others own one OpenSSL object each.
using X509Ptr = std::unique_ptr<X509, X509Free>;
using EVPPKeyPtr = std::unique_ptr<EVP_PKEY, EVPPKeyFree>;
using X509StorePtr = std::unique_ptr<X509_STORE, X509StoreFree>;
using X509StoreCtxPtr = std::unique_ptr<X509_STORE_CTX, X509StoreCtxFree>;
using X509StackPtr = std::unique_ptr<STACK_OF(X509), X509StackFree>;
using SSLCtxPtr = std::unique_ptr<SSL_CTX, SSLCtxFree>;
using SSLPtr = std::unique_ptr<SSL, SSLFree>;

// upRef returns a new owning handle to cert.
X509Ptr upRef(X509* cert);

// drainErrors empties this thread's OpenSSL error queue and returns the
// reason texts of its entries joined by ": ", or fallback when it was empty.
std::string drainErrors(std::string_view fallback);

// isAcceptedCurve is true for the named elliptic curves a certificate's or
// the client's key may be on: P-224, P-256, P-384 and P-521, by OpenSSL's
// group names (secp224r1, prime256v1, secp384r1, secp521r1).
bool isAcceptedCurve(std::string_view groupName);

// parseCertificate parses one DER X.509 certificate, the whole of der. On
// failure it returns "x509: malformed certificate: REASON" with OpenSSL's
// reason, or "x509: trailing data" when bytes follow the certificate.
base::Result<X509Ptr> parseCertificate(std::string_view der);

}  // namespace vantrel::tls

#endif  // VANTREL_TLS_OPENSSL_H_
