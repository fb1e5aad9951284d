// Chain validation by OpenSSL, the name match by the program's own rules.
#include "tls/verify.h"

#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <mutex>
#include <string>
#include <vector>

#include "base/ascii.h"
#include "tls/name_match.h"

namespace vantrel::tls {
namespace {

// NameCheck is what the verify callback needs to check the leaf's name.
struct NameCheck {
  std::string_view name;
  bool done = false;
  bool matched = false;
};

int nameCheckIndex() {
  static int index = -1;
  static std::once_flag once;
  std::call_once(once, [] {
    index =
        X509_STORE_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  });
  return index;
}

// checkName runs at every step of OpenSSL's chain check. Once the leaf
// (depth 0) has passed the chain checks, its name is matched; a mismatch
// fails the verification as X509_V_ERR_HOSTNAME_MISMATCH.
int checkName(int ok, X509_STORE_CTX* ctx) {
  auto* check = static_cast<NameCheck*>(
      X509_STORE_CTX_get_ex_data(ctx, nameCheckIndex()));
  if (!ok || !check) return ok;
  if (X509_STORE_CTX_get_error_depth(ctx) != 0 || check->done) return ok;
  check->done = true;
  check->matched =
      matchServerName(X509_STORE_CTX_get_current_cert(ctx), check->name);
  if (!check->matched) {
    X509_STORE_CTX_set_error(ctx, X509_V_ERR_HOSTNAME_MISMATCH);
    return 0;
  }
  return 1;
}

// Checks OpenSSL's chain validation leaves out but a validator following
// RFC 5280 as Go's crypto/x509 reads it makes, run on the built chain.

// hasEmptyLabel reports a DNS name with an empty label (".example.com",
// "a..b"); a single trailing dot is allowed.
bool hasEmptyLabel(std::string_view name) {
  if (name.ends_with('.')) name.remove_suffix(1);
  if (name.empty()) return true;
  return name.front() == '.' || name.find("..") != std::string_view::npos ||
         name.back() == '.';
}

// knownExtensionsDecode reports whether every extension OpenSSL knows how
// to read decodes (OpenSSL ignores a malformed non-critical one).
bool knownExtensionsDecode(X509* cert) {
  for (int i = 0; i < X509_get_ext_count(cert); ++i) {
    X509_EXTENSION* ext = X509_get_ext(cert, i);
    const X509V3_EXT_METHOD* method = X509V3_EXT_get(ext);
    if (!method) continue;
    void* value = X509V3_EXT_d2i(ext);
    if (!value) return false;
    if (method->it) {
      ASN1_item_free(static_cast<ASN1_VALUE*>(value),
                     ASN1_ITEM_ptr(method->it));
    } else if (method->ext_free) {
      method->ext_free(value);
    }
  }
  return true;
}

// acceptableKey: RSA, ECDSA on P-224 to P-521, or Ed25519.
bool acceptableKey(X509* cert) {
  EVP_PKEY* key = X509_get0_pubkey(cert);
  if (!key) return false;
  switch (EVP_PKEY_get_id(key)) {
    case EVP_PKEY_RSA:
    case EVP_PKEY_ED25519:
      return true;
    case EVP_PKEY_EC: {
      char group[64] = {};
      if (EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, group,
                                         sizeof group, nullptr) != 1) {
        return false;
      }
      return isAcceptedCurve(group);
    }
    default:
      return false;
  }
}

struct NameConstraintsFree {
  void operator()(NAME_CONSTRAINTS* p) const { NAME_CONSTRAINTS_free(p); }
};
struct GeneralNamesFree {
  void operator()(GENERAL_NAMES* p) const { GENERAL_NAMES_free(p); }
};

std::string_view asn1Text(const ASN1_STRING* s) {
  return {reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
          static_cast<size_t>(ASN1_STRING_length(s))};
}

// checkChain returns the reason the verified chain (leaf first) is refused,
// or an empty string.
std::string checkChain(STACK_OF(X509) * chain) {
  int n = sk_X509_num(chain);
  std::vector<std::string> excludedDNS;
  bool dnsConstrained = false;
  for (int i = 0; i < n; ++i) {
    X509* cert = sk_X509_value(chain, i);
    if (ASN1_STRING_type(X509_get0_serialNumber(cert)) == V_ASN1_NEG_INTEGER) {
      return "x509: negative serial number";
    }
    if (!acceptableKey(cert)) return "x509: unsupported public key";
    if (!knownExtensionsDecode(cert)) return "x509: malformed extension";
    if (i == 0) continue;
    // An issuer must say it is a CA (RFC 5280 section 4.2.1.9).
    uint32_t flags = X509_get_extension_flags(cert);
    if (!(flags & EXFLAG_BCONS) || !(flags & EXFLAG_CA)) {
      return "x509: issuer is not a CA";
    }
    int crit = 0;
    std::unique_ptr<NAME_CONSTRAINTS, NameConstraintsFree> nc(
        static_cast<NAME_CONSTRAINTS*>(
            X509_get_ext_d2i(cert, NID_name_constraints, &crit, nullptr)));
    if (!nc) continue;
    if (sk_GENERAL_SUBTREE_num(nc->permittedSubtrees) <= 0 &&
        sk_GENERAL_SUBTREE_num(nc->excludedSubtrees) <= 0) {
      return "x509: empty name constraints";
    }
    for (auto* list : {nc->permittedSubtrees, nc->excludedSubtrees}) {
      for (int j = 0; j < sk_GENERAL_SUBTREE_num(list); ++j) {
        GENERAL_SUBTREE* t = sk_GENERAL_SUBTREE_value(list, j);
        if (t->base->type != GEN_DNS) continue;
        dnsConstrained = true;
        if (list == nc->excludedSubtrees) {
          excludedDNS.push_back(base::lowerASCII(asn1Text(t->base->d.dNSName)));
        }
      }
    }
  }
  if (!dnsConstrained || n == 0) return {};
  // Under DNS name constraints every DNS name of the leaf must be well
  // formed, and a wildcard must not be able to stand for an excluded name
  // (OpenSSL compares the wildcard text only).
  std::unique_ptr<GENERAL_NAMES, GeneralNamesFree> sans(
      static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(
          sk_X509_value(chain, 0), NID_subject_alt_name, nullptr, nullptr)));
  for (int i = 0; sans && i < sk_GENERAL_NAME_num(sans.get()); ++i) {
    const GENERAL_NAME* gn = sk_GENERAL_NAME_value(sans.get(), i);
    if (gn->type != GEN_DNS) continue;
    std::string name = base::lowerASCII(asn1Text(gn->d.dNSName));
    if (hasEmptyLabel(name)) return "x509: malformed DNS name " + name;
    if (!name.starts_with("*.")) continue;
    std::string_view parent = std::string_view(name).substr(2);
    for (std::string_view excluded : excludedDNS) {
      if (excluded.starts_with('.')) excluded.remove_prefix(1);
      size_t dot = excluded.find('.');
      if (dot != std::string_view::npos && excluded.substr(dot + 1) == parent) {
        return "x509: " + name + " may stand for the excluded name " +
               std::string(excluded);
      }
    }
  }
  return {};
}

}  // namespace

base::Result<void> verifyServerCertificate(X509_STORE* roots, X509* leaf,
                                           STACK_OF(X509) * intermediates,
                                           std::string_view name,
                                           const VerifyOptions& options) {
  initOpenSSL();
  ERR_clear_error();
  X509StoreCtxPtr ctx(X509_STORE_CTX_new());
  if (!ctx || X509_STORE_CTX_init(ctx.get(), roots, leaf, intermediates) != 1) {
    return std::unexpected(
        base::Error("x509: " + drainErrors("out of memory")));
  }
  // What libssl sets up for a client: purpose and trust "ssl_server".
  X509_STORE_CTX_set_default(ctx.get(), "ssl_server");
  X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx.get());
  X509_VERIFY_PARAM_set_flags(param, X509_V_FLAG_PARTIAL_CHAIN);
  X509_VERIFY_PARAM_set_auth_level(param, options.authLevel);
  if (options.atTime) X509_VERIFY_PARAM_set_time(param, *options.atTime);
  NameCheck check{name};
  if (options.matchName) {
    X509_STORE_CTX_set_ex_data(ctx.get(), nameCheckIndex(), &check);
    X509_STORE_CTX_set_verify_cb(ctx.get(), checkName);
  } else {
    check.done = true;
    check.matched = true;
  }

  int rc = X509_verify_cert(ctx.get());
  int err = X509_STORE_CTX_get_error(ctx.get());
  ERR_clear_error();
  // The callback sees depth 0 after the leaf passed; should a chain shape
  // ever skip that call, the name is still checked here.
  if (rc == 1 && !check.done) {
    check.done = true;
    check.matched = matchServerName(leaf, name);
  }
  if (rc == 1 && check.matched) {
    std::string refused = checkChain(X509_STORE_CTX_get0_chain(ctx.get()));
    ERR_clear_error();
    if (refused.empty()) return {};
    return std::unexpected(base::Error(refused));
  }
  if (err == X509_V_ERR_HOSTNAME_MISMATCH || (rc == 1 && !check.matched)) {
    return std::unexpected(
        base::Error("x509: certificate is not valid for " + std::string(name)));
  }
  return std::unexpected(
      base::Error(std::string("x509: ") +
                  (err != X509_V_OK ? X509_verify_cert_error_string(err)
                                    : "certificate verification failed")));
}

}  // namespace vantrel::tls
