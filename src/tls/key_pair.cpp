// Loading the client key pair from PEM.
#include "tls/key_pair.h"

#include <openssl/core_names.h>
#include <openssl/err.h>

#include <array>
#include <cstring>

#include "base/file.h"
#include "tls/pem.h"

namespace vantrel::tls {
namespace {

// Turns PEM text or files into a certificate chain joined to the private key of its first
// certificate. loadKeyPair passes the text of both files to keyPairFromPEM, which gathers
// certificate blocks, picks one key block, and runs parsePrivateKey and checkKeyMatchesCertificate
// before it builds the KeyPair. Failures come back as error values, so a KeyPair built here has a
// non-empty chain and a key that fits its leaf.
base::Error fail(std::string text) { return base::Error(std::move(text)); }

// typeList writes block types as "[A B]".
std::string typeList(const std::vector<std::string>& types) {
  std::string out = "[";
  for (size_t i = 0; i < types.size(); ++i) {
    if (i > 0) out += ' ';
    out += types[i];
  }
  return out + "]";
}

bool isPrivateKeyType(std::string_view type) {
  // The leading space makes the suffix a whole word. "ENCRYPTED PRIVATE KEY" passes too, so an
  // encrypted key is reported as a parse failure, not as a missing block.
  return type == "PRIVATE KEY" || type.ends_with(" PRIVATE KEY");
}

// ecNamedCurve returns the group name of an EC key on a named curve, or an
// empty string when the key carries explicit parameters.
std::string ecNamedCurve(const EVP_PKEY* key) {
  // The encoding is tested first because OpenSSL can recognise explicit parameters as a known
  // curve and still give a group name.
  std::array<char, 64> encoding{};
  if (EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_EC_ENCODING,
                                     encoding.data(), encoding.size(),
                                     nullptr) == 1 &&
      std::strcmp(encoding.data(), OSSL_PKEY_EC_ENCODING_EXPLICIT) == 0) {
    return {};
  }
  std::array<char, 64> group{};
  if (EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME,
                                     group.data(), group.size(),
                                     nullptr) != 1) {
    return {};
  }
  return group.data();
}

}  // namespace

base::Result<EVPPKeyPtr> parsePrivateKey(std::string_view der) {
  initOpenSSL();
  ERR_clear_error();
  // d2i_AutoPrivateKey reads PKCS #1, PKCS #8 and SEC 1 alike and never asks
  // for a passphrase; the whitelist below decides what is acceptable.
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  const unsigned char* end = p + der.size();
  EVPPKeyPtr key(
      d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(der.size())));
  // A failed decode leaves entries in the thread's error queue; they are dropped because the
  // caller gets a fixed text instead.
  ERR_clear_error();
  auto refuse = [] {
    return std::unexpected(fail("tls: failed to parse private key"));
  };
  // On success the decoder moves p past what it consumed, so p != end means trailing data: a
  // 121-byte key in a 122-byte buffer stops one short and is refused.
  if (!key || p != end) return refuse();
  switch (EVP_PKEY_get_id(key.get())) {
    case EVP_PKEY_RSA:
      return key;
    case EVP_PKEY_EC: {
      if (isAcceptedCurve(ecNamedCurve(key.get()))) return key;
      return refuse();
    }
    // Keys that decode but have another id, such as Ed25519 or RSA-PSS, end here.
    default:
      return refuse();
  }
}

base::Result<void> checkKeyMatchesCertificate(X509* cert, EVP_PKEY* key) {
  // The key must be the certificate's: same kind, then the same public key.
  EVP_PKEY* pub = X509_get0_pubkey(cert);
  // A public key OpenSSL cannot decode gives a null pub; EVP_PKEY_NONE then leads to the unknown
  // algorithm error.
  int pubType = pub ? EVP_PKEY_get_id(pub) : EVP_PKEY_NONE;
  ERR_clear_error();
  if (pubType != EVP_PKEY_RSA && pubType != EVP_PKEY_EC) {
    return std::unexpected(fail("tls: unknown public key algorithm"));
  }
  if (EVP_PKEY_get_id(key) != pubType) {
    return std::unexpected(
        fail("tls: private key type does not match public key type"));
  }
  // EVP_PKEY_eq returns 1 for equal, 0 for different and negative values for failure, so the
  // result must be compared with 1, not used as a boolean.
  int same = EVP_PKEY_eq(pub, key);
  ERR_clear_error();
  if (same != 1) {
    return std::unexpected(fail("tls: private key does not match public key"));
  }
  return {};
}

base::Result<std::shared_ptr<const KeyPair>> keyPairFromPEM(
    std::string_view certPEM, std::string_view keyPEM) {
  // A damaged certificate's failure carries OpenSSL's reason to the user.
  initOpenSSL(/*withReasonTexts=*/true);
  // Certificate blocks, in order; other types noted.
  std::vector<std::string> certDER;
  std::vector<std::string> skipped;
  for (std::string_view rest = certPEM;;) {
    std::optional<PEMBlock> block = nextPEMBlock(rest);
    if (!block) break;
    if (block->type == "CERTIFICATE") {
      certDER.push_back(std::move(block->bytes));
    } else {
      skipped.push_back(std::move(block->type));
    }
  }
  if (certDER.empty()) {
    if (skipped.empty()) {
      return std::unexpected(
          fail("tls: failed to find any PEM data in certificate input"));
    }
    // Only a lone key block suggests switched inputs. "EC PARAMETERS" followed by "EC PRIVATE KEY"
    // makes two entries and gets the general message listing both.
    if (skipped.size() == 1 && skipped[0].ends_with("PRIVATE KEY")) {
      return std::unexpected(
          fail("tls: failed to find certificate PEM data in certificate "
               "input, but did find a private key; PEM inputs may have been "
               "switched"));
    }
    return std::unexpected(
        fail("tls: failed to find \"CERTIFICATE\" PEM block in certificate "
             "input after skipping PEM blocks of the following types: " +
             typeList(skipped)));
  }

  // The first private key block.
  std::optional<PEMBlock> keyBlock;
  // The list is reused; without clearing, types skipped in the certificate input would show up in
  // the key errors.
  skipped.clear();
  for (std::string_view rest = keyPEM;;) {
    std::optional<PEMBlock> block = nextPEMBlock(rest);
    if (!block) break;
    if (isPrivateKeyType(block->type)) {
      keyBlock = std::move(block);
      // Later key blocks are not tried, even if this one fails to parse or does not match.
      break;
    }
    skipped.push_back(std::move(block->type));
  }
  if (!keyBlock) {
    if (skipped.empty()) {
      return std::unexpected(
          fail("tls: failed to find any PEM data in key input"));
    }
    if (skipped.size() == 1 && skipped[0] == "CERTIFICATE") {
      return std::unexpected(
          fail("tls: found a certificate rather than a key in the PEM for "
               "the private key"));
    }
    return std::unexpected(
        fail("tls: failed to find PEM block with type ending in \"PRIVATE "
             "KEY\" in key input after skipping PEM blocks of the following "
             "types: " +
             typeList(skipped)));
  }

  base::Result<X509Ptr> leaf = parseCertificate(certDER[0]);
  if (!leaf) return std::unexpected(leaf.error());
  base::Result<EVPPKeyPtr> key = parsePrivateKey(keyBlock->bytes);
  if (!key) return std::unexpected(key.error());

  if (auto matched = checkKeyMatchesCertificate(leaf->get(), key->get());
      !matched) {
    return std::unexpected(matched.error());
  }

  // Ownership moves only now, since the check above borrowed raw pointers from leaf and key.
  std::vector<X509Ptr> chain;
  chain.push_back(std::move(*leaf));
  for (size_t i = 1; i < certDER.size(); ++i) {
    base::Result<X509Ptr> cert = parseCertificate(certDER[i]);
    // If the second of three blocks does not parse, the chain holds the first and third, so chain
    // positions may differ from block positions.
    if (cert) chain.push_back(std::move(*cert));
  }
  return std::make_shared<const KeyPair>(std::move(chain), std::move(*key));
}

base::Result<std::shared_ptr<const KeyPair>> loadKeyPair(
    const std::string& certFile, const std::string& keyFile) {
  base::Result<std::string> certPEM = base::readFile(certFile);
  if (!certPEM) return std::unexpected(certPEM.error());
  base::Result<std::string> keyPEM = base::readFile(keyFile);
  if (!keyPEM) return std::unexpected(keyPEM.error());
  return keyPairFromPEM(*certPEM, *keyPEM);
}

}  // namespace vantrel::tls
