// Chain validation by OpenSSL, the name match by the program's own rules.
#include "tls/verify.h"

#include <arpa/inet.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <mutex>
#include <string>
#include <vector>

#include "base/ascii.h"
#include "base/error.h"
#include "base/quote.h"
#include "tls/name_match.h"

namespace vantrel::tls {
namespace {

// NameCheck is what the verify callback needs to check the leaf's name,
// and the moment the chain is checked at.
struct NameCheck {
  std::string_view name;
  std::optional<time_t> atTime;
  bool done = false;
  bool matched = false;
};

// isNotAfterSecond reports whether t is exactly cert's notAfter: OpenSSL
// counts that second as expired, while RFC 5280 section 4.1.2.5 makes the
// validity period inclusive of it.
bool isNotAfterSecond(X509* cert, time_t t) {
  const ASN1_TIME* notAfter = X509_get0_notAfter(cert);
  if (!notAfter) return false;
  ASN1_TIME* at = ASN1_TIME_set(nullptr, t);
  if (!at) return false;
  int days = 0, seconds = 0;
  bool same = ASN1_TIME_diff(&days, &seconds, notAfter, at) == 1 && days == 0 &&
              seconds == 0;
  ASN1_TIME_free(at);
  return same;
}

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
  if (!check) return ok;
  if (!ok) {
    // The notAfter second itself is still valid; every other failure
    // stands.
    if (X509_STORE_CTX_get_error(ctx) != X509_V_ERR_CERT_HAS_EXPIRED) return ok;
    X509* cert = X509_STORE_CTX_get_current_cert(ctx);
    time_t now = check->atTime ? *check->atTime : time(nullptr);
    if (!cert || !isNotAfterSecond(cert, now)) return ok;
    X509_STORE_CTX_set_error(ctx, X509_V_OK);
    return 1;
  }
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

// checkChain refuses the verified chain (leaf first) with the reason, for
// the rules OpenSSL leaves to the program; fault is the kind of that cause.
base::Result<void> checkChain(STACK_OF(X509) * chain, CertFault& fault) {
  fault = CertFault::Bad;
  int n = sk_X509_num(chain);
  std::vector<std::string> excludedDNS;
  bool dnsConstrained = false;
  for (int i = 0; i < n; ++i) {
    X509* cert = sk_X509_value(chain, i);
    if (ASN1_STRING_type(X509_get0_serialNumber(cert)) == V_ASN1_NEG_INTEGER) {
      return std::unexpected(base::Error("x509: negative serial number"));
    }
    if (!acceptableKey(cert)) {
      fault = CertFault::Unsupported;
      return std::unexpected(base::Error("x509: unsupported public key"));
    }
    if (!knownExtensionsDecode(cert))
      return std::unexpected(base::Error("x509: malformed extension"));
    if (i == 0) continue;
    // An issuer must say it is a CA (RFC 5280 section 4.2.1.9).
    uint32_t flags = X509_get_extension_flags(cert);
    if (!(flags & EXFLAG_BCONS) || !(flags & EXFLAG_CA)) {
      return std::unexpected(base::Error("x509: issuer is not a CA"));
    }
    int crit = 0;
    std::unique_ptr<NAME_CONSTRAINTS, NameConstraintsFree> nc(
        static_cast<NAME_CONSTRAINTS*>(
            X509_get_ext_d2i(cert, NID_name_constraints, &crit, nullptr)));
    if (!nc) continue;
    if (sk_GENERAL_SUBTREE_num(nc->permittedSubtrees) <= 0 &&
        sk_GENERAL_SUBTREE_num(nc->excludedSubtrees) <= 0) {
      return std::unexpected(base::Error("x509: empty name constraints"));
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
    if (hasEmptyLabel(name))
      return std::unexpected(base::Error("x509: malformed DNS name " + name));
    if (!name.starts_with("*.")) continue;
    std::string_view parent = std::string_view(name).substr(2);
    for (std::string_view excluded : excludedDNS) {
      if (excluded.starts_with('.')) excluded.remove_prefix(1);
      size_t dot = excluded.find('.');
      if (dot != std::string_view::npos && excluded.substr(dot + 1) == parent) {
        return std::unexpected(base::Error("x509: " + name +
                                           " may stand for the excluded name " +
                                           std::string(excluded)));
      }
    }
  }
  return {};
}

// timeText is an ASN.1 time as "2026-01-02T03:04:05Z".
std::string timeText(const ASN1_TIME* t) {
  tm parts{};
  if (!t || ASN1_TIME_to_tm(t, &parts) != 1) return "unreadable";
  char out[32];
  strftime(out, sizeof out, "%Y-%m-%dT%H:%M:%SZ", &parts);
  return out;
}

// nameText is a certificate name in RFC 2253 form; empty when OpenSSL
// cannot allocate its buffer.
std::string nameText(X509_NAME* name) {
  std::string out;
  BIO* bio = BIO_new(BIO_s_mem());
  if (!bio) return out;
  X509_NAME_print_ex(bio, name, 0, XN_FLAG_RFC2253 & ~ASN1_STRFLGS_ESC_MSB);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  if (n > 0) out.assign(data, static_cast<size_t>(n));
  BIO_free(bio);
  return out;
}

// subjectText is a certificate's subject in RFC 2253 form, quoted.
std::string subjectText(X509* cert) {
  return base::quote(nameText(X509_get_subject_name(cert)));
}

bool isIPAddress(std::string_view name) {
  if (name.size() >= 2 && name.front() == '[' && name.back() == ']')
    name = name.substr(1, name.size() - 2);
  std::string s(name);
  unsigned char buf[16];
  return inet_pton(AF_INET, s.c_str(), buf) == 1 ||
         inet_pton(AF_INET6, s.c_str(), buf) == 1;
}

// mismatchText says which names cert is valid for when name is not one of
// them, as the operator needs it to fix either side.
std::string mismatchText(X509* cert, std::string_view name) {
  bool ip = isIPAddress(name);
  int crit = 0;
  std::unique_ptr<GENERAL_NAMES, GeneralNamesFree> sans(
      static_cast<GENERAL_NAMES*>(
          X509_get_ext_d2i(cert, NID_subject_alt_name, &crit, nullptr)));
  ERR_clear_error();
  std::vector<std::string> valid;
  for (int i = 0; sans && i < sk_GENERAL_NAME_num(sans.get()); ++i) {
    const GENERAL_NAME* gn = sk_GENERAL_NAME_value(sans.get(), i);
    if (!ip && gn->type == GEN_DNS) {
      valid.emplace_back(asn1Text(gn->d.dNSName));
    } else if (ip && gn->type == GEN_IPADD) {
      std::string_view raw = asn1Text(gn->d.iPAddress);
      char text[INET6_ADDRSTRLEN] = {};
      int family = raw.size() == 4 ? AF_INET : raw.size() == 16 ? AF_INET6 : 0;
      if (family && inet_ntop(family, raw.data(), text, sizeof text))
        valid.emplace_back(text);
    }
  }
  if (crit == -1 && !ip) {
    // No SAN extension: the common name is what was matched.
    X509_NAME* subject = X509_get_subject_name(cert);
    int at = X509_NAME_get_index_by_NID(subject, NID_commonName, -1);
    for (int next = at; next >= 0;
         next = X509_NAME_get_index_by_NID(subject, NID_commonName, next))
      at = next;
    if (at >= 0)
      valid.emplace_back(
          asn1Text(X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, at))));
  }
  std::string wanted(name);
  if (valid.empty()) {
    return "x509: certificate is not valid for any " +
           std::string(ip ? "IP address" : "names") + ", but wanted to match " +
           wanted;
  }
  // A certificate may list thousands; the first few tell the story.
  constexpr size_t kShown = 10;
  std::string list;
  for (size_t i = 0; i < valid.size() && i < kShown; ++i) {
    if (i > 0) list += ", ";
    list += valid[i];
  }
  if (valid.size() > kShown)
    list += base::strprintf(" and %zu more", valid.size() - kShown);
  return "x509: certificate is valid for " + list + ", not " + wanted;
}

// failureOf words OpenSSL's verify error err about cert (the certificate it
// was found at, depth its place in the chain) and classes it.
std::string failureOf(int err, X509* cert, int depth, CertFault& fault) {
  std::string where =
      cert && depth > 0 ? " in the chain at " + subjectText(cert) : "";
  switch (err) {
    case X509_V_ERR_CERT_HAS_EXPIRED:
      fault = CertFault::Expired;
      return "x509: certificate has expired (notAfter " +
             timeText(cert ? X509_get0_notAfter(cert) : nullptr) + ")" + where;
    case X509_V_ERR_CERT_NOT_YET_VALID:
      fault = CertFault::Expired;
      return "x509: certificate is not yet valid (notBefore " +
             timeText(cert ? X509_get0_notBefore(cert) : nullptr) + ")" + where;
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_CERT_UNTRUSTED: {
      fault = CertFault::UnknownAuthority;
      std::string issuer;
      if (cert) issuer = nameText(X509_get_issuer_name(cert));
      return "x509: certificate signed by unknown authority (issuer " +
             base::quote(issuer) + ")";
    }
    case X509_V_ERR_INVALID_PURPOSE:
      fault = CertFault::Unsupported;
      break;
    default:
      fault = CertFault::Bad;
      break;
  }
  return std::string("x509: ") +
         (err != X509_V_OK ? X509_verify_cert_error_string(err)
                           : "certificate verification failed") +
         where;
}

}  // namespace

namespace {

// PathOutcome is one validation of one path: its failure, if any, and
// whether another path might avoid it.
struct PathOutcome {
  base::Result<void> result;
  // leafIssuer is the untrusted certificate the path took as the leaf's
  // issuer, when the failure may lie in that choice; null otherwise.
  X509* leafIssuer = nullptr;
};

// verifyPath validates the one path OpenSSL builds from leaf through
// intermediates to roots.
PathOutcome verifyPath(X509_STORE* roots, X509* leaf,
                       STACK_OF(X509) * intermediates, std::string_view name,
                       const VerifyOptions& options, CertFault& kind) {
  kind = CertFault::Bad;
  ERR_clear_error();
  X509StoreCtxPtr ctx(X509_STORE_CTX_new());
  if (!ctx || X509_STORE_CTX_init(ctx.get(), roots, leaf, intermediates) != 1) {
    return {
        std::unexpected(base::Error("x509: " + drainErrors("out of memory")))};
  }
  // What libssl sets up for a client: purpose and trust "ssl_server".
  X509_STORE_CTX_set_default(ctx.get(), "ssl_server");
  X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx.get());
  X509_VERIFY_PARAM_set_flags(param, X509_V_FLAG_PARTIAL_CHAIN);
  X509_VERIFY_PARAM_set_auth_level(param, options.authLevel);
  if (options.atTime) X509_VERIFY_PARAM_set_time(param, *options.atTime);
  NameCheck check{name, options.atTime};
  // The callback also runs without a name to match: it keeps the notAfter
  // second valid.
  if (!options.matchName) {
    check.done = true;
    check.matched = true;
  }
  X509_STORE_CTX_set_ex_data(ctx.get(), nameCheckIndex(), &check);
  X509_STORE_CTX_set_verify_cb(ctx.get(), checkName);

  int rc = X509_verify_cert(ctx.get());
  int err = X509_STORE_CTX_get_error(ctx.get());
  int depth = X509_STORE_CTX_get_error_depth(ctx.get());
  ERR_clear_error();
  // The callback sees depth 0 after the leaf passed; should a chain shape
  // ever skip that call, the name is still checked here.
  if (rc == 1 && !check.done) {
    check.done = true;
    check.matched = matchServerName(leaf, name);
  }
  if (err == X509_V_ERR_HOSTNAME_MISMATCH || (rc == 1 && !check.matched)) {
    // The leaf's own names: no other path changes them.
    kind = CertFault::WrongName;
    return {std::unexpected(base::Error(mismatchText(leaf, name)))};
  }
  // The untrusted issuer this path chose for the leaf.
  STACK_OF(X509)* chain = X509_STORE_CTX_get0_chain(ctx.get());
  X509* issuer = nullptr;
  if (chain && sk_X509_num(chain) > 1) {
    X509* candidate = sk_X509_value(chain, 1);
    for (int i = 0; intermediates && i < sk_X509_num(intermediates); ++i) {
      if (sk_X509_value(intermediates, i) == candidate) issuer = candidate;
    }
  }
  if (rc == 1) {
    auto checked = checkChain(chain, kind);
    ERR_clear_error();
    if (checked) return {{}};
    return {std::unexpected(checked.error()), issuer};
  }
  std::string failure =
      failureOf(err, X509_STORE_CTX_get_current_cert(ctx.get()), depth, kind);
  ERR_clear_error();
  // A fault of the leaf itself (its validity period, its purpose) is the
  // same on every path.
  bool leafFault = depth == 0 && (err == X509_V_ERR_CERT_HAS_EXPIRED ||
                                  err == X509_V_ERR_CERT_NOT_YET_VALID ||
                                  err == X509_V_ERR_INVALID_PURPOSE);
  return {std::unexpected(base::Error(failure)), leafFault ? nullptr : issuer};
}

// ShallowStack owns a stack whose certificates it does not own.
struct ShallowStackFree {
  void operator()(STACK_OF(X509) * p) const { sk_X509_free(p); }
};
using ShallowStack = std::unique_ptr<STACK_OF(X509), ShallowStackFree>;

// kMaxPaths bounds the paths tried for one certificate.
constexpr int kMaxPaths = 8;

}  // namespace

base::Result<void> verifyServerCertificate(X509_STORE* roots, X509* leaf,
                                           STACK_OF(X509) * intermediates,
                                           std::string_view name,
                                           const VerifyOptions& options,
                                           CertFault* fault) {
  CertFault ignored = CertFault::Bad;
  CertFault& kind = fault ? *fault : ignored;
  initOpenSSL();
  PathOutcome first =
      verifyPath(roots, leaf, intermediates, name, options, kind);
  if (first.result || !first.leafIssuer || !intermediates) return first.result;

  // OpenSSL builds one path. When it fails at the issuer it chose for the
  // leaf, another certificate for the same issuer (cross-signed, or
  // reissued under another root) may give a path that is valid under the
  // same rules (RFC 5280 section 6: the certificate is valid when some path
  // is). Each try leaves out the issuer the previous one took; the answer
  // of a failure is the first path's.
  CertFault firstKind = kind;
  ShallowStack rest(sk_X509_dup(intermediates));
  X509* drop = first.leafIssuer;
  for (int tries = 1; rest && drop && tries < kMaxPaths; ++tries) {
    for (int i = sk_X509_num(rest.get()) - 1; i >= 0; --i) {
      if (sk_X509_value(rest.get(), i) == drop) sk_X509_delete(rest.get(), i);
    }
    CertFault k = CertFault::Bad;
    PathOutcome next = verifyPath(roots, leaf, rest.get(), name, options, k);
    if (next.result) {
      kind = k;
      return next.result;
    }
    drop = next.leafIssuer;
  }
  kind = firstKind;
  return first.result;
}

}  // namespace vantrel::tls
