// Decoding a Workload API response: the first SVID, its key, the bundles,
// and every way the agent's bytes can be wrong.
#include "spiffe/x509_context.h"

#include <gtest/gtest.h>

#include <functional>

#include "certs/test_certs.h"
#include "tls/internal/cert_pool_test_peer.h"
#include "tls/pem.h"
#include "workload.pb.h"

namespace vantrel::spiffe {
namespace {

using vantrel::testing::certDir;
using vantrel::testing::readCert;

// der concatenates the DER of every PEM block of the named files.
std::string der(std::initializer_list<const char*> names) {
  // Blocks are joined with no separator and whatever their PEM label, so the same helper serves
  // certificates, chains and keys.
  std::string out;
  for (const char* name : names) {
    std::string pem = readCert(name);
    // A view into pem, which must stay alive through the loop; nextPEMBlock moves the view past
    // each block it returns.
    std::string_view rest = pem;
    while (auto block = tls::nextPEMBlock(rest)) out += block->bytes;
  }
  return out;
}

// Each test starts from the valid response(), changes some fields, and reads the outcome as one
// string through decoded().
class X509ContextTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipping in SetUp keeps the test body from running, so without certificates all tests of
    // this fixture are skipped, not failed.
    if (certDir().empty()) GTEST_SKIP() << "no test certificates";
  }

  // response is a valid answer: the EC client SVID of example.org with its
  // bundle, and other.org federated.
  static X509SVIDResponse response() {
    // Built anew on each call, so a test can alter its copy without touching another's.
    X509SVIDResponse r;
    X509SVID* svid = r.add_svids();
    svid->set_spiffe_id("spiffe://example.org/probe");
    svid->set_x509_svid(der({"svid-client.pem"}));
    svid->set_x509_svid_key(der({"svid-client.key"}));
    svid->set_bundle(der({"spiffe-ca.pem"}));
    FederatedBundle* fed = r.add_federated_bundles();
    // The key is the trust domain written as a SPIFFE ID; the RSA case below uses the bare name,
    // and both come out as "other.org".
    fed->set_key("spiffe://other.org");
    fed->set_value(der({"spiffe-other-ca.pem"}));
    return r;
  }

  static std::string decoded(const X509SVIDResponse& r) {
    // Goes through serialized bytes, so the message is parsed as it would be from the wire.
    auto c = decodeX509SVIDResponse(r.SerializeAsString());
    if (!c) return "error: " + c.error().message();
    std::string out =
        c->id.text() + " chain=" + std::to_string(c->svid->chain().size());
    // Shows the number of certificates in a pool, not which they are. The expected strings also
    // depend on the order in which the bundles are visited: example.org before other.org.
    for (const auto& [domain, pool] : c->bundles) {
      out += " " + domain + "=" +
             std::to_string(tls::CertPoolTestPeer::size(*pool));
    }
    return out;
  }
};

TEST_F(X509ContextTest, TakesTheFirstSVIDAndTheBundles) {
  EXPECT_EQ(decoded(response()),
            "spiffe://example.org/probe chain=1 example.org=1 other.org=1");

  // The first SVID counts, whatever the others and the spiffe_id field say.
  X509SVIDResponse two = response();
  // The result must still say /probe: the ID is read from the certificate, not from this field.
  two.mutable_svids(0)->set_spiffe_id("spiffe://example.org/elsewhere");
  *two.add_svids() = two.svids(0);
  // The same kind of junk in the first SVID is refused, so success here shows that the second
  // chain is not parsed.
  two.mutable_svids(1)->set_x509_svid("junk");
  EXPECT_EQ(decoded(two),
            "spiffe://example.org/probe chain=1 example.org=1 other.org=1");

  // RSA keys, chains with intermediates, bundles of several certificates,
  // federated keys as bare names; a federated bundle for our own trust
  // domain does not replace the SVID's.
  X509SVIDResponse rsa = response();
  // Leaf and issuer make the chain of 2 in the expected text.
  rsa.mutable_svids(0)->set_x509_svid(der({"svid-client-rsa.pem", "ca.pem"}));
  rsa.mutable_svids(0)->set_x509_svid_key(der({"svid-client-rsa.key"}));
  rsa.mutable_svids(0)->set_bundle(der({"spiffe-ca.pem", "ca.pem"}));
  rsa.mutable_federated_bundles(0)->set_key("other.org");
  // The SVID's own bundle holds 2 certificates. Adding this one to it would raise the count above
  // 2, so example.org=2 shows that the entry was not merged in.
  FederatedBundle* own = rsa.add_federated_bundles();
  own->set_key("example.org");
  own->set_value(der({"other-ca.pem"}));
  EXPECT_EQ(decoded(rsa),
            "spiffe://example.org/probe chain=2 example.org=2 other.org=1");
}

// A row makes one change to a valid response and states the error it must cause, so the message
// shows which check refused it.
TEST_F(X509ContextTest, Refusals) {
  using Change = std::function<void(X509SVIDResponse&)>;
  auto svid = [](X509SVIDResponse& r) { return r.mutable_svids(0); };
  std::string cert = der({"svid-client.pem"});
  // leaf makes the SVID the named certificate with its key.
  auto leaf = [&](std::string name) -> Change {
    // Captures by value, because the returned function runs after leaf has ended and its name
    // parameter is gone.
    return [svid, name](X509SVIDResponse& r) {
      // The joined name is a temporary that lives until the end of this statement, long enough for
      // der to read the file.
      svid(r)->set_x509_svid(der({(name + ".pem").c_str()}));
      svid(r)->set_x509_svid_key(der({(name + ".key").c_str()}));
    };
  };
  struct {
    const char* name;
    Change change;
    // Written without the "error: " that decoded() puts in front.
    std::string want;
  } rows[] = {
      {"no SVID", [](X509SVIDResponse& r) { r.clear_svids(); },
       "the response holds no X.509 SVID"},
      {"empty chain", [&](X509SVIDResponse& r) { svid(r)->clear_x509_svid(); },
       "the SVID's certificate chain is empty"},
      {"chain not DER",
       [&](X509SVIDResponse& r) { svid(r)->set_x509_svid("not a cert"); },
       "the SVID's certificate chain: x509: malformed certificate: not a DER "
       "SEQUENCE"},
      {"chain cut short",
       [&](X509SVIDResponse& r) {
         // The outer SEQUENCE now promises one byte more than there is.
         svid(r)->set_x509_svid(cert.substr(0, cert.size() - 1));
       },
       "the SVID's certificate chain: x509: malformed certificate: not a DER "
       "SEQUENCE"},
      {"bytes after the chain",
       [&](X509SVIDResponse& r) { svid(r)->set_x509_svid(cert + "\x30"); },
       "the SVID's certificate chain: x509: malformed certificate: not a DER "
       "SEQUENCE"},
      {"chain too long",
       [&](X509SVIDResponse& r) {
         std::string many;
         // One more than the limit of 16. The certificates are valid, so the count is the sole
         // fault.
         for (int i = 0; i < 17; ++i) many += cert;
         svid(r)->set_x509_svid(many);
       },
       "the SVID's certificate chain holds more than 16 certificates"},
      {"key not DER",
       [&](X509SVIDResponse& r) { svid(r)->set_x509_svid_key("junk"); },
       "the SVID's private key: tls: failed to parse private key"},
      {"no key", [&](X509SVIDResponse& r) { svid(r)->clear_x509_svid_key(); },
       "the SVID's private key: tls: failed to parse private key"},
      {"another certificate's key",
       [&](X509SVIDResponse& r) {
         // A key of the same type as the certificate's, so the mismatch is found in the key
         // itself; the RSA row below is already refused for its type.
         svid(r)->set_x509_svid_key(der({"svid-server.key"}));
       },
       "the SVID's private key does not match its certificate: tls: private "
       "key does not match public key"},
      {"an RSA key for an EC certificate",
       [&](X509SVIDResponse& r) {
         svid(r)->set_x509_svid_key(der({"svid-client-rsa.key"}));
       },
       "the SVID's private key does not match its certificate: tls: private "
       "key type does not match public key type"},
      {"no SPIFFE ID", leaf("svid-no-uri"),
       "the SVID's certificate: certificate has no URI SAN"},
      // Not a leaf SVID: no server would take it.
      {"a CA certificate", leaf("svid-ca"),
       "the SVID's certificate is a CA certificate"},
      {"key usage keyCertSign", leaf("svid-cert-sign"),
       "the SVID's certificate may sign certificates (key usage "
       "keyCertSign)"},
      {"the trust domain's ID", leaf("svid-root-id"),
       "the SVID's certificate has the ID \"spiffe://example.org\", which "
       "has no path (it names the trust domain, not a workload)"},
      {"no bundle", [&](X509SVIDResponse& r) { svid(r)->clear_bundle(); },
       "the SVID's trust bundle is empty"},
      {"bundle not DER",
       [&](X509SVIDResponse& r) {
         // Well-formed DER, a SEQUENCE of 3 bytes holding the INTEGER 1, but no certificate. It
         // gets past the "not a DER SEQUENCE" check and fails in the parser behind it, whose
         // reason follows the expected text.
         svid(r)->set_bundle("\x30\x03\x02\x01\x01");
       },
       "the SVID's trust bundle: x509: malformed certificate: "},
      {"federated key not a trust domain",
       [](X509SVIDResponse& r) {
         r.mutable_federated_bundles(0)->set_key("spiffe://other.org/x");
       },
       "federated bundle \"spiffe://other.org/x\": invalid trust domain: "
       "trust domain ID has a path"},
      {"federated key not UTF-8",
       [](X509SVIDResponse& r) {
         // The bytes must reach the trust domain check, not fail the decoding of the message, and
         // the error shows them escaped: byte 0xff as \xff and the line break as \n.
         r.mutable_federated_bundles(0)->set_key("\xff\n");
       },
       "federated bundle \"\\xff\\n\": invalid trust domain: trust domain "
       "characters are limited to lowercase letters, numbers, dots, dashes, "
       "and underscores"},
      {"federated bundle empty",
       [](X509SVIDResponse& r) {
         // The entry and its key remain, so the error can still name the bundle, spelled as it was
         // sent.
         r.mutable_federated_bundles(0)->clear_value();
       },
       "federated bundle \"spiffe://other.org\" is empty"},
      {"bundles too large",
       [&](X509SVIDResponse& r) {
         std::string many;
         std::string ca = der({"spiffe-ca.pem"});
         // One past the limit of 1000 in the SVID's bundle alone, before the federated one is
         // counted.
         for (int i = 0; i < 1001; ++i) many += ca;
         svid(r)->set_bundle(many);
       },
       "the trust bundles hold more than 1000 certificates"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    X509SVIDResponse r = response();
    row.change(r);
    // The comparison below takes the expected length plus 7, the length of "error: ", so text
    // after the expected part goes unchecked.
    std::string got = decoded(r);
    // OpenSSL's own reasons follow some texts; compare up to them.
    EXPECT_EQ(got.substr(0, row.want.size() + 7), "error: " + row.want);
  }
}

TEST_F(X509ContextTest, NotAResponse) {
  // The first input announces field 1 with 5 bytes and then ends, the second is a field tag cut
  // off after its first byte; neither is a complete message.
  for (std::string bytes : {std::string("\x0a\x05", 2), std::string("\xff")}) {
    auto c = decodeX509SVIDResponse(bytes);
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().message(),
              "the response does not decode as an X509SVIDResponse");
  }
  // An empty message is a response without SVIDs.
  auto empty = decodeX509SVIDResponse("");
  // Zero bytes are a valid protobuf message with no fields set, so the refusal comes from the SVID
  // check and not from the decoding.
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "the response holds no X.509 SVID");
}

}  // namespace
}  // namespace vantrel::spiffe
