// Tests of buildCredentials: the failure texts, byte for byte, and what the
// credentials hold.
#include "tls_credentials.h"

#include <gtest/gtest.h>

#include <string>

#include "certs/test_certs.h"
#include "tls/cert_pool.h"
#include "tls/internal/cert_pool_test_peer.h"

namespace vantrel {
namespace {

using vantrel::testing::certDir;
using vantrel::testing::certPath;
using vantrel::testing::writeFile;

// Every row calls buildCredentials with verification on and no server name, and passes only if the
// call fails with exactly the text in want. Names such as ca.pem-missing and k-missing are
// relative, so they must not exist in the working directory.
TEST(BuildCredentials, Failures) {
  // Stop here if there is no directory: with an empty dir the two files written below would land
  // in the root of the file system, as /header-only.pem and /empty.pem.
  ASSERT_FALSE(certDir().empty()) << "test certificates could not be made";
  const std::string dir = certDir();
  const std::string keyOnly = certPath("ca.key");
  const std::string headerOnly = dir + "/header-only.pem";
  std::string ca = vantrel::testing::readCert("ca.pem");
  // The insert goes right behind the first newline, so the header line and its blank line stand
  // inside the PEM block, after its opening line. It changes ca in place, and the changed text is
  // what gets written.
  writeFile(headerOnly, ca.insert(ca.find('\n') + 1, "Comment: x\n\n"));
  const std::string empty = dir + "/empty.pem";
  writeFile(empty, "");
  struct {
    const char* why;
    std::string ca, cert, key;
    std::string want;
  } rows[] = {
      {"missing CA file", "ca.pem-missing", "", "",
       "failed to load root CA certificates from file (ca.pem-missing) "
       "error=open ca.pem-missing: no such file or directory"},
      {"CA file is a directory", dir, "", "",
       "failed to load root CA certificates from file (" + dir +
           ") error=read " + dir + ": is a directory"},
      {"empty CA file", empty, "", "",
       "no root CA certs parsed from file " + empty},
      {"CA file with only a key", keyOnly, "", "",
       "no root CA certs parsed from file " + keyOnly},
      {"CA file with header-carrying blocks", headerOnly, "", "",
       "no root CA certs parsed from file " + headerOnly},
      {"missing cert and key: the cert is reported", "", "c-missing",
       "k-missing",
       "failed to load tls client cert/key pair. error=open c-missing: no "
       "such file or directory"},
      {"missing key", "", certPath("client.pem"), "k-missing",
       "failed to load tls client cert/key pair. error=open k-missing: no "
       "such file or directory"},
      {"switched inputs", "", certPath("client.key"), certPath("client.pem"),
       "failed to load tls client cert/key pair. error=tls: failed to find "
       "certificate PEM data in certificate input, but did find a private "
       "key; PEM inputs may have been switched"},
      {"bad key pair and bad CA: the key pair is reported", empty,
       certPath("client.pem"), certPath("server.key"),
       "failed to load tls client cert/key pair. error=tls: private key type "
       "does not match public key type"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.why);
    auto creds =
        buildCredentials(/*skipVerify=*/false, row.ca, row.cert, row.key, "");
    // ASSERT rather than EXPECT, because error() is read next and a success has none. A row that
    // succeeds therefore ends the test, and the rows after it are not run.
    ASSERT_FALSE(creds);
    EXPECT_EQ(creds.error().message(), row.want);
  }
}

TEST(BuildCredentials, Settings) {
  ASSERT_FALSE(certDir().empty());
  // Verification skipped: the CA path is not looked at, the name is kept.
  auto skip = buildCredentials(true, "missing.pem", "", "", "name.test");
  // The lines below dereference skip, so a failure has to end the test here, with its message
  // printed.
  ASSERT_TRUE(skip) << skip.error().message();
  EXPECT_TRUE((*skip)->settings().insecureSkipVerify);
  EXPECT_EQ((*skip)->settings().roots, nullptr);
  EXPECT_EQ((*skip)->serverName(), "name.test");
  EXPECT_EQ((*skip)->settings().nextProtos, std::vector<std::string>{"h2"});

  // Only one of cert and key: no key pair is loaded.
  auto half = buildCredentials(false, "", "missing.pem", "", "");
  // Success shows that the path was not opened: in the test above, a missing cert file given
  // together with a key is a failure.
  ASSERT_TRUE(half) << half.error().message();
  EXPECT_TRUE((*half)->settings().certificates.empty());
  EXPECT_EQ((*half)->settings().roots, nullptr);  // the system store
  EXPECT_EQ((*half)->serverName(), "");

  auto full =
      buildCredentials(false, certPath("ca.pem"), certPath("client.pem"),
                       certPath("client.key"), "");
  ASSERT_TRUE(full) << full.error().message();
  EXPECT_EQ((*full)->settings().certificates.size(), 1u);
  // The pool is dereferenced on the next line, so a null one must stop the test first.
  ASSERT_NE((*full)->settings().roots, nullptr);
  EXPECT_EQ(tls::CertPoolTestPeer::size(*(*full)->settings().roots), 1u);
}

}  // namespace
}  // namespace vantrel
