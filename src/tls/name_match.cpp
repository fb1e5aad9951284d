// Server name rules of the TLS client. OpenSSL's X509_check_host differs
// from them (it wants three labels around a wildcard, does not ignore a
// trailing dot in the certificate and falls back to the common name when
// the SAN extension holds no DNS entry), so they are the program's own.
#include "tls/name_match.h"

#include <openssl/err.h>
#include <openssl/x509v3.h>

#include <optional>

#include "base/ascii.h"
#include "base/ip.h"

namespace vantrel::tls {
namespace {

std::string_view trimOneDot(std::string_view s) {
  if (s.ends_with('.')) s.remove_suffix(1);
  return s;
}

std::string_view stripBrackets(std::string_view s) {
  if (s.size() >= 2 && s.front() == '[' && s.back() == ']') {
    s = s.substr(1, s.size() - 2);
  }
  return s;
}

// asnString views the bytes of an ASN.1 string.
std::string_view asnString(const ASN1_STRING* s) {
  return {reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
          static_cast<size_t>(ASN1_STRING_length(s))};
}

// lastCommonName is the last CN attribute of the subject, the one that a
// name with several counts as its common name.
std::optional<std::string> lastCommonName(X509* cert) {
  X509_NAME* subject = X509_get_subject_name(cert);
  std::optional<std::string> cn;
  for (int i = -1;
       (i = X509_NAME_get_index_by_NID(subject, NID_commonName, i)) >= 0;) {
    ASN1_STRING* data =
        X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, i));
    unsigned char* utf8 = nullptr;
    int len = ASN1_STRING_to_UTF8(&utf8, data);
    if (len < 0) {
      cn = std::nullopt;
      continue;
    }
    cn = std::string(reinterpret_cast<char*>(utf8), static_cast<size_t>(len));
    OPENSSL_free(utf8);
  }
  return cn;
}

}  // namespace

std::string expectedNameFromAuthority(std::string_view authority) {
  size_t colon = authority.rfind(':');
  return std::string(
      colon == std::string_view::npos ? authority : authority.substr(0, colon));
}

std::string serverNameIndication(std::string_view name) {
  std::string_view host = stripBrackets(name);
  if (size_t zone = host.rfind('%');
      zone != std::string_view::npos && zone > 0) {
    host = host.substr(0, zone);
  }
  if (base::parseIP(host)) return {};
  while (name.ends_with('.')) name.remove_suffix(1);
  return std::string(name);
}

bool isValidHostname(std::string_view name, bool wildcard) {
  name = trimOneDot(name);
  if (name.empty() || name == "*") return false;
  bool first = true;
  while (true) {
    size_t dot = name.find('.');
    std::string_view label = name.substr(0, dot);
    if (label.empty()) return false;
    if (!(wildcard && first && label == "*")) {
      for (size_t j = 0; j < label.size(); ++j) {
        char c = label[j];
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                  base::isDigitASCII(c) || c == '_' || (c == '-' && j != 0);
        if (!ok) return false;
      }
    }
    if (dot == std::string_view::npos) return true;
    name = name.substr(dot + 1);
    first = false;
  }
}

bool matchesHostname(std::string_view pattern, std::string_view host) {
  std::string p = base::lowerASCII(trimOneDot(pattern));
  std::string h = base::lowerASCII(trimOneDot(host));
  if (p.empty() || h.empty()) return false;
  // Validity is judged on the names as given: p and h have lost their
  // trailing dot already, and judging them would allow a second one.
  if (!isValidHostname(pattern, true) || !isValidHostname(host, false)) {
    return p == h;
  }
  // Label by label; the leftmost pattern label "*" stands for any one label.
  std::string_view ps = p;
  std::string_view hs = h;
  bool first = true;
  while (true) {
    size_t pd = ps.find('.');
    size_t hd = hs.find('.');
    std::string_view pl = ps.substr(0, pd);
    std::string_view hl = hs.substr(0, hd);
    if (!(first && pl == "*") && pl != hl) return false;
    if (pd == std::string_view::npos || hd == std::string_view::npos) {
      return pd == hd;
    }
    ps = ps.substr(pd + 1);
    hs = hs.substr(hd + 1);
    first = false;
  }
}

bool matchServerName(X509* cert, std::string_view name) {
  if (name.empty()) return false;
  // IPv4 addresses compare IPv4-mapped, so that 1.2.3.4 matches an entry
  // of 16 bytes ::ffff:1.2.3.4 as well.
  std::optional<base::IP> ip = base::parseIP(stripBrackets(name));
  int crit = 0;
  auto* sans = static_cast<GENERAL_NAMES*>(
      X509_get_ext_d2i(cert, NID_subject_alt_name, &crit, nullptr));
  // crit is -1 only when the extension is absent (-2: it occurs twice; 0 or
  // 1 with a null result: it does not decode).
  bool hasSANExtension = crit != -1;
  ERR_clear_error();
  bool matched = false;
  for (int i = 0; sans && i < sk_GENERAL_NAME_num(sans) && !matched; ++i) {
    const GENERAL_NAME* gn = sk_GENERAL_NAME_value(sans, i);
    if (ip && gn->type == GEN_IPADD) {
      std::optional<base::IP> entry =
          base::ipFromBytes(asnString(gn->d.iPAddress));
      matched = entry && entry->bytes == ip->bytes;
    } else if (!ip && gn->type == GEN_DNS) {
      matched = matchesHostname(asnString(gn->d.dNSName), name);
    }
  }
  GENERAL_NAMES_free(sans);
  if (matched || ip || hasSANExtension) return matched;
  std::optional<std::string> cn = lastCommonName(cert);
  return cn && isValidHostname(*cn, true) && matchesHostname(*cn, name);
}

}  // namespace vantrel::tls
