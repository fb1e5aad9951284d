// Tests of client key pair loading: every message, byte for byte.
#include "tls/key_pair.h"

#include <gtest/gtest.h>

#include <string>

#include "certs/test_certs.h"

namespace vantrel::tls {
namespace {

using vantrel::testing::certDir;
using vantrel::testing::certPath;
using vantrel::testing::readCert;

// Wraps b64 in BEGIN and END lines as it stands, without encoding it. The default "aGk=" decodes
// to the two bytes "hi": well-formed PEM that is neither a certificate nor a key, so a row built
// with it gets past the PEM layer and fails at the type check or in the parser.
std::string block(const std::string& type, const std::string& b64 = "aGk=") {
  return "-----BEGIN " + type + "-----\n" + b64 + "\n-----END " + type +
         "-----\n";
}

// Each row makes one keyPairFromPEM call, and want selects the check: empty means the pair must
// load, "x509:" means the message needs only that prefix, and anything else must equal the message
// exactly. Rewording a message in the loader therefore breaks its row here.
TEST(KeyPairFromPEM, Messages) {
  // Without this stop, a missing certificate directory would show up as a long list of wrong
  // messages instead of its one cause.
  ASSERT_FALSE(certDir().empty()) << "test certificates could not be made";
  const std::string cert = readCert("client.pem");
  const std::string key = readCert("client.key");
  const std::string ecKey = readCert("client-ec.key");
  struct {
    const char* why;
    std::string certPEM;
    // A key block is recognised by the end of its type, with the space counted in: "EC PRIVATE
    // KEY" is taken as a key, while "XPRIVATE KEY" is skipped and reported like any unrelated
    // block.
    std::string keyPEM;
    // Skipped types are listed in input order with one space between them, so a CERTIFICATE block
    // followed by a FOO block gives [CERTIFICATE FOO]. Types may contain spaces themselves, as in
    // [EC PARAMETERS EC PRIVATE KEY].
    std::string want;  // empty: accepted
  } rows[] = {
      // certificate input
      {"no PEM in cert", "just text\n", key,
       "tls: failed to find any PEM data in certificate input"},
      {"inputs switched", key, cert,
       "tls: failed to find certificate PEM data in certificate input, but "
       "did find a private key; PEM inputs may have been switched"},
      {"EC PARAMETERS and EC PRIVATE KEY, no certificate",
       readCert("client-ec-params.key"), key,
       "tls: failed to find \"CERTIFICATE\" PEM block in certificate input "
       "after skipping PEM blocks of the following types: [EC PARAMETERS EC "
       "PRIVATE KEY]"},
      {"one unrelated block", block("X509 CRL"), key,
       "tls: failed to find \"CERTIFICATE\" PEM block in certificate input "
       "after skipping PEM blocks of the following types: [X509 CRL]"},
      // key input
      {"no PEM in key", cert, "",
       "tls: failed to find any PEM data in key input"},
      {"certificate as key", cert, cert,
       "tls: found a certificate rather than a key in the PEM for the private "
       "key"},
      {"other blocks in key", cert, block("CERTIFICATE") + block("FOO"),
       "tls: failed to find PEM block with type ending in \"PRIVATE KEY\" in "
       "key input after skipping PEM blocks of the following types: "
       "[CERTIFICATE FOO]"},
      {"PRIVATEKEY without space is not a key", cert, block("XPRIVATE KEY"),
       "tls: failed to find PEM block with type ending in \"PRIVATE KEY\" in "
       "key input after skipping PEM blocks of the following types: "
       "[XPRIVATE KEY]"},
      // parsing
      {"damaged certificate", block("CERTIFICATE", "MAMCAQA="), key, "x509:"},
      {"damaged key", cert, block("PRIVATE KEY"),
       "tls: failed to parse private key"},
      {"encrypted PKCS #8", cert, readCert("client-enc.key"),
       "tls: failed to parse private key"},
      {"legacy-encrypted PKCS #1", cert, readCert("client-enc-legacy.key"),
       "tls: failed to parse private key"},
      {"Ed25519 key", readCert("ed25519.pem"), readCert("ed25519.key"),
       "tls: failed to parse private key"},
      // matching
      {"Ed25519 certificate, RSA key", readCert("ed25519.pem"), key,
       "tls: unknown public key algorithm"},
      {"key of another RSA certificate", readCert("server-rsa.pem"), key,
       "tls: private key does not match public key"},
      {"key of another EC certificate", readCert("server.pem"), ecKey,
       "tls: private key does not match public key"},
      {"ECDSA key for an RSA certificate", cert, ecKey,
       "tls: private key type does not match public key type"},
      {"RSA key for an ECDSA certificate", readCert("client-ec.pem"), key,
       "tls: private key type does not match public key type"},
      // accepted forms
      {"PKCS #8 RSA", cert, key, ""},
      {"PKCS #1 RSA", cert, readCert("client-pkcs1.key"), ""},
      {"SEC 1 EC", readCert("client-ec.pem"), ecKey, ""},
      {"EC PARAMETERS first", readCert("client-ec.pem"),
       readCert("client-ec-params.key"), ""},
      {"text and headers around", "hello\n" + cert + "bye\n",
       "x\n" + block("FOO") + key, ""},
      {"one file holding both", cert + key, cert + key, ""},
      {"one file holding both, key first", key + cert, key + cert, ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.why);
    auto pair = keyPairFromPEM(row.certPEM, row.keyPEM);
    if (row.want.empty()) {
      EXPECT_TRUE(pair) << pair.error().message();
    } else if (row.want == "x509:") {
      // The assertion has to come before error() is read, since there is an error only when
      // loading failed. It leaves the whole test, so later rows do not run after such a failure.
      ASSERT_FALSE(pair);
      // Only the prefix is fixed; the parser's own text after "x509: " may change without breaking
      // the row.
      EXPECT_TRUE(pair.error().message().starts_with("x509: "))
          << pair.error().message();
    } else {
      ASSERT_FALSE(pair);
      EXPECT_EQ(pair.error().message(), row.want);
    }
  }
}

// The file holds the leaf first and then its intermediate, and chain() must keep that order:
// leaf() gives localhost and index 1 gives the intermediate.
TEST(KeyPairFromPEM, ChainInFileOrder) {
  ASSERT_FALSE(certDir().empty());
  auto pair = keyPairFromPEM(readCert("server-ica-chain.pem"),
                             readCert("server-ica.key"));
  ASSERT_TRUE(pair) << pair.error().message();
  // Checked with ASSERT because chain()[1] below is valid only with two entries.
  ASSERT_EQ((*pair)->chain().size(), 2u);
  // X509_NAME_oneline writes the "/CN=..." form into buf and cuts it to the buffer size. The
  // result is copied into a string because buf ends with the lambda.
  auto subject = [](X509* c) {
    char buf[256];
    X509_NAME_oneline(X509_get_subject_name(c), buf, sizeof buf);
    return std::string(buf);
  };
  EXPECT_EQ(subject((*pair)->leaf()), "/CN=localhost");
  EXPECT_EQ(subject((*pair)->chain()[1].get()),
            "/CN=vantrel test intermediate");
}

// The rows also fix the order of reading: with both paths missing, the message names the
// certificate file. A directory can be opened but not read, so its message starts with "read"
// where the missing files give "open".
TEST(LoadKeyPair, ReadErrors) {
  ASSERT_FALSE(certDir().empty());
  struct {
    std::string cert, key, want;
  } rows[] = {
      {"/nonexistent/c.pem", "/nonexistent/k.pem",
       "open /nonexistent/c.pem: no such file or directory"},
      {certPath("client.pem"), "/nonexistent/k.pem",
       "open /nonexistent/k.pem: no such file or directory"},
      {certDir(), certPath("client.key"),
       "read " + certDir() + ": is a directory"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.cert + " " + row.key);
    auto pair = loadKeyPair(row.cert, row.key);
    ASSERT_FALSE(pair);
    EXPECT_EQ(pair.error().message(), row.want);
  }
  // The counterpart to the rows above: with two good paths the same call succeeds, so the failures
  // come from the paths alone.
  EXPECT_TRUE(loadKeyPair(certPath("client.pem"), certPath("client.key")));
}

}  // namespace
}  // namespace vantrel::tls
