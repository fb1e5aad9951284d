// OpenSSL set-up and small helpers shared by the TLS layer.
#include "tls/openssl.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>

#include <mutex>

#include "base/trace.h"
#include "tls/provider.h"

namespace vantrel::tls {

namespace {

// addLegacyDigests fills OpenSSL's legacy table of digests with what
// OPENSSL_INIT_ADD_ALL_DIGESTS puts there (crypto/evp/c_alld.c in OpenSSL
// 3.0): the X.509 code looks a signature's digest up in it by NID.
void addLegacyDigests() {
#ifndef OPENSSL_NO_MD4
  EVP_add_digest(EVP_md4());
#endif
#ifndef OPENSSL_NO_MD5
  EVP_add_digest(EVP_md5());
  EVP_add_digest_alias(SN_md5, "ssl3-md5");
  EVP_add_digest(EVP_md5_sha1());
#endif
  EVP_add_digest(EVP_sha1());
  EVP_add_digest_alias(SN_sha1, "ssl3-sha1");
  EVP_add_digest_alias(SN_sha1WithRSAEncryption, SN_sha1WithRSA);
#if !defined(OPENSSL_NO_MDC2) && !defined(OPENSSL_NO_DES)
  EVP_add_digest(EVP_mdc2());
#endif
#ifndef OPENSSL_NO_RMD160
  EVP_add_digest(EVP_ripemd160());
  EVP_add_digest_alias(SN_ripemd160, "ripemd");
  EVP_add_digest_alias(SN_ripemd160, "rmd160");
#endif
  EVP_add_digest(EVP_sha224());
  EVP_add_digest(EVP_sha256());
  EVP_add_digest(EVP_sha384());
  EVP_add_digest(EVP_sha512());
  EVP_add_digest(EVP_sha512_224());
  EVP_add_digest(EVP_sha512_256());
#ifndef OPENSSL_NO_WHIRLPOOL
  EVP_add_digest(EVP_whirlpool());
#endif
#ifndef OPENSSL_NO_SM3
  EVP_add_digest(EVP_sm3());
#endif
#ifndef OPENSSL_NO_BLAKE2
  EVP_add_digest(EVP_blake2b512());
  EVP_add_digest(EVP_blake2s256());
#endif
  EVP_add_digest(EVP_sha3_224());
  EVP_add_digest(EVP_sha3_256());
  EVP_add_digest(EVP_sha3_384());
  EVP_add_digest(EVP_sha3_512());
  EVP_add_digest(EVP_shake128());
  EVP_add_digest(EVP_shake256());
}

}  // namespace

void initOpenSSL(bool withReasonTexts) {
  static std::once_flag once;
  std::call_once(once, [withReasonTexts] {
    uint64_t opts = OPENSSL_INIT_NO_LOAD_CONFIG |
                    OPENSSL_INIT_NO_ADD_ALL_CIPHERS |
                    OPENSSL_INIT_NO_ADD_ALL_DIGESTS;
    // A traced run shows OpenSSL's failures too, so it loads their texts.
    if (!withReasonTexts && !base::tracing()) {
      opts |= OPENSSL_INIT_NO_LOAD_CRYPTO_STRINGS |
              OPENSSL_INIT_NO_LOAD_SSL_STRINGS;
    }
    OPENSSL_init_ssl(opts, nullptr);
    // Every fetch goes to the program's own provider, which offers only
    // what a probe uses (tls/provider.h). Were it refused, OpenSSL would
    // load its default provider at the first fetch instead: the same
    // algorithms and more, at the old cost.
    loadProvider(nullptr);
    // OpenSSL 3.0 copies every name of the legacy tables into its name map
    // when the map is first used (about 600 thousand instructions, mostly
    // formatting OIDs), although the providers name the same digests. So
    // the map is made first, by a fetch that every handshake needs anyway,
    // and the legacy digest table is filled after it.
    EVP_MD_free(EVP_MD_fetch(nullptr, "SHA256", nullptr));
    addLegacyDigests();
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
    std::string part = reason ? reason : base::strprintf("error %lx", code);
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
    return std::unexpected(base::Error("x509: malformed certificate: " +
                                       drainErrors("invalid encoding")));
  }
  if (p != end) return std::unexpected(base::Error("x509: trailing data"));
  return cert;
}

bool isAcceptedCurve(std::string_view groupName) {
  return groupName == "secp224r1" || groupName == "prime256v1" ||
         groupName == "secp384r1" || groupName == "secp521r1";
}

}  // namespace vantrel::tls
