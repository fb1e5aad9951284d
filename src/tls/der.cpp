// A DER walker for certificate subjects and name keys.
#include "tls/der.h"

#include <algorithm>
#include <cstdint>

#include "base/mix.h"

namespace vantrel::tls {
namespace {

constexpr uint8_t kInteger = 0x02;
constexpr uint8_t kBitString = 0x03;
constexpr uint8_t kObjectID = 0x06;
constexpr uint8_t kSequence = 0x30;
constexpr uint8_t kSet = 0x31;
constexpr uint8_t kVersionTag = 0xa0;  // [0] EXPLICIT, constructed

constexpr uint64_t kFnvOffset = 0xcbf29ce484222325ull;
constexpr uint64_t kFnvPrime = 0x100000001b3ull;

uint64_t step(uint64_t h, uint32_t v) { return (h ^ v) * kFnvPrime; }

// The string types OpenSSL brings to a canonical UTF-8 form before it
// compares names (ASN1_MASK_CANON in its name code).
bool isCanonicalString(uint8_t tag) {
  switch (tag) {
    case 0x0c:  // UTF8String
    case 0x13:  // PrintableString
    case 0x14:  // TeletexString (read as Latin-1)
    case 0x16:  // IA5String
    case 0x1a:  // VisibleString
    case 0x1c:  // UniversalString (UCS-4)
    case 0x1e:  // BMPString (UCS-2)
      return true;
    default:
      return false;
  }
}

// addCodePoint hashes one character of a canonical string: ASCII white
// space is dropped and ASCII letters fold to lower case.
uint64_t addCodePoint(uint64_t h, uint32_t cp) {
  if (cp == ' ' || (cp >= '\t' && cp <= '\r')) return h;
  if (cp >= 'A' && cp <= 'Z') cp += 'a' - 'A';
  return step(h, cp);
}

// hashCanonicalString continues h with the characters of a string value;
// nullopt when the bytes are not a valid string of that type (OpenSSL then
// refuses the name, so any key would do).
std::optional<uint64_t> hashCanonicalString(uint8_t tag, std::string_view value,
                                            uint64_t h) {
  const auto* p = reinterpret_cast<const unsigned char*>(value.data());
  size_t n = value.size();
  switch (tag) {
    case 0x1e:  // BMPString: big-endian 16-bit units
      if (n % 2 != 0) return std::nullopt;
      for (size_t i = 0; i < n; i += 2) {
        h = addCodePoint(h, static_cast<uint32_t>(p[i] << 8 | p[i + 1]));
      }
      return h;
    case 0x1c:  // UniversalString: big-endian 32-bit units
      if (n % 4 != 0) return std::nullopt;
      for (size_t i = 0; i < n; i += 4) {
        h = addCodePoint(h, static_cast<uint32_t>(p[i]) << 24 |
                                static_cast<uint32_t>(p[i + 1]) << 16 |
                                static_cast<uint32_t>(p[i + 2]) << 8 |
                                p[i + 3]);
      }
      return h;
    case 0x0c:  // UTF8String (RFC 3629)
      for (size_t i = 0; i < n;) {
        uint32_t cp = p[i];
        size_t more;
        if (cp < 0x80) {
          more = 0;
        } else if ((cp & 0xe0) == 0xc0) {
          more = 1;
        } else if ((cp & 0xf0) == 0xe0) {
          more = 2;
        } else if ((cp & 0xf8) == 0xf0) {
          more = 3;
        } else {
          return std::nullopt;
        }
        if (more > n - i - 1) return std::nullopt;
        if (more > 0) cp &= 0x3fu >> more;
        for (size_t j = 1; j <= more; ++j) {
          if ((p[i + j] & 0xc0) != 0x80) return std::nullopt;
          cp = cp << 6 | (p[i + j] & 0x3fu);
        }
        h = addCodePoint(h, cp);
        i += more + 1;
      }
      return h;
    default:  // one byte per character, Latin-1
      for (size_t i = 0; i < n; ++i) h = addCodePoint(h, p[i]);
      return h;
  }
}

// canonicalKey is nameKey for bytes that walk as a Name:
//   Name ::= SEQUENCE OF SET OF SEQUENCE { type OID, value ANY }
std::optional<uint64_t> canonicalKey(std::string_view in) {
  std::optional<DERElement> name = readDERElement(in);
  if (!name || name->tag != kSequence || !in.empty()) return std::nullopt;
  uint64_t h = kFnvOffset;
  for (std::string_view rdns = name->contents; !rdns.empty();) {
    std::optional<DERElement> rdn = readDERElement(rdns);
    if (!rdn || rdn->tag != kSet) return std::nullopt;
    // The attributes of one RDN form a set: their keys are added, so
    // their order does not matter. An empty RDN adds nothing, as in
    // OpenSSL's canonical form.
    uint64_t sum = 0;
    bool any = false;
    for (std::string_view avas = rdn->contents; !avas.empty();) {
      std::optional<DERElement> ava = readDERElement(avas);
      if (!ava || ava->tag != kSequence) return std::nullopt;
      std::string_view parts = ava->contents;
      std::optional<DERElement> type = readDERElement(parts);
      if (!type || type->tag != kObjectID) return std::nullopt;
      std::optional<DERElement> value = readDERElement(parts);
      if (!value || !parts.empty()) return std::nullopt;
      uint64_t a = kFnvOffset;
      for (unsigned char c : type->contents) a = step(a, c);
      if (isCanonicalString(value->tag)) {
        std::optional<uint64_t> s =
            hashCanonicalString(value->tag, value->contents, step(a, 0x100));
        if (!s) return std::nullopt;
        a = *s;
      } else {
        // Other types are compared as they are, tag included.
        a = step(a, 0x200u | value->tag);
        for (unsigned char c : value->contents) a = step(a, c);
      }
      sum += base::mix64(a);
      any = true;
    }
    if (any) h = base::mix64(h ^ sum);
  }
  return h;
}

// Header is the identifier and length octets of an element.
struct Header {
  uint8_t tag = 0;
  size_t size = 0;  // octets of the header itself
  size_t len = 0;   // content octets
};

enum class Read { Ok, Short, Bad };

// readHeader reads the header at in[at] (at <= in.size()). Short means in
// ends inside it; h.size is then the length of the header as far as it is
// known (2, or 2 and the long form's length octets), which is more than
// in holds from at. Lengths may use the long form with leading zeros, as
// OpenSSL accepts; indefinite lengths and high tag numbers are Bad.
Read readHeader(std::string_view in, size_t at, Header& h) {
  const auto* p = reinterpret_cast<const unsigned char*>(in.data()) + at;
  size_t n = in.size() - at;
  h.size = 2;
  if (n < 2) return Read::Short;
  h.tag = p[0];
  if ((h.tag & 0x1f) == 0x1f) return Read::Bad;
  if (!(p[1] & 0x80)) {
    h.len = p[1];
    return Read::Ok;
  }
  size_t octets = p[1] & 0x7f;
  if (octets == 0) return Read::Bad;
  if (octets > n - 2) {
    h.size = 2 + octets;
    return Read::Short;
  }
  size_t len = 0;
  for (size_t i = 0; i < octets; ++i) {
    if (len > (SIZE_MAX >> 9)) return Read::Bad;  // no certificate is this long
    len = len << 8 | p[2 + i];
  }
  h.size = 2 + octets;
  h.len = len;
  return Read::Ok;
}

}  // namespace

std::optional<DERElement> readDERElement(std::string_view& in) {
  Header h;
  if (readHeader(in, 0, h) != Read::Ok || h.len > in.size() - h.size) {
    return std::nullopt;
  }
  DERElement e;
  e.tag = h.tag;
  e.contents = in.substr(h.size, h.len);
  e.whole = in.substr(0, h.size + h.len);
  in.remove_prefix(h.size + h.len);
  return e;
}

SubjectScan scanCertificateSubject(std::string_view der, bool complete) {
  SubjectScan out;
  size_t at = 0;
  Header h;
  // expect reads the header at `at`, which must carry tag; when der ends
  // first and more may come, it asks for enough to read the header (at
  // least 16 bytes from at, which hold any usual one). A wrong tag fails
  // at once. need is always past the end of der, so a caller that reads
  // what it asks for makes progress.
  auto expect = [&](uint8_t tag) {
    if (at < der.size() && static_cast<uint8_t>(der[at]) != tag) return false;
    Read r = Read::Short;
    h.size = 2;
    if (at <= der.size()) r = readHeader(der, at, h);
    if (r == Read::Short && !complete) {
      out.need = at + std::max<size_t>(16, h.size);
    }
    return r == Read::Ok && h.tag == tag;
  };
  // skip moves past the element just read; false when it overruns end.
  auto skip = [&](size_t end) {
    at += h.size + h.len;
    return at <= end;
  };

  if (!expect(kSequence)) return out;  // Certificate
  size_t certEnd = h.size + h.len;
  if (complete && certEnd != der.size()) return out;
  at = h.size;
  if (!expect(kSequence)) return out;  // tbsCertificate
  size_t tbsEnd = at + h.size + h.len;
  if (tbsEnd > certEnd) return out;
  at += h.size;
  if (at >= der.size()) {
    if (!complete) out.need = at + 16;
    return out;
  }
  if (static_cast<uint8_t>(der[at]) == kVersionTag &&
      !(expect(kVersionTag) && skip(tbsEnd))) {
    return out;
  }
  // serialNumber, signature, issuer, validity
  for (uint8_t tag : {kInteger, kSequence, kSequence, kSequence}) {
    if (!expect(tag) || !skip(tbsEnd)) return out;
  }
  if (!expect(kSequence)) return out;  // subject
  size_t subjectAt = at;
  if (!skip(tbsEnd)) return out;
  size_t subjectEnd = at;
  if (!expect(kSequence) || !skip(tbsEnd)) return out;  // subjectPublicKeyInfo
  if (complete) {
    at = tbsEnd;
    if (!expect(kSequence) || !skip(certEnd)) return out;  // signatureAlgorithm
    if (!expect(kBitString) || !skip(certEnd) || at != certEnd) return out;
  }
  out.subject = der.substr(subjectAt, subjectEnd - subjectAt);
  return out;
}

std::optional<std::string_view> certificateSubject(std::string_view der) {
  SubjectScan scan = scanCertificateSubject(der, /*complete=*/true);
  if (scan.subject.empty()) return std::nullopt;
  return scan.subject;
}

uint64_t nameKey(std::string_view name) {
  if (std::optional<uint64_t> key = canonicalKey(name)) return *key;
  // Raw bytes, hashed apart from every canonical key.
  uint64_t h = step(kFnvOffset, 0x300);
  for (unsigned char c : name) h = step(h, c);
  return base::mix64(h);
}

std::optional<uint64_t> derNameKey(std::string_view name) {
  return canonicalKey(name);
}

}  // namespace vantrel::tls
