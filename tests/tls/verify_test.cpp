// The validity period at its edges: RFC 5280 section 4.1.2.5 makes it the
// time from notBefore through notAfter, both seconds included.
#include "tls/verify.h"

#include <gtest/gtest.h>

#include <ctime>
#include <string>

#include "certs/test_certs.h"
#include "tls/cert_pool.h"
#include "tls/openssl.h"
#include "tls/pem.h"

namespace vantrel::tls {
namespace {

using vantrel::testing::certDir;
using vantrel::testing::readCert;

// Uses EXPECT and not ASSERT because the fatal macros return without a value, which a function
// with a result cannot do. The failure names the file, then nullptr goes back and the caller's
// ASSERT_TRUE ends the test.
X509Ptr loadCert(const std::string& file) {
  std::string text = readCert(file);
  std::string_view rest = text;
  auto block = nextPEMBlock(rest);
  EXPECT_TRUE(block) << file;
  if (!block) return nullptr;
  auto cert = parseCertificate(block->bytes);
  EXPECT_TRUE(cert) << file;
  return cert ? std::move(*cert) : nullptr;
}

// ASN1_TIME_to_tm fills the fields in UTC, so they go through timegm. mktime would read them as
// local time and shift the edges by the zone's offset.
time_t asTime(const ASN1_TIME* t) {
  tm parts{};
  EXPECT_EQ(ASN1_TIME_to_tm(t, &parts), 1);
  return timegm(&parts);
}

// Writes UTC in the form the expected messages use. "2030-01-02T03:04:05Z" is 20 characters plus
// the NUL, so 32 bytes are enough.
std::string isoTime(time_t t) {
  char out[32];
  tm parts{};
  gmtime_r(&t, &parts);
  strftime(out, sizeof out, "%Y-%m-%dT%H:%M:%SZ", &parts);
  return out;
}

TEST(VerifyServerCertificate, ValidityIncludesBothEndSeconds) {
  ASSERT_FALSE(certDir().empty()) << "test certificates could not be made";
  // The leaf is its own trust anchor, so only its own period counts.
  X509Ptr leaf = loadCert("server.pem");
  ASSERT_TRUE(leaf);
  CertPool roots;
  ASSERT_TRUE(roots.appendCertsFromPEM(readCert("server.pem")));
  // The edges are read from the certificate itself, so the rows one second either side hold
  // whatever period it was made with.
  time_t notBefore = asTime(X509_get0_notBefore(leaf.get()));
  time_t notAfter = asTime(X509_get0_notAfter(leaf.get()));
  struct {
    const char* why;
    time_t at;
    std::string error;  // "" when accepted
    // Compared only when an error is expected, so the Bad in the accepted rows is just a filler. A
    // certificate that is not yet valid also counts as Expired.
    CertFault fault;
  } rows[] = {
      {"notBefore itself", notBefore, "", CertFault::Bad},
      {"a second before notBefore", notBefore - 1,
       "x509: certificate is not yet valid (notBefore " + isoTime(notBefore) +
           ")",
       CertFault::Expired},
      {"notAfter itself", notAfter, "", CertFault::Bad},
      {"a second after notAfter", notAfter + 1,
       "x509: certificate has expired (notAfter " + isoTime(notAfter) + ")",
       CertFault::Expired},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.why);
    VerifyOptions options;
    options.atTime = row.at;
    // Starts as a value that no failing row expects, so Expired can only have come from the call.
    CertFault fault = CertFault::Bad;
    auto verified = verifyServerCertificate(roots.store(), leaf.get(), nullptr,
                                            "localhost", options, &fault);
    if (row.error.empty()) {
      EXPECT_TRUE(verified) << verified.error().message();
    } else {
      ASSERT_FALSE(verified);
      EXPECT_EQ(verified.error().message(), row.error);
      EXPECT_EQ(fault, row.fault);
    }
  }
}

// A name mismatch says which names the certificate is valid for: its DNS
// names for a host name, its IP addresses for an IP, its common name when
// it has no SAN extension at all.
TEST(VerifyServerCertificate, MismatchNamesWhatTheCertificateIsValidFor) {
  ASSERT_FALSE(certDir().empty()) << "test certificates could not be made";
  // The name is echoed as it was given, brackets included, as in "[::2]". The wildcard row shows
  // that "*" stands for one label only, and the last row that a common name is no fallback for an
  // IP address.
  struct {
    const char* cert;
    const char* name;
    std::string want;
  } rows[] = {
      {"server.pem", "other.example.test",
       "x509: certificate is valid for localhost, not other.example.test"},
      {"server.pem", "10.0.0.1",
       "x509: certificate is valid for 127.0.0.1, ::1, not 10.0.0.1"},
      {"server.pem", "[::2]",
       "x509: certificate is valid for 127.0.0.1, ::1, not [::2]"},
      {"wildcard.pem", "a.b.example.test",
       "x509: certificate is valid for *.example.test, not a.b.example.test"},
      {"cn-only.pem", "other.example.test",
       "x509: certificate is valid for localhost, not other.example.test"},
      {"cn-only.pem", "127.0.0.1",
       "x509: certificate is not valid for any IP address, but wanted to "
       "match 127.0.0.1"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.cert) + " for " + row.name);
    X509Ptr leaf = loadCert(row.cert);
    ASSERT_TRUE(leaf);
    // Each certificate is its own trust anchor, so the chain holds and the name is what fails.
    CertPool roots;
    ASSERT_TRUE(roots.appendCertsFromPEM(readCert(row.cert)));
    // Starts at a value other than WrongName, so the check below proves that the call set it.
    CertFault fault = CertFault::Expired;
    auto verified = verifyServerCertificate(roots.store(), leaf.get(), nullptr,
                                            row.name, {}, &fault);
    ASSERT_FALSE(verified);
    EXPECT_EQ(verified.error().message(), row.want);
    EXPECT_EQ(fault, CertFault::WrongName);
  }
}

}  // namespace
}  // namespace vantrel::tls
