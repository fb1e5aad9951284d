// SPIFFE IDs: the reader, an SVID's URI SAN, and verifying a server by it.
#include "tls/spiffe_id.h"

#include <gtest/gtest.h>

#include "certs/test_certs.h"
#include "tls/cert_pool.h"
#include "tls/pem.h"
#include "tls/spiffe_verify.h"

namespace vantrel::tls {
namespace {

using vantrel::testing::certDir;
using vantrel::testing::readCert;

std::string parsed(std::string_view text) {
  auto id = parseSPIFFEID(text);
  if (!id) return "error: " + id.error().message();
  return id->trustDomain + " | " + id->path;
}

// The rows pin which error is reported as well as the failure itself. Only a slash ends the trust
// domain, so the port, the user part and "?x=1" are reported as bad trust domain characters, while
// the same kind of character after a slash gets the path segment message. Only whole segments "."
// and ".." are refused: "/..b/.c" is valid.
TEST(ParseSPIFFEID, Table) {
  const std::string td =
      "trust domain characters are limited to lowercase letters, numbers, "
      "dots, dashes, and underscores";
  const std::string seg =
      "path segment characters are limited to letters, numbers, dots, "
      "dashes, and underscores";
  struct {
    std::string in;
    std::string want;
  } rows[] = {
      // valid
      {"spiffe://example.org", "example.org | "},
      {"spiffe://example.org/workload", "example.org | /workload"},
      {"spiffe://prod-1.example_2.org/ns/default/sa/Web-1.x_y",
       "prod-1.example_2.org | /ns/default/sa/Web-1.x_y"},
      {"spiffe://a/..b/.c", "a | /..b/.c"},
      // scheme
      {"", "error: cannot be empty"},
      {"example.org/workload", "error: scheme is missing or invalid"},
      {"SPIFFE://example.org", "error: scheme is missing or invalid"},
      {"spiffe:/example.org", "error: scheme is missing or invalid"},
      {"https://example.org", "error: scheme is missing or invalid"},
      // trust domain
      {"spiffe://", "error: trust domain is missing"},
      {"spiffe:///path", "error: trust domain is missing"},
      {"spiffe://Example.org", "error: " + td},
      {"spiffe://example.org:8080/w", "error: " + td},
      {"spiffe://user@example.org", "error: " + td},
      {"spiffe://exa%41mple.org", "error: " + td},
      {"spiffe://example.org?x=1", "error: " + td},
      {std::string("spiffe://exa\0mple", 17), "error: " + td},
      // path
      {"spiffe://example.org/", "error: path cannot have a trailing slash"},
      {"spiffe://example.org/a/", "error: path cannot have a trailing slash"},
      {"spiffe://example.org//a", "error: path cannot contain empty segments"},
      {"spiffe://example.org/a//b",
       "error: path cannot contain empty segments"},
      {"spiffe://example.org/.", "error: path cannot contain dot segments"},
      {"spiffe://example.org/a/../b",
       "error: path cannot contain dot segments"},
      {"spiffe://example.org/a b", "error: " + seg},
      {"spiffe://example.org/a%20b", "error: " + seg},
      {"spiffe://example.org/a?query", "error: " + seg},
      {"spiffe://example.org/a#frag", "error: " + seg},
      {"spiffe://example.org/caf\xc3\xa9", "error: " + seg},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.in);
    EXPECT_EQ(parsed(row.in), row.want);
  }
  // parsed() reads the two fields separately, so this checks that text() joins them back into the
  // ID that was read.
  EXPECT_EQ(parseSPIFFEID("spiffe://example.org/a/b")->text(),
            "spiffe://example.org/a/b");
}

// Without a scheme the whole input is taken as a name, so the slash in "example.org/w" is a bad
// character. With the spiffe scheme the same slash starts a path, which has its own error.
TEST(ParseTrustDomain, NameOrTrustDomainID) {
  struct {
    std::string in;
    std::string want;
  } rows[] = {
      {"example.org", "example.org"},
      {"spiffe://example.org", "example.org"},
      {"", "error: cannot be empty"},
      {"spiffe://example.org/w", "error: trust domain ID has a path"},
      {"example.org/w",
       "error: trust domain characters are limited to lowercase letters, "
       "numbers, dots, dashes, and underscores"},
      {"Example.org",
       "error: trust domain characters are limited to lowercase letters, "
       "numbers, dots, dashes, and underscores"},
      {"https://example.org", "error: scheme is missing or invalid"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.in);
    auto got = parseTrustDomain(row.in);
    EXPECT_EQ(got ? *got : "error: " + got.error().message(), row.want);
  }
}

// Reads only the first PEM block of the file. The view points into pem, so pem has to stay a named
// local for as long as the view is used. Both a missing block and a certificate that does not
// parse give nullptr, which callers must check before calling get().
X509Ptr loadCert(const std::string& name) {
  std::string pem = readCert(name);
  std::string_view rest = pem;
  std::optional<PEMBlock> block = nextPEMBlock(rest);
  if (!block) return nullptr;
  auto cert = parseCertificate(block->bytes);
  return cert ? std::move(*cert) : nullptr;
}

// Builds a pool from one file and returns it as const. A bundle that needs certificates from two
// files has to be put together by hand, as withRoot is below.
std::shared_ptr<const CertPool> pool(const std::string& name) {
  auto p = std::make_shared<CertPool>();
  p->appendCertsFromPEM(readCert(name));
  return p;
}

class SPIFFECertTest : public ::testing::Test {
 protected:
  // GTEST_SKIP in SetUp keeps the test body from running, so no test of this fixture tries to load
  // a missing file. The parser tests above need no certificates and therefore use plain TEST.
  void SetUp() override {
    if (certDir().empty()) GTEST_SKIP() << "no test certificates";
  }
};

// A certificate must carry exactly one URI SAN, and that one must be a SPIFFE ID. When it is not,
// the error quotes the URI and ends with the message of the parser.
TEST_F(SPIFFECertTest, CertificateSPIFFEID) {
  struct {
    const char* cert;
    std::string want;
  } rows[] = {
      {"svid-server.pem", "spiffe://example.org/server"},
      {"svid-client-rsa.pem", "spiffe://example.org/probe"},
      {"svid-no-uri.pem", "error: certificate has no URI SAN"},
      {"cn-only.pem", "error: certificate has no URI SAN"},
      {"svid-two-uris.pem", "error: certificate has 2 URI SANs"},
      {"svid-bad-uri.pem",
       "error: certificate URI SAN \"https://example.org/server\" is not a "
       "SPIFFE ID: scheme is missing or invalid"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.cert);
    X509Ptr cert = loadCert(row.cert);
    // Stops the test here on nullptr, since the next line hands the raw pointer on.
    ASSERT_TRUE(cert);
    auto id = certificateSPIFFEID(cert.get());
    EXPECT_EQ(id ? id->text() : "error: " + id.error().message(), row.want);
  }
}

TEST_F(SPIFFECertTest, VerifySPIFFEServer) {
  // The base case has no serverID, so a workload ID in example.org is accepted. Holding a bundle
  // for other.org does not widen that: the "other trust domain" row is still refused.
  SPIFFETrust own;
  own.trustDomain = "example.org";
  own.bundles["example.org"] = pool("spiffe-ca.pem");
  own.bundles["other.org"] = pool("spiffe-other-ca.pem");
  // The variants are copies of own, so changing a bundle or the wanted ID in one leaves the others
  // as they were.
  SPIFFETrust wantsServer = own;
  wantsServer.serverID = *parseSPIFFEID("spiffe://example.org/server");
  // trustDomain stays "example.org" while the wanted ID is in other.org. A wanted ID thus takes
  // the place of the trust domain check, and the bundle is looked up by the trust domain of the
  // ID.
  SPIFFETrust wantsFederated = own;
  wantsFederated.serverID = *parseSPIFFEID("spiffe://other.org/server");
  // The other trust domain's ID, signed by our own CA, asked for by name:
  // only other.org's bundle may vouch for it.
  SPIFFETrust noBundle = wantsFederated;
  noBundle.bundles.erase("other.org");
  // The bundle exists but holds an unrelated CA, so the failure comes from building the chain and
  // not from the lookup, unlike noBundle.
  SPIFFETrust wrongBundle = own;
  wrongBundle.bundles["example.org"] = pool("ca.pem");
  // The trust domain's own CA certificate, with its ID, in the bundle: as
  // a leaf its chain is the bundle's certificate itself.
  SPIFFETrust ownCA = own;
  // Both certificates go in as one PEM text. With svid-root-ca.pem in the pool its chain is good,
  // so the row can fail only on the rule that a leaf may not be a CA.
  auto withRoot = std::make_shared<CertPool>();
  withRoot->appendCertsFromPEM(readCert("spiffe-ca.pem") +
                               readCert("svid-root-ca.pem"));
  ownCA.bundles["example.org"] = withRoot;

  struct {
    const char* name;
    const SPIFFETrust* trust;
    const char* cert;
    // Either the accepted ID or the whole error, without the "error: " prefix of the other tables.
    // In these rows a failed chain starts with "x509:", while a failed SVID or ID rule starts with
    // "x509svid:".
    std::string want;
  } rows[] = {
      {"own trust domain", &own, "svid-server.pem",
       "spiffe://example.org/server"},
      {"the wanted ID", &wantsServer, "svid-server.pem",
       "spiffe://example.org/server"},
      {"another ID of the trust domain", &wantsServer, "svid-client.pem",
       "x509svid: server ID \"spiffe://example.org/probe\" is not the "
       "expected \"spiffe://example.org/server\""},
      {"other trust domain", &own, "svid-federated.pem",
       "x509svid: server ID \"spiffe://other.org/server\" is not in trust "
       "domain \"example.org\""},
      {"federated ID asked for", &wantsFederated, "svid-federated.pem",
       "spiffe://other.org/server"},
      {"federated ID from our own CA", &wantsFederated, "svid-other-td.pem",
       "x509: certificate signed by unknown authority (issuer "
       "\"CN=example.org,O=SPIFFE\")"},
      {"no bundle for its trust domain", &noBundle, "svid-federated.pem",
       "x509svid: no trust bundle for trust domain \"other.org\""},
      {"chain not from the bundle", &wrongBundle, "svid-server.pem",
       "x509: certificate signed by unknown authority (issuer "
       "\"CN=example.org,O=SPIFFE\")"},
      {"no URI SAN", &own, "svid-no-uri.pem",
       "x509svid: certificate has no URI SAN"},
      {"two URI SANs", &own, "svid-two-uris.pem",
       "x509svid: certificate has 2 URI SANs"},
      {"not a SPIFFE ID", &own, "svid-bad-uri.pem",
       "x509svid: certificate URI SAN \"https://example.org/server\" is not "
       "a SPIFFE ID: scheme is missing or invalid"},
      // The rules of a leaf SVID, each on a certificate the bundle vouches
      // for; the wanted ID changes nothing.
      {"a CA certificate", &wantsServer, "svid-ca.pem",
       "x509svid: the server's SVID is a CA certificate"},
      {"the trust domain's CA as the leaf", &ownCA, "svid-root-ca.pem",
       "x509svid: the server's SVID is a CA certificate"},
      {"key usage keyCertSign", &own, "svid-cert-sign.pem",
       "x509svid: the server's SVID may sign certificates (key usage "
       "keyCertSign)"},
      {"key usage cRLSign", &own, "svid-crl-sign.pem",
       "x509svid: the server's SVID may sign CRLs (key usage cRLSign)"},
      {"the trust domain's ID", &own, "svid-root-id.pem",
       "x509svid: the server's SVID has the ID \"spiffe://example.org\", "
       "which has no path (it names the trust domain, not a workload)"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    X509Ptr cert = loadCert(row.cert);
    ASSERT_TRUE(cert);
    // The last two arguments are the same for all rows, so the trust and the certificate alone
    // decide the outcome.
    auto got = verifySPIFFEServer(*row.trust, cert.get(), nullptr, {});
    EXPECT_EQ(got ? got->text() : got.error().message(), row.want);
  }
}

}  // namespace
}  // namespace vantrel::tls
