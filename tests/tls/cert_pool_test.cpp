// Tests of certificate sets and of the system trust store rules.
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
#include "tls/internal/cert_pool_test_peer.h"
#include "tls/trust_store.h"
#include "tls/verify.h"

namespace vantrel::tls {
namespace {

using vantrel::testing::certDir;
using vantrel::testing::readCert;
using vantrel::testing::writeFile;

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

class TrustStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(certDir().empty());
    char tmpl[] = "/tmp/vantrel-store-XXXXXX";
    ASSERT_TRUE(mkdtemp(tmpl));
    dir_ = tmpl;
  }
  void TearDown() override {
    unsetenv("SSL_CERT_FILE");
    unsetenv("SSL_CERT_DIR");
    if (!dir_.empty()) {
      chmod((dir_ + "/locked").c_str(), 0700);
      std::string cmd = "rm -rf '" + dir_ + "'";
      EXPECT_EQ(system(cmd.c_str()), 0);
    }
  }
  std::string path(const std::string& name) const { return dir_ + "/" + name; }
  std::string dir_;
};

TEST_F(TrustStoreTest, SourcesFromEnvironment) {
  unsetenv("SSL_CERT_FILE");
  unsetenv("SSL_CERT_DIR");
  TrustStoreSources defaults = trustStoreSources();
  EXPECT_EQ(defaults.files,
            (std::vector<std::string>{
                "/etc/ssl/certs/ca-certificates.crt",
                "/etc/pki/tls/certs/ca-bundle.crt", "/etc/ssl/ca-bundle.pem",
                "/etc/pki/tls/cacert.pem",
                "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem"}));
  EXPECT_EQ(defaults.dirs, (std::vector<std::string>{
                               "/etc/ssl/certs", "/system/etc/security/cacerts",
                               "/usr/local/share/certs", "/etc/pki/tls/certs",
                               "/etc/openssl/certs"}));

  setenv("SSL_CERT_FILE", "/x/bundle.pem", 1);
  setenv("SSL_CERT_DIR", "/a:/b", 1);  // one path, not a list
  TrustStoreSources set = trustStoreSources();
  EXPECT_EQ(set.files, std::vector<std::string>{"/x/bundle.pem"});
  EXPECT_EQ(set.dirs, std::vector<std::string>{"/a:/b"});

  setenv("SSL_CERT_FILE", "", 1);
  setenv("SSL_CERT_DIR", "", 1);
  EXPECT_EQ(trustStoreSources().files.size(), 5u);
  EXPECT_EQ(trustStoreSources().dirs.size(), 5u);
}

TEST_F(TrustStoreTest, LoadRules) {
  const std::string ca = readCert("ca.pem");
  const std::string other = readCert("other-ca.pem");
  const std::string client = readCert("client-ca.pem");
  writeFile(path("ca.pem"), ca);
  writeFile(path("other.pem"), other);
  writeFile(path("junk.pem"), "no certificates here\n");
  mkdir(path("d1").c_str(), 0700);
  writeFile(path("d1/a.pem"), other);
  writeFile(path("d1/b.txt"), "junk");
  mkdir(path("d1/sub").c_str(), 0700);  // an entry that cannot be read
  mkdir(path("d2").c_str(), 0700);
  writeFile(path("d2/c.pem"), client);
  mkdir(path("empty").c_str(), 0700);
  mkdir(path("d3").c_str(), 0700);
  writeFile(path("d3/junk"), "nothing");
  // A candidate that exists but cannot be read. Root reads anything, so it
  // is a directory given as a file.
  mkdir(path("locked").c_str(), 0700);
  // Debian's layout: the bundle itself and links to files read before.
  mkdir(path("links").c_str(), 0700);
  symlink(path("ca.pem").c_str(), path("links/hash.0").c_str());
  symlink(path("ca.pem").c_str(), path("links/ca.pem").c_str());

  const std::string missing = path("missing");
  struct {
    const char* why;
    std::vector<std::string> files, dirs;
    size_t size;       // certificates in the store
    bool unavailable;  // the store cannot be used
  } rows[] = {
      {"first readable file only",
       {missing, path("ca.pem"), path("other.pem")},
       {},
       1,
       false},
      {"file and directory add up", {path("ca.pem")}, {path("d1")}, 2, false},
      {"first directory with a certificate wins",
       {},
       {missing, path("empty"), path("d3"), path("d1"), path("d2")},
       1,
       false},
      {"duplicates count as yielded",
       {path("other.pem")},
       {path("d1"), path("d2")},
       1,
       false},
      {"readable file without certificates",
       {path("junk.pem"), path("ca.pem")},
       {},
       0,
       false},
      {"nothing exists: empty store", {missing}, {missing}, 0, false},
      {"unreadable candidate, nothing added: unavailable",
       {path("locked"), missing},
       {missing},
       0,
       true},
      {"unreadable candidate but certificates found",
       {path("locked"), path("ca.pem")},
       {},
       1,
       false},
      {"a file given as directory", {}, {path("ca.pem")}, 0, true},
      {"links to a file read before yield its certificates",
       {path("ca.pem")},
       {path("links"), path("d2")},
       1,
       false},
      {"links only", {}, {path("links"), path("d2")}, 1, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.why);
    auto store = loadTrustStore({row.files, row.dirs});
    if (row.unavailable) {
      EXPECT_FALSE(store);
      continue;
    }
    ASSERT_TRUE(store) << store.error().message();
    EXPECT_EQ(CertPoolTestPeer::size(**store), row.size);
  }
}

TEST_F(TrustStoreTest, EnvironmentFileSkipsDefaultFilesButNotDirectories) {
  writeFile(path("bundle.pem"), readCert("ca.pem"));
  mkdir(path("dir").c_str(), 0700);
  writeFile(path("dir/x.pem"), readCert("other-ca.pem"));
  setenv("SSL_CERT_FILE", path("bundle.pem").c_str(), 1);
  setenv("SSL_CERT_DIR", path("dir").c_str(), 1);
  auto store = loadTrustStore(trustStoreSources());
  ASSERT_TRUE(store) << store.error().message();
  EXPECT_EQ(CertPoolTestPeer::size(**store), 2u);
}

}  // namespace
}  // namespace vantrel::tls
