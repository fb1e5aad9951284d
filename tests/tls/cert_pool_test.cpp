// Tests of certificate sets: what they add and answer, and that issuers are
// parsed only when a verification looks them up.
#include "tls/cert_pool.h"

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <optional>
#include <string>

#include "certs/test_certs.h"
#include "tls/der.h"
#include "tls/internal/cert_pool_test_peer.h"
#include "tls/verify.h"

namespace vantrel::tls {
namespace {

using vantrel::testing::certDir;
using vantrel::testing::readCert;

// withHeader puts a header line into the first block of pem.
std::string withHeader(const std::string& pem) {
  std::string out = pem;
  out.insert(out.find('\n') + 1, "Comment: hi\n\n");
  return out;
}

// damaged changes a byte inside the first block's base64 body, keeping the
// PEM well-formed but the DER broken.
std::string damaged(const std::string& pem) {
  std::string out = pem;
  size_t at = out.find('\n') + 1;
  out.replace(at, 8, "AAAAAAAA");
  return out;
}

TEST(CertPool, AppendCertsFromPEM) {
  ASSERT_FALSE(certDir().empty());
  const std::string ca = readCert("ca.pem");
  const std::string other = readCert("other-ca.pem");
  struct {
    const char* why;
    std::string pem;
    bool want;
    size_t size;
  } rows[] = {
      {"empty", "", false, 0},
      {"only a key", readCert("ca.key"), false, 0},
      {"only certificates with headers", withHeader(ca) + withHeader(other),
       false, 0},
      {"TRUSTED CERTIFICATE is not CERTIFICATE",
       "-----BEGIN TRUSTED CERTIFICATE-----\n" +
           ca.substr(ca.find('\n') + 1,
                     ca.find("-----END") - ca.find('\n') - 1) +
           "-----END TRUSTED CERTIFICATE-----\n",
       false, 0},
      {"one damaged, one valid", damaged(ca) + other, true, 1},
      {"two valid with text around", "x\n" + ca + "y\n" + other, true, 2},
      {"duplicates added once", ca + ca, true, 1},
      {"key and certificate", readCert("ca.key") + ca, true, 1},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.why);
    CertPool pool;
    EXPECT_EQ(pool.appendCertsFromPEM(row.pem), row.want);
    EXPECT_EQ(CertPoolTestPeer::size(pool), row.size);
  }
}

TEST(CertPool, AnswerCountsCertificatesAlreadyHeld) {
  ASSERT_FALSE(certDir().empty());
  CertPool pool;
  ASSERT_TRUE(pool.appendCertsFromPEM(readCert("ca.pem")));
  EXPECT_TRUE(pool.appendCertsFromPEM(readCert("ca.pem")));
  EXPECT_EQ(CertPoolTestPeer::size(pool), 1u);
}

// Certificates made in-process for the lookup tests.
struct NameFree {
  void operator()(X509_NAME* n) const { X509_NAME_free(n); }
};
using NamePtr = std::unique_ptr<X509_NAME, NameFree>;

NamePtr nameOf(int type, const std::string& cn) {
  NamePtr n(X509_NAME_new());
  X509_NAME_add_entry_by_txt(n.get(), "CN", type,
                             reinterpret_cast<const unsigned char*>(cn.data()),
                             static_cast<int>(cn.size()), -1, 0);
  return n;
}

// makeCert makes a certificate for subject's key, issued under the name
// issuer and signed with signer; ca adds basicConstraints CA:TRUE.
X509Ptr makeCert(const X509_NAME* subject, const X509_NAME* issuer,
                 EVP_PKEY* key, EVP_PKEY* signer, bool ca, long serial) {
  X509Ptr x(X509_new());
  X509_set_version(x.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x.get()), serial);
  X509_set_subject_name(x.get(), subject);
  X509_set_issuer_name(x.get(), issuer);
  X509_gmtime_adj(X509_getm_notBefore(x.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x.get()), 86400);
  X509_set_pubkey(x.get(), key);
  if (ca) {
    BASIC_CONSTRAINTS* bc = BASIC_CONSTRAINTS_new();
    bc->ca = 1;
    X509_add1_ext_i2d(x.get(), NID_basic_constraints, bc, 1, 0);
    BASIC_CONSTRAINTS_free(bc);
  }
  EXPECT_GT(X509_sign(x.get(), signer, EVP_sha256()), 0);
  return x;
}

std::string pemOf(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  char* data = nullptr;
  long len = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<size_t>(len));
  BIO_free(bio);
  return out;
}

// unrelatedRoots is a bundle of n self-signed CA certificates that issue
// nothing the tests verify.
std::string unrelatedRoots(int n) {
  EVPPKeyPtr key(EVP_EC_gen("P-256"));
  std::string pem;
  for (int i = 0; i < n; ++i) {
    NamePtr name = nameOf(MBSTRING_UTF8, "Unrelated Root " + std::to_string(i));
    X509Ptr cert =
        makeCert(name.get(), name.get(), key.get(), key.get(), true, i + 1);
    pem += pemOf(cert.get());
  }
  return pem;
}

X509Ptr certFrom(const std::string& file) {
  std::string pem = readCert(file);
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509Ptr cert(PEM_read_bio_X509(bio, nullptr, nullptr, nullptr));
  BIO_free(bio);
  return cert;
}

TEST(CertPool, IssuersAreParsedOnlyWhenLookedUp) {
  ASSERT_FALSE(certDir().empty());
  initOpenSSL();
  const std::string others = unrelatedRoots(144);
  X509Ptr leaf = certFrom("server.pem");
  X509Ptr icaLeaf = certFrom("server-ica.pem");
  X509Ptr ica = certFrom("ica.pem");
  X509Ptr clientLeaf = certFrom("client.pem");
  ASSERT_TRUE(leaf && icaLeaf && ica && clientLeaf);
  X509StackPtr intermediates(sk_X509_new_null());
  sk_X509_push(intermediates.get(), upRef(ica.get()).release());

  size_t middle = others.find("-----BEGIN", others.size() / 2);
  CertPool pool;
  ASSERT_TRUE(pool.indexCertsFromPEM(
      others.substr(0, middle) + readCert("ca.pem") + others.substr(middle)));
  EXPECT_EQ(CertPoolTestPeer::parseCount(pool), 0u);
  X509_STORE* store = pool.store();
  struct {
    const char* why;
    X509* leaf;
    STACK_OF(X509) * intermediates;
    bool ok;
    size_t parses;  // total so far
  } steps[] = {
      {"root found through the index", leaf.get(), nullptr, true, 1},
      {"again: held by the store now", leaf.get(), nullptr, true, 1},
      {"through the server's intermediate", icaLeaf.get(), intermediates.get(),
       true, 1},
      {"issuer not held", clientLeaf.get(), nullptr, false, 1},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.why);
    base::Result<void> r = verifyServerCertificate(
        store, step.leaf, step.intermediates, "localhost", VerifyOptions{});
    EXPECT_EQ(r.has_value(), step.ok) << (r ? "" : r.error().message());
    EXPECT_EQ(CertPoolTestPeer::parseCount(pool), step.parses);
  }
  EXPECT_EQ(CertPoolTestPeer::size(pool), 145u);
}

// A block whose DER starts badly is passed over when indexed, and the
// certificates around it are kept. The first is a trust-store file found by
// mutation whose indexing never ended.
TEST(CertPool, IndexingPassesOverBadStarts) {
  ASSERT_FALSE(certDir().empty());
  initOpenSSL();
  const std::string spin =
      "-----BEGIN CERTIFICATE-----\n"
      "MIIBpTT6VBAMMDUZ1enogT3RoZXIyNjEyMjAxNDUxMzBaFw0yNzAxMTkxNDUxMzB\n"
      "aMCgxFjAUBgNVBAMMDUZ1enogQ==\n"
      "-----END CERTIFICATE-----\n";
  // The same start with a correct tbsCertificate tag and 100 length octets.
  const std::string longLength =
      "-----BEGIN CERTIFICATE-----\n"
      "MIIBpTDk" +
      std::string(132, 'A') +
      "\n"
      "-----END CERTIFICATE-----\n";
  for (const std::string& bad : {spin, longLength}) {
    CertPool alone;
    EXPECT_FALSE(alone.indexCertsFromPEM(bad));
    EXPECT_TRUE(alone.empty());
    CertPool mixed;
    EXPECT_TRUE(mixed.indexCertsFromPEM(bad + readCert("ca.pem") + bad));
    X509Ptr leaf = certFrom("server.pem");
    ASSERT_TRUE(leaf);
    base::Result<void> r = verifyServerCertificate(
        mixed.store(), leaf.get(), nullptr, "localhost", VerifyOptions{});
    EXPECT_TRUE(r) << r.error().message();
  }
}

TEST(CertPool, CAFileParsesUpToTheFirstCertificate) {
  ASSERT_FALSE(certDir().empty());
  initOpenSSL();
  CertPool pool;
  ASSERT_TRUE(pool.appendCertsFromPEM("junk\n" + unrelatedRoots(20) +
                                      readCert("ca.pem")));
  EXPECT_EQ(CertPoolTestPeer::parseCount(pool), 1u);
  X509Ptr leaf = certFrom("server.pem");
  ASSERT_TRUE(leaf);
  EXPECT_TRUE(verifyServerCertificate(pool.store(), leaf.get(), nullptr,
                                      "localhost", VerifyOptions{}));
  EXPECT_EQ(CertPoolTestPeer::parseCount(pool), 2u);
}

TEST(CertPool, IssuerNamedInAnotherEncodingIsFound) {
  // OpenSSL matches names in their canonical form (string type, case and
  // runs of spaces do not count); the index must find such a root too.
  initOpenSSL();
  EVPPKeyPtr rootKey(EVP_EC_gen("P-256"));
  EVPPKeyPtr leafKey(EVP_EC_gen("P-256"));
  NamePtr rootName = nameOf(V_ASN1_PRINTABLESTRING, "Vantrel Test Root");
  NamePtr issuerName = nameOf(V_ASN1_UTF8STRING, "vantrel  test ROOT");
  NamePtr leafName = nameOf(MBSTRING_UTF8, "localhost");
  X509Ptr root = makeCert(rootName.get(), rootName.get(), rootKey.get(),
                          rootKey.get(), true, 1);
  X509Ptr leaf = makeCert(leafName.get(), issuerName.get(), leafKey.get(),
                          rootKey.get(), false, 2);
  CertPool pool;
  ASSERT_TRUE(pool.indexCertsFromPEM(unrelatedRoots(3) + pemOf(root.get())));
  base::Result<void> r = verifyServerCertificate(
      pool.store(), leaf.get(), nullptr, "localhost", VerifyOptions{});
  EXPECT_TRUE(r) << r.error().message();
  EXPECT_EQ(CertPoolTestPeer::parseCount(pool), 1u);
}

// pemOfBytes writes der as a CERTIFICATE block, whatever it holds.
std::string pemOfBytes(const std::string& der) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio(bio, "CERTIFICATE", "",
                reinterpret_cast<const unsigned char*>(der.data()),
                static_cast<long>(der.size()));
  char* data = nullptr;
  long len = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<size_t>(len));
  BIO_free(bio);
  return out;
}

std::string derOf(X509* cert) {
  unsigned char* buf = nullptr;
  int len = i2d_X509(cert, &buf);
  std::string out(reinterpret_cast<char*>(buf), static_cast<size_t>(len));
  OPENSSL_free(buf);
  return out;
}

TEST(CertPool, IssuerNamedInBERIsFound) {
  // OpenSSL reads a SEQUENCE OF or SET OF in primitive form too, keeps the
  // name's bytes as they came and compares the name equal to its DER form:
  // in a root's subject or in a leaf's issuer, the index must find it alike.
  // (A root's own signature is not checked, so its bytes may change.)
  initOpenSSL();
  EVPPKeyPtr rootKey(EVP_EC_gen("P-256"));
  EVPPKeyPtr leafKey(EVP_EC_gen("P-256"));
  NamePtr rootName = nameOf(MBSTRING_UTF8, "Vantrel Test Root");
  NamePtr leafName = nameOf(MBSTRING_UTF8, "localhost");
  X509Ptr root = makeCert(rootName.get(), rootName.get(), rootKey.get(),
                          rootKey.get(), true, 1);
  X509Ptr leaf = makeCert(leafName.get(), rootName.get(), leafKey.get(),
                          rootKey.get(), false, 2);
  const std::string rootDer = derOf(root.get());
  std::optional<std::string_view> subject = certificateSubject(rootDer);
  ASSERT_TRUE(subject);
  size_t at = static_cast<size_t>(subject->data() - rootDer.data());
  ASSERT_EQ(rootDer[at], '\x30');
  ASSERT_EQ(rootDer[at + 2], '\x31');  // one-octet length
  auto rootWith = [&](size_t offset, char tag) {
    std::string der = rootDer;
    der[at + offset] = tag;
    return pemOfBytes(der);
  };
  // The leaf's issuer with its RDN in primitive form, signed that way.
  std::string issuerDer;
  {
    unsigned char* buf = nullptr;
    int len = i2d_X509_NAME(rootName.get(), &buf);
    issuerDer.assign(reinterpret_cast<char*>(buf), static_cast<size_t>(len));
    OPENSSL_free(buf);
  }
  ASSERT_EQ(issuerDer[2], '\x31');
  issuerDer[2] = '\x11';
  const auto* p = reinterpret_cast<const unsigned char*>(issuerDer.data());
  NamePtr berIssuer(
      d2i_X509_NAME(nullptr, &p, static_cast<long>(issuerDer.size())));
  ASSERT_TRUE(berIssuer) << "OpenSSL no longer reads a primitive SET OF";
  X509Ptr berLeaf = makeCert(leafName.get(), berIssuer.get(), leafKey.get(),
                             rootKey.get(), false, 3);
  ASSERT_EQ(derOf(berLeaf.get()).find(issuerDer) != std::string::npos, true);

  struct {
    const char* why;
    std::string roots;
    X509* leaf;
  } rows[] = {
      {"root's RDN a primitive SET (indexed)", rootWith(2, '\x11'), leaf.get()},
      {"root's name a primitive SEQUENCE (parsed)", rootWith(0, '\x10'),
       leaf.get()},
      {"leaf's issuer RDN a primitive SET", pemOf(root.get()), berLeaf.get()},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.why);
    CertPool pool;
    ASSERT_TRUE(pool.indexCertsFromPEM(unrelatedRoots(2) + row.roots));
    base::Result<void> r = verifyServerCertificate(
        pool.store(), row.leaf, nullptr, "localhost", VerifyOptions{});
    EXPECT_TRUE(r) << r.error().message();
  }
}

TEST(CertPool, HeldTextsAreSettledAsIndexingWouldSettleThem) {
  // The quick check for texts that repeat held certificates must answer as
  // indexing does whenever it answers at all, and add nothing.
  ASSERT_FALSE(certDir().empty());
  initOpenSSL();
  const std::string ca = readCert("ca.pem");
  const std::string other = readCert("other-ca.pem");
  const std::string client = readCert("client-ca.pem");
  const std::string broken = damaged(other);
  struct {
    const char* why;
    std::string text;
    bool quick;  // settled without indexing
  } rows[] = {
      {"one held block", ca, true},
      {"held blocks back to back", other + ca, true},
      {"a block that indexing passed over", broken, false},
      {"a block not held", ca + client, false},
      {"text before", "x\n" + ca, false},
      {"text after", ca + "x", false},
      {"CRLF line ends",
       [&] {
         std::string t;
         for (char c : ca)
           t += c == '\n' ? std::string("\r\n") : std::string(1, c);
         return t;
       }(),
       false},
      {"header line", withHeader(ca), false},
      {"empty", "", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.why);
    CertPool pool;
    ASSERT_TRUE(pool.indexCertsFromPEM(ca + other + broken));
    size_t before = CertPoolTestPeer::size(pool);
    std::optional<bool> held = pool.heldYield(row.text);
    EXPECT_EQ(held.has_value(), row.quick);
    CertPool fresh;
    ASSERT_TRUE(fresh.indexCertsFromPEM(ca + other + broken));
    bool yielded = fresh.indexCertsFromPEM(row.text);
    if (held) {
      EXPECT_EQ(*held, yielded);
      EXPECT_EQ(CertPoolTestPeer::size(fresh), before);
    }
  }
}

}  // namespace
}  // namespace vantrel::tls
