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

time_t asTime(const ASN1_TIME* t) {
  tm parts{};
  EXPECT_EQ(ASN1_TIME_to_tm(t, &parts), 1);
  return timegm(&parts);
}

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
  time_t notBefore = asTime(X509_get0_notBefore(leaf.get()));
  time_t notAfter = asTime(X509_get0_notAfter(leaf.get()));
  struct {
    const char* why;
    time_t at;
    std::string error;  // "" when accepted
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

}  // namespace
}  // namespace vantrel::tls
