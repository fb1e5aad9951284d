// Certificate sets.
#include "tls/cert_pool.h"

#include <openssl/err.h>

#include "tls/pem.h"

namespace vantrel::tls {

bool CertPool::appendCertsFromPem(std::string_view pem) {
  bool any = false;
  for (std::string_view rest = pem;;) {
    std::optional<PemBlock> block = nextPemBlock(rest);
    if (!block) break;
    if (block->type != "CERTIFICATE" || !block->headers.empty()) continue;
    if (addDer(std::move(block->bytes))) any = true;
  }
  return any;
}

bool CertPool::addDer(std::string der) {
  // A byte-identical certificate parsed before: nothing to do. This also
  // spares the parse of the many duplicates a system directory holds.
  if (der_.contains(der)) return true;
  base::Result<X509Ptr> cert = parseCertificate(der);
  if (!cert) return false;
  der_.insert(std::move(der));
  certs_.push_back(std::move(*cert));
  return true;
}

void CertPool::addCert(X509Ptr cert) {
  unsigned char* buf = nullptr;
  int len = i2d_X509(cert.get(), &buf);
  if (len <= 0) {
    ERR_clear_error();
    return;
  }
  std::string der(reinterpret_cast<char*>(buf), static_cast<size_t>(len));
  OPENSSL_free(buf);
  if (!der_.insert(std::move(der)).second) return;
  certs_.push_back(std::move(cert));
}

X509_STORE* CertPool::store() const {
  std::call_once(storeOnce_, [this] {
    initOpenSSL();
    store_.reset(X509_STORE_new());
    for (const X509Ptr& cert : certs_) X509_STORE_add_cert(store_.get(), cert.get());
    ERR_clear_error();
  });
  return store_.get();
}

}  // namespace vantrel::tls
