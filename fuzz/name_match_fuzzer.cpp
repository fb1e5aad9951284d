// The server name rules: matchesHostname and isValidHostname on their own,
// and matchServerName on a certificate made from the input, checked against
// a small reference written here from the rules themselves.
//
// The input is lines. The first is the name the client expects. Each
// further line is an entry of the certificate:
//   "CN:" text   a subject common name (the last one counts)
//   "IP:" text   an IP address entry: the address written as text, or, when
//                it does not read as one, the raw bytes after the prefix
//   "NOSAN"      no subject alternative name extension at all
//   anything     a DNS entry
//
// Reference rules (RFC 6125 as the program applies them): a host name is
// labels of letters, digits, "_" and "-" (not first), one trailing dot
// allowed; a pattern may also have a leftmost label of exactly "*". For a
// valid pattern and a valid host, they match when, case folded and without
// the trailing dot, they have as many labels and each label is equal, the
// pattern's leftmost "*" standing for any one label; when either is not
// valid, they match only when equal but for case and the trailing dot. An
// IP literal (square
// brackets removed) matches only IP entries of equal address, IPv4 equal to
// its IPv4-mapped IPv6 form; other names match only DNS entries; with no
// SAN extension at all, a name matches the last common name when that is a
// valid pattern and the two match.
#include <arpa/inet.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_target.h"
#include "tls/name_match.h"
#include "tls/openssl.h"

namespace {

using namespace vantrel;

[[noreturn]] void fail(const char* what, std::string_view a,
                       std::string_view b) {
  std::fprintf(stderr, "%s: \"%.*s\" and \"%.*s\"\n", what,
               static_cast<int>(a.size()), a.data(), static_cast<int>(b.size()),
               b.data());
  std::abort();
}

// The reference.

std::vector<std::string> labelsOf(std::string_view name) {
  std::string folded;
  for (char c : name) {
    folded += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  if (!folded.empty() && folded.back() == '.') folded.pop_back();
  std::vector<std::string> labels(1);
  for (char c : folded) {
    if (c == '.') {
      labels.emplace_back();
    } else {
      labels.back() += c;
    }
  }
  return labels;
}

bool refValid(std::string_view name, bool wildcard) {
  std::vector<std::string> labels = labelsOf(name);
  if (labels.size() == 1 && labels[0] == "*") return false;
  for (size_t i = 0; i < labels.size(); ++i) {
    const std::string& l = labels[i];
    if (l.empty()) return false;
    if (wildcard && i == 0 && l == "*") continue;
    for (size_t j = 0; j < l.size(); ++j) {
      char c = l[j];
      bool letter = c >= 'a' && c <= 'z';  // folded already
      bool digit = c >= '0' && c <= '9';
      if (!letter && !digit && c != '_' && !(c == '-' && j > 0)) return false;
    }
  }
  return true;
}

bool refMatch(std::string_view pattern, std::string_view host) {
  std::vector<std::string> p = labelsOf(pattern), h = labelsOf(host);
  if (!refValid(pattern, true) || !refValid(host, false)) {
    // Outside the rules only the same name matches.
    return p == h && !(p.size() == 1 && p[0].empty());
  }
  if (p.size() != h.size()) return false;
  for (size_t i = 0; i < p.size(); ++i) {
    if (i == 0 && p[i] == "*") continue;
    if (p[i] != h[i]) return false;
  }
  return true;
}

std::optional<std::array<unsigned char, 16>> refIP(std::string name) {
  if (name.size() >= 2 && name.front() == '[' && name.back() == ']') {
    name = name.substr(1, name.size() - 2);
  }
  std::array<unsigned char, 16> ip{};
  unsigned char v4[4];
  if (inet_pton(AF_INET, name.c_str(), v4) == 1) {
    ip[10] = ip[11] = 0xff;
    std::memcpy(&ip[12], v4, 4);
    return ip;
  }
  if (inet_pton(AF_INET6, name.c_str(), ip.data()) == 1) return ip;
  return std::nullopt;
}

// The certificate.

struct Entries {
  std::vector<std::string> dns;
  std::vector<std::string> ips;  // raw address bytes
  std::optional<std::string> cn;
  bool san = true;
};

struct CertFree {
  void operator()(X509* x) const { X509_free(x); }
};

// makeCert builds an unsigned certificate holding entries; null when
// OpenSSL refuses one of them (the name matcher never sees such a one).
std::unique_ptr<X509, CertFree> makeCert(const Entries& e) {
  std::unique_ptr<X509, CertFree> cert(X509_new());
  X509_NAME* subject = X509_get_subject_name(cert.get());
  // A UTF8String as it is, unchecked: certificates hold any bytes.
  if (e.cn && X509_NAME_add_entry_by_NID(
                  subject, NID_commonName, V_ASN1_UTF8STRING,
                  reinterpret_cast<const unsigned char*>(e.cn->data()),
                  static_cast<int>(e.cn->size()), -1, 0) != 1) {
    return nullptr;
  }
  if (!e.san) return cert;
  GENERAL_NAMES* names = sk_GENERAL_NAME_new_null();
  auto add = [&](int type, const std::string& bytes) {
    GENERAL_NAME* gn = GENERAL_NAME_new();
    ASN1_OCTET_STRING* s = ASN1_OCTET_STRING_new();  // also an IA5String
    ASN1_OCTET_STRING_set(s,
                          reinterpret_cast<const unsigned char*>(bytes.data()),
                          static_cast<int>(bytes.size()));
    if (type == GEN_DNS) {
      ASN1_STRING_free(s);
      s = ASN1_IA5STRING_new();
      ASN1_STRING_set(s, bytes.data(), static_cast<int>(bytes.size()));
    }
    GENERAL_NAME_set0_value(gn, type, s);
    sk_GENERAL_NAME_push(names, gn);
  };
  for (const std::string& d : e.dns) add(GEN_DNS, d);
  for (const std::string& ip : e.ips) add(GEN_IPADD, ip);
  int ok = X509_add1_ext_i2d(cert.get(), NID_subject_alt_name, names, 0, 0);
  GENERAL_NAMES_free(names);
  if (ok != 1) return nullptr;
  return cert;
}

bool refMatchServerName(const Entries& e, std::string_view name) {
  if (name.empty()) return false;
  if (std::optional<std::array<unsigned char, 16>> ip =
          refIP(std::string(name))) {
    if (!e.san) return false;  // no SAN extension, no IP entries
    for (const std::string& raw : e.ips) {
      std::optional<std::array<unsigned char, 16>> entry;
      if (raw.size() == 4 || raw.size() == 16) {
        entry.emplace();
        if (raw.size() == 4) {
          (*entry)[10] = (*entry)[11] = 0xff;
          std::memcpy(&(*entry)[12], raw.data(), 4);
        } else {
          std::memcpy(entry->data(), raw.data(), 16);
        }
      }
      if (entry == ip) return true;
    }
    return false;
  }
  if (e.san) {
    for (const std::string& d : e.dns) {
      if (refMatch(d, name)) return true;
    }
    return false;
  }
  return e.cn && refValid(*e.cn, true) && refMatch(*e.cn, name);
}

// sanDecodes reports whether the certificate's SAN extension, when it has
// one, reads back (OpenSSL may refuse bytes it wrote, and a SAN that does
// not read matches nothing).
bool sanDecodes(X509* cert) {
  int crit = 0;
  auto* sans = static_cast<GENERAL_NAMES*>(
      X509_get_ext_d2i(cert, NID_subject_alt_name, &crit, nullptr));
  GENERAL_NAMES_free(sans);
  ERR_clear_error();
  return sans || crit == -1;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  tls::initOpenSSL();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::vector<std::string_view> lines;
  for (size_t i = 0; i < 64; ++i) {
    size_t nl = in.find('\n');
    lines.push_back(in.substr(0, nl));
    if (nl == std::string_view::npos) break;
    in.remove_prefix(nl + 1);
  }
  std::string_view name = lines[0];

  Entries e;
  for (size_t i = 1; i < lines.size(); ++i) {
    std::string_view line = lines[i];
    if (line.starts_with("CN:")) {
      e.cn = std::string(line.substr(3));
    } else if (line.starts_with("IP:")) {
      std::string text(line.substr(3));
      unsigned char v6[16], v4[4];
      if (inet_pton(AF_INET, text.c_str(), v4) == 1) {
        e.ips.emplace_back(reinterpret_cast<char*>(v4), 4);
      } else if (inet_pton(AF_INET6, text.c_str(), v6) == 1) {
        e.ips.emplace_back(reinterpret_cast<char*>(v6), 16);
      } else {
        e.ips.push_back(text);
      }
    } else if (line == "NOSAN") {
      e.san = false;
    } else {
      e.dns.emplace_back(line);
    }
  }

  // The matcher and the validity check on their own, each entry against
  // the name.
  for (bool wildcard : {false, true}) {
    if (tls::isValidHostname(name, wildcard) != refValid(name, wildcard)) {
      fail(wildcard ? "pattern validity differs" : "host validity differs",
           name, "");
    }
  }
  for (const std::string& d : e.dns) {
    if (tls::matchesHostname(d, name) != refMatch(d, name)) {
      fail("matching differs", d, name);
    }
  }

  // The whole decision on a certificate. Names come from the command line,
  // which holds no NUL; the IP reading of one that does is not compared.
  auto cert = makeCert(e);
  bool got = cert && tls::matchServerName(cert.get(), name);
  // OpenSSL keeps its errors' texts in buffers it reuses from one error to
  // the next: freed here with the thread's error state, each input frees
  // what it allocates, and the fuzzer's leak check stays quiet.
  ERR_clear_error();
  OPENSSL_thread_stop();
  if (!cert || name.find('\0') != std::string_view::npos ||
      !sanDecodes(cert.get())) {
    return 0;
  }
  if (got != refMatchServerName(e, name)) {
    fail(got ? "certificate matches against the rules"
             : "certificate does not match though the rules say it does",
         name, lines.size() > 1 ? lines[1] : "");
  }
  return 0;
}
