// Sets of trusted certificates.
#ifndef VANTREL_TLS_CERT_POOL_H_
#define VANTREL_TLS_CERT_POOL_H_

#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "tls/openssl.h"

namespace vantrel::tls {

// CertPool is a set of X.509 certificates without duplicates. It is filled
// first and then shared read-only; store() may be called from any thread.
class CertPool {
 public:
  CertPool() = default;
  CertPool(const CertPool&) = delete;
  CertPool& operator=(const CertPool&) = delete;

  // appendCertsFromPem adds the certificate of every block of pem whose type
  // is exactly "CERTIFICATE", that carries no header lines and whose
  // contents parse as X.509. Other blocks are passed over silently; a
  // certificate already held is not added again. It returns true when at
  // least one block yielded a certificate, even one already held.
  bool appendCertsFromPem(std::string_view pem);

  // addCert adds cert unless an equal certificate is held.
  void addCert(X509Ptr cert);

  // size is the number of certificates held.
  size_t size() const { return certs_.size(); }
  // certs are the certificates in the order they were added.
  const std::vector<X509Ptr>& certs() const { return certs_; }

  // store is an X509_STORE holding the certificates, made at its first use
  // and kept. The pool must not change afterwards.
  X509_STORE* store() const;

 private:
  // addDer adds one DER certificate; false when it does not parse.
  bool addDer(std::string der);

  std::vector<X509Ptr> certs_;
  std::set<std::string> der_;
  mutable std::once_flag storeOnce_;
  mutable X509StorePtr store_;
};

}  // namespace vantrel::tls

#endif  // VANTREL_TLS_CERT_POOL_H_
