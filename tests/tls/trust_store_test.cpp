// The system trust store: where it is read from, and which bundle files and
// certificate directories its load takes.
#include "tls/trust_store.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "certs/test_certs.h"
#include "tls/internal/cert_pool_test_peer.h"

namespace vantrel::tls {
namespace {

using vantrel::testing::certDir;
using vantrel::testing::readCert;
using vantrel::testing::writeFile;

// Gives each test its own temporary directory and clears the two environment variables afterwards.
// They belong to the whole process, so a value left set would reach the tests that run later.
class TrustStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(certDir().empty());
    // A writable array, because mkdtemp replaces the X characters in place.
    char tmpl[] = "/tmp/vantrel-store-XXXXXX";
    ASSERT_TRUE(mkdtemp(tmpl));
    dir_ = tmpl;
  }
  void TearDown() override {
    unsetenv("SSL_CERT_FILE");
    unsetenv("SSL_CERT_DIR");
    // dir_ is still empty when SetUp stopped early; the paths built from it would then start at
    // the file system root.
    if (!dir_.empty()) {
      // The result is not checked because LoadRules is the one test that creates this directory.
      chmod((dir_ + "/locked").c_str(), 0700);
      std::string cmd = "rm -rf '" + dir_ + "'";
      EXPECT_EQ(system(cmd.c_str()), 0);
    }
  }
  std::string path(const std::string& name) const { return dir_ + "/" + name; }
  std::string dir_;
};

TEST_F(TrustStoreTest, SourcesFromEnvironment) {
  // Cleared first, because the shell that runs the tests may have set either variable.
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

  // A variable that is set replaces its whole default list with a single entry.
  setenv("SSL_CERT_FILE", "/x/bundle.pem", 1);
  setenv("SSL_CERT_DIR", "/a:/b", 1);  // one path, not a list
  TrustStoreSources set = trustStoreSources();
  EXPECT_EQ(set.files, std::vector<std::string>{"/x/bundle.pem"});
  EXPECT_EQ(set.dirs, std::vector<std::string>{"/a:/b"});

  // An empty value counts as unset, so both lists fall back to their five defaults.
  setenv("SSL_CERT_FILE", "", 1);
  setenv("SSL_CERT_DIR", "", 1);
  EXPECT_EQ(trustStoreSources().files.size(), 5u);
  EXPECT_EQ(trustStoreSources().dirs.size(), 5u);
}

// The two searches stop at different points. Files end at the first one that can be read, even
// without certificates: junk.pem before ca.pem gives 0. Directories go on until one yields a
// certificate, so empty and d3 are passed over and d1 is used.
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
  // Rows that use d1 still load, so one bad entry does not spoil its directory.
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
  // Both links lead to the same certificate, so the "links only" row expects 1. That also shows d2
  // was not tried, since its client CA would make it 2.
  symlink(path("ca.pem").c_str(), path("links/hash.0").c_str());
  symlink(path("ca.pem").c_str(), path("links/ca.pem").c_str());

  const std::string missing = path("missing");
  struct {
    const char* why;
    std::vector<std::string> files, dirs;
    // Counts distinct certificates. In the duplicates row, d1 repeats the one from other.pem and
    // adds nothing, yet it ends the directory search; going on to d2 would give 2.
    size_t size;       // certificates in the store
    // True when a candidate exists but cannot be read and no certificate was found elsewhere.
    // Missing paths alone give an empty store, and locked followed by ca.pem still loads 1.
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
  // Set as well, so that the machine's own certificate directories cannot change the count.
  setenv("SSL_CERT_DIR", path("dir").c_str(), 1);
  auto store = loadTrustStore(trustStoreSources());
  ASSERT_TRUE(store) << store.error().message();
  // The two files hold different CAs, so 2 means both sources were read; 1 would mean that one
  // switched off the other.
  EXPECT_EQ(CertPoolTestPeer::size(**store), 2u);
}

}  // namespace
}  // namespace vantrel::tls
