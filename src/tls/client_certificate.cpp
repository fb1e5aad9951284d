// The client-certificate choice.
#include "tls/client_certificate.h"

#include <openssl/err.h>
#include <openssl/obj_mac.h>

#include <cstdint>
#include <string_view>

namespace vantrel::tls {
namespace {

// acceptsKeyType12 says whether a TLS 1.0 to 1.2 CertificateRequest
// (RFC 5246 section 7.4.4) lists the certificate type of key.
bool acceptsKeyType12(SSL* ssl, EVP_PKEY* key) {
  const unsigned char* types = nullptr;
  size_t numTypes = SSL_get0_certificate_types(ssl, &types);
  int keyType = EVP_PKEY_get_id(key);
  int wanted = keyType == EVP_PKEY_RSA  ? TLS_CT_RSA_SIGN
               : keyType == EVP_PKEY_EC ? TLS_CT_ECDSA_SIGN
                                        : -1;
  for (size_t i = 0; i < numTypes; ++i) {
    if (types[i] == wanted) return true;
  }
  return false;
}

// ecdsaScheme13 is the one TLS 1.3 signature scheme (RFC 8446 section
// 4.2.3) of an ECDSA key's curve: ecdsa_secp256r1_sha256 and its siblings,
// or 0 for a curve without one.
uint16_t ecdsaScheme13(EVP_PKEY* key) {
  char group[64] = {};
  size_t len = 0;
  if (EVP_PKEY_get_group_name(key, group, sizeof group, &len) != 1) {
    ERR_clear_error();
    return 0;
  }
  std::string_view name(group, len);
  if (name == SN_X9_62_prime256v1) return 0x0403;
  if (name == SN_secp384r1) return 0x0503;
  if (name == SN_secp521r1) return 0x0603;
  return 0;
}

// acceptsKey13 says whether the signature_algorithms of a TLS 1.3
// CertificateRequest name a scheme that key can sign a CertificateVerify
// with: rsa_pss_rsae_sha256/384/512 for an RSA key, the scheme of its curve
// for an ECDSA key. (TLS 1.3 signs no handshake with PKCS #1 v1.5.)
bool acceptsKey13(SSL* ssl, EVP_PKEY* key) {
  int keyType = EVP_PKEY_get_id(key);
  uint16_t ecdsa = keyType == EVP_PKEY_EC ? ecdsaScheme13(key) : 0;
  int n = SSL_get_sigalgs(ssl, -1, nullptr, nullptr, nullptr, nullptr, nullptr);
  for (int i = 0; i < n; ++i) {
    unsigned char sig = 0, hash = 0;
    SSL_get_sigalgs(ssl, i, nullptr, nullptr, nullptr, &sig, &hash);
    auto scheme = static_cast<uint16_t>(hash << 8 | sig);
    if (keyType == EVP_PKEY_RSA && scheme >= 0x0804 && scheme <= 0x0806)
      return true;
    if (ecdsa != 0 && scheme == ecdsa) return true;
  }
  return false;
}

bool issuedByListedCA(const KeyPair& pair, const STACK_OF(X509_NAME) * cas) {
  for (const X509Ptr& cert : pair.chain()) {
    X509_NAME* issuer = X509_get_issuer_name(cert.get());
    for (int i = 0; i < sk_X509_NAME_num(cas); ++i) {
      if (X509_NAME_cmp(issuer, sk_X509_NAME_value(cas, i)) == 0) return true;
    }
  }
  return false;
}

}  // namespace

bool presentClientCertificate(
    SSL* ssl, const std::vector<std::shared_ptr<const KeyPair>>& certificates) {
  bool tls13 = SSL_version(ssl) >= TLS1_3_VERSION;
  // With TLS 1.3 this is the request's certificate_authorities extension.
  const STACK_OF(X509_NAME)* cas = SSL_get_client_CA_list(ssl);
  for (const auto& pair : certificates) {
    bool typeOk = tls13 ? acceptsKey13(ssl, pair->key())
                        : acceptsKeyType12(ssl, pair->key());
    if (!typeOk) continue;
    if (cas && sk_X509_NAME_num(cas) > 0 && !issuedByListedCA(*pair, cas)) {
      continue;
    }
    STACK_OF(X509)* extra = sk_X509_new_null();
    for (size_t i = 1; extra && i < pair->chain().size(); ++i) {
      sk_X509_push(extra, pair->chain()[i].get());
    }
    int ok =
        extra ? SSL_use_cert_and_key(ssl, pair->leaf(), pair->key(), extra, 1)
              : 0;
    sk_X509_free(extra);
    ERR_clear_error();
    if (ok == 1) return true;
  }
  return false;
}

}  // namespace vantrel::tls
