// Just enough DER (ITU-T X.690) to find a certificate's subject and to key
// distinguished names, without OpenSSL's full parse: a trust store indexes
// its certificates with these and parses only the issuers a chain needs.
#ifndef VANTREL_TLS_DER_H_
#define VANTREL_TLS_DER_H_

#include <cstdint>
#include <optional>
#include <string_view>

namespace vantrel::tls {

// DERElement is one element read by readDERElement.
struct DERElement {
  // tag is the identifier octet (single-octet tags only).
  uint8_t tag = 0;
  // contents are the content octets.
  std::string_view contents;
  // whole is the element with its identifier and length octets.
  std::string_view whole;
};

// readDERElement reads the element at the front of in and removes it from
// in. Lengths may use the long form with any number of leading zero octets
// (OpenSSL reads those too); it returns nullopt, leaving in unchanged, for
// a high tag number, an indefinite length or a length past the end of in.
std::optional<DERElement> readDERElement(std::string_view& in);

// certificateSubject returns the subject Name, tag and length included, of
// der, a DER X.509 certificate (RFC 5280 section 4.1), found by walking its
// outer structure only:
//   Certificate SEQUENCE, filling der exactly {
//     tbsCertificate SEQUENCE {
//       [0] version (optional), serialNumber INTEGER,
//       signature SEQUENCE, issuer SEQUENCE, validity SEQUENCE,
//       subject SEQUENCE, subjectPublicKeyInfo SEQUENCE, ... }
//     signatureAlgorithm SEQUENCE, signatureValue BIT STRING }
// It returns nullopt when der does not have that shape. Nothing inside the
// elements is checked: a certificate that passes may still fail to parse.
std::optional<std::string_view> certificateSubject(std::string_view der);

// SubjectScan is what scanCertificateSubject found.
struct SubjectScan {
  // subject is the subject Name, tag and length included; empty when it
  // was not found.
  std::string_view subject;
  // need, when no subject was found, is a length of the certificate's
  // start that lets the scan go further, or 0 when the bytes are not a
  // certificate's.
  size_t need = 0;
};

// scanCertificateSubject is certificateSubject for der that may hold only
// the first bytes of a certificate (complete false). The structure is then
// checked up to the header of subjectPublicKeyInfo, and when der ends
// before that, need says how much of the start to read. With complete
// true it checks all that certificateSubject checks.
SubjectScan scanCertificateSubject(std::string_view der, bool complete);

// nameKey returns a 64-bit key of a DER Name (RFC 5280 section 4.1.2.4)
// such that two names OpenSSL's X509_NAME_cmp finds equal get the same
// key. X509_NAME_cmp compares canonical forms: values of the string types
// UTF8String, BMPString, UniversalString, PrintableString, TeletexString,
// IA5String and VisibleString become UTF-8 without leading or trailing
// white space, runs of white space collapse and ASCII letters fold to lower
// case, and the attributes of one relative distinguished name are compared
// as a set. The key is coarser still (it drops all ASCII white space), so
// different names may share a key but equal ones always do. Bytes that do
// not walk as a Name are keyed as they are, so only identical bytes match.
uint64_t nameKey(std::string_view name);

// derNameKey is nameKey for bytes that walk as a DER Name and nullopt for
// any others. OpenSSL reads more than DER in a name (a SET OF or SEQUENCE
// OF in primitive form, indefinite lengths, strings in constructed form)
// and finds such a name equal to its DER form, so a caller holding other
// bytes keys the name as OpenSSL reads it instead.
std::optional<uint64_t> derNameKey(std::string_view name);

}  // namespace vantrel::tls

#endif  // VANTREL_TLS_DER_H_
