// OpenSSL set-up and small helpers shared by the TLS layer.
#include "tls/openssl.h"

#include <openssl/err.h>

#include <mutex>

namespace vantrel::tls {

void initOpenSSL(bool withReasonTexts) {
  static std::once_flag once;
  std::call_once(once, [withReasonTexts] {
    uint64_t opts = OPENSSL_INIT_NO_LOAD_CONFIG | OPENSSL_INIT_NO_ADD_ALL_CIPHERS;
    if (!withReasonTexts) {
      opts |= OPENSSL_INIT_NO_LOAD_CRYPTO_STRINGS |
              OPENSSL_INIT_NO_LOAD_SSL_STRINGS;
    }
    OPENSSL_init_ssl(opts, nullptr);
  });
}

X509Ptr upRef(X509* cert) {
  X509_up_ref(cert);
  return X509Ptr(cert);
}

std::string drainErrors(std::string_view fallback) {
  std::string text;
  while (unsigned long code = ERR_get_error()) {
    const char* reason = ERR_reason_error_string(code);
    std::string part =
        reason ? reason : base::strprintf("error %lx", code);
    if (text.find(part) != std::string::npos) continue;
    if (!text.empty()) text += ": ";
    text += part;
  }
  return text.empty() ? std::string(fallback) : text;
}

base::Result<X509Ptr> parseCertificate(std::string_view der) {
  initOpenSSL();
  ERR_clear_error();
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  const unsigned char* end = p + der.size();
  X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  if (!cert) {
    return std::unexpected(base::Error(
        "x509: malformed certificate: " + drainErrors("invalid encoding")));
  }
  if (p != end) return std::unexpected(base::Error("x509: trailing data"));
  return cert;
}

}  // namespace vantrel::tls
