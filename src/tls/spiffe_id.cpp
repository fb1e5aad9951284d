// SPIFFE IDs: the reader and the URI SAN of an X.509 SVID.
#include "tls/spiffe_id.h"

#include <openssl/err.h>
#include <openssl/x509v3.h>

#include <memory>

#include "base/ascii.h"
#include "base/quote.h"

namespace vantrel::tls {
namespace {

// Checks the text of a SPIFFE ID from left to right and splits it into trust domain and path,
// stopping at the first rule broken. Both other entry points end in that one parser: the trust
// domain reader puts the scheme before a bare name, and the certificate reader hands over its
// single URI entry. Nothing is normalised on the way, so an accepted ID keeps its exact bytes. No
// state is kept between calls apart from OpenSSL's own, which the certificate reader initialises
// first.
constexpr std::string_view kScheme = "spiffe://";

bool isTrustDomainChar(char c) {
  return (c >= 'a' && c <= 'z') || base::isDigitASCII(c) || c == '.' ||
         c == '-' || c == '_';
}

bool isPathChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
         base::isDigitASCII(c) || c == '.' || c == '-' || c == '_';
}

base::Result<SPIFFEID> refuse(const char* reason) {
  return std::unexpected(base::Error(reason));
}

struct GeneralNamesFree {
  void operator()(GENERAL_NAMES* p) const { GENERAL_NAMES_free(p); }
};

}  // namespace

base::Result<SPIFFEID> parseSPIFFEID(std::string_view text) {
  if (text.empty()) return refuse("cannot be empty");
  // Consume "spiffe://".
  if (!text.starts_with(kScheme)) return refuse("scheme is missing or invalid");
  std::string_view rest = text.substr(kScheme.size());
  // Consume the trust domain: everything up to the first "/".
  size_t slash = rest.find('/');
  std::string_view domain = rest.substr(0, slash);
  if (domain.empty()) return refuse("trust domain is missing");
  for (char c : domain) {
    if (!isTrustDomainChar(c))
      return refuse(
          "trust domain characters are limited to lowercase letters, "
          "numbers, dots, dashes, and underscores");
  }
  SPIFFEID id;
  id.trustDomain = std::string(domain);
  if (slash == std::string_view::npos) return id;
  // Consume ("/" segment)*, each segment non-empty and not a dot segment.
  std::string_view path = rest.substr(slash);
  std::string_view p = path;
  while (!p.empty()) {
    p.remove_prefix(1);  // the "/"
    size_t next = p.find('/');
    std::string_view segment = p.substr(0, next);
    if (segment.empty()) {
      if (next == std::string_view::npos)
        return refuse("path cannot have a trailing slash");
      return refuse("path cannot contain empty segments");
    }
    if (segment == "." || segment == "..")
      return refuse("path cannot contain dot segments");
    for (char c : segment) {
      if (!isPathChar(c))
        return refuse(
            "path segment characters are limited to letters, numbers, dots, "
            "dashes, and underscores");
    }
    p = next == std::string_view::npos ? std::string_view() : p.substr(next);
  }
  id.path = std::string(path);
  return id;
}

base::Result<std::string> parseTrustDomain(std::string_view text) {
  if (text.find(':') == std::string_view::npos) {
    // A bare name: read it as the trust domain of an ID without a path.
    if (text.empty()) return std::unexpected(base::Error("cannot be empty"));
    if (text.find('/') != std::string_view::npos)
      return std::unexpected(base::Error(
          "trust domain characters are limited to lowercase letters, "
          "numbers, dots, dashes, and underscores"));
    auto id = parseSPIFFEID(std::string(kScheme) + std::string(text));
    if (!id) return std::unexpected(id.error());
    return std::move(id->trustDomain);
  }
  auto id = parseSPIFFEID(text);
  if (!id) return std::unexpected(id.error());
  if (!id->path.empty())
    return std::unexpected(base::Error("trust domain ID has a path"));
  return std::move(id->trustDomain);
}

base::Result<SPIFFEID> certificateSPIFFEID(X509* cert) {
  initOpenSSL();
  int critical = 0;
  std::unique_ptr<GENERAL_NAMES, GeneralNamesFree> names(
      static_cast<GENERAL_NAMES*>(
          X509_get_ext_d2i(cert, NID_subject_alt_name, &critical, nullptr)));
  ERR_clear_error();
  // critical is -1 when the extension is absent and -2 when it occurs
  // more than once; otherwise a null result means it did not decode.
  if (!names && critical != -1)
    return std::unexpected(base::Error(
        "certificate has a malformed subject alternative name extension"));
  const ASN1_IA5STRING* uri = nullptr;
  int uris = 0;
  for (int i = 0; names && i < sk_GENERAL_NAME_num(names.get()); ++i) {
    const GENERAL_NAME* gn = sk_GENERAL_NAME_value(names.get(), i);
    if (gn->type != GEN_URI) continue;
    ++uris;
    uri = gn->d.uniformResourceIdentifier;
  }
  if (uris == 0)
    return std::unexpected(base::Error("certificate has no URI SAN"));
  if (uris > 1)
    return std::unexpected(base::errorf("certificate has %d URI SANs", uris));
  std::string_view text(
      reinterpret_cast<const char*>(ASN1_STRING_get0_data(uri)),
      static_cast<size_t>(ASN1_STRING_length(uri)));
  auto id = parseSPIFFEID(text);
  if (!id)
    return std::unexpected(
        base::Error("certificate URI SAN " + base::quote(text) +
                    " is not a SPIFFE ID: " + id.error().message()));
  return id;
}

std::optional<std::string> leafSVIDFault(X509* cert, const SPIFFEID& id) {
  initOpenSSL();
  // The flags come from the extensions as OpenSSL caches them; a malformed
  // extension is refused by the path validation (a server's, for our own
  // SVID).
  uint32_t flags = X509_get_extension_flags(cert);
  if ((flags & EXFLAG_BCONS) && (flags & EXFLAG_CA))
    return "is a CA certificate";
  if (flags & EXFLAG_KUSAGE) {
    uint32_t usage = X509_get_key_usage(cert);
    if (usage & KU_KEY_CERT_SIGN)
      return "may sign certificates (key usage keyCertSign)";
    if (usage & KU_CRL_SIGN) return "may sign CRLs (key usage cRLSign)";
  }
  if (id.path.empty())
    return "has the ID " + base::quote(id.text()) +
           ", which has no path (it names the trust domain, not a workload)";
  return std::nullopt;
}

}  // namespace vantrel::tls
