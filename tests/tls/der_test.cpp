// Tests of the DER walker: certificate subjects and name keys, checked
// against OpenSSL's own parse on certificates made by the openssl tool.
#include "tls/der.h"

#include <gtest/gtest.h>
#include <openssl/x509.h>
#include <stdlib.h>

#include <algorithm>
#include <fstream>
#include <initializer_list>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "tls/openssl.h"

namespace vantrel::tls {
namespace {

// The certificates, made once for the suite in a temporary directory.
class DERTest : public ::testing::Test {
 protected:
  struct Made {
    const char* why;
    std::string der;
  };

  // The order matters: the recipes name the keys and the request by relative path, so the
  // directory comes first, then the keys, then the request, then the certificates.
  static void SetUpTestSuite() {
    char tmpl[] = "/tmp/vantrel-der-XXXXXX";
    ASSERT_TRUE(mkdtemp(tmpl));
    dir_ = tmpl;
    // Four attributes of 60 characters make at least 240 bytes of name, above the 127 that a
    // one-octet length can express, so the name's SEQUENCE needs a long-form length.
    std::string longValue(60, 'x');  // attributes stop at 64 characters
    struct {
      const char* why;
      // Holds the arguments without an output; the loop below adds the DER format and the file
      // name to each.
      std::string command;
    } recipes[] = {
        {"v3, EC",
         "req -x509 -new -key ec.key -subj '/CN=v3 root/O=Example' -days 2"},
        {"v1", "x509 -req -in ec.csr -signkey ec.key -days 2"},
        {"long names (long-form lengths)",
         "req -x509 -new -key ec.key -days 2 -subj '/CN=" + longValue +
             "/O=" + longValue + "/OU=" + longValue + "/L=" + longValue + "'"},
        {"multi-valued RDN",
         "req -x509 -new -key ec.key -days 2 -multivalue-rdn "
         "-subj '/CN=a+O=b/C=DE'"},
        {"UTF-8 names",
         "req -x509 -new -key ec.key -days 2 -utf8 "
         "-subj '/CN=Z\xc3\xbcrich Root/O=\xc3\x9cn\xc3\xaf"
         "c\xc3\xb6"
         "de'"},
        {"RSA key", "req -x509 -new -key rsa.key -days 2 -subj '/CN=rsa root'"},
    };
    ASSERT_EQ(run("genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "
                  "ec.key"),
              0);
    ASSERT_EQ(run("genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out "
                  "rsa.key"),
              0);
    ASSERT_EQ(run("req -new -key ec.key -subj '/CN=v1 leaf' -out ec.csr"), 0);
    made_ = new std::vector<Made>;
    for (const auto& r : recipes) {
      // Each recipe writes the same out.der, so its bytes are read into memory before the next one
      // runs.
      ASSERT_EQ(run(r.command + " -outform DER -out out.der"), 0) << r.why;
      std::ifstream in(dir_ + "/out.der", std::ios::binary);
      std::ostringstream s;
      s << in.rdbuf();
      made_->push_back({r.why, s.str()});
    }
  }

  // The tests read the certificates from made_, so the vector and the directory can go only once
  // the whole suite has run.
  static void TearDownTestSuite() {
    delete made_;
    made_ = nullptr;
    std::string cmd = "rm -rf '" + dir_ + "'";
    EXPECT_EQ(system(cmd.c_str()), 0);
  }

  // Runs openssl inside dir_ and returns the status of system(), which is 0 on success. The
  // arguments pass through a shell, which is why the recipes put the -subj values in single
  // quotes. Error output is collected in openssl.log in the same directory.
  static int run(const std::string& args) {
    std::string cmd =
        "cd '" + dir_ + "' && openssl " + args + " 2>>openssl.log";
    return system(cmd.c_str());
  }

  // subjectOf is OpenSSL's encoding of the subject of der.
  static std::string subjectOf(const std::string& der) {
    base::Result<X509Ptr> cert = parseCertificate(der);
    // Neither this text nor the one below can equal an encoded name, which begins with the byte
    // 0x30, so a failed parse shows up as a mismatch in the caller.
    if (!cert) return "unparsable";
    const unsigned char* p = nullptr;
    size_t len = 0;
    if (X509_NAME_get0_der(X509_get_subject_name(cert->get()), &p, &len) != 1) {
      return "no subject";
    }
    // p points into memory owned by cert, which is freed on return, so the bytes are copied.
    return std::string(reinterpret_cast<const char*>(p), len);
  }

  static inline std::string dir_;
  // Filled by SetUpTestSuite and shared by the tests, which only read it.
  static inline std::vector<Made>* made_ = nullptr;
};

TEST_F(DERTest, SubjectMatchesOpenSSL) {
  for (const Made& m : *made_) {
    SCOPED_TRACE(m.why);
    std::optional<std::string_view> subject = certificateSubject(m.der);
    ASSERT_TRUE(subject);
    // The whole encoding is compared, tag and length included, so a view that started at the
    // name's content would not match.
    EXPECT_EQ(std::string(*subject), subjectOf(m.der));
  }
}

TEST_F(DERTest, PrefixScanAsksForMoreOrFinds) {
  for (const Made& m : *made_) {
    SCOPED_TRACE(m.why);
    std::string want = subjectOf(m.der);
    // Length 0 and the full length are both included. At the full length the scan is told that the
    // input is complete.
    for (size_t len = 0; len <= m.der.size(); ++len) {
      std::string_view prefix = std::string_view(m.der).substr(0, len);
      SubjectScan scan = scanCertificateSubject(prefix, len == m.der.size());
      if (scan.subject.empty()) {
        // need is a total counted from the certificate's start, not a number of further bytes, so
        // it must exceed len. At the full length a scan that finds nothing fails here as well,
        // since it may then ask for nothing more.
        ASSERT_GT(scan.need, len) << "at " << len;
      } else {
        // A subject found in a prefix must be the whole one, never a piece that ends where the
        // prefix does.
        ASSERT_EQ(std::string(scan.subject), want) << "at " << len;
      }
    }
  }
}

TEST_F(DERTest, MalformedHasNoSubject) {
  const std::string good = (*made_)[0].der;
  // Works on a copy, so each row differs from the good certificate in one place.
  auto with = [&](size_t at, char byte) {
    std::string d = good;
    d[at] = byte;
    return d;
  };
  // The offsets rest on an outer header of four bytes: tag, 0x82 and two length octets. Byte 4 is
  // then the tag of tbsCertificate. Putting 0x84 in byte 1 makes the next four bytes the length,
  // which is far more than the input holds.
  struct {
    const char* why;
    std::string der;
  } rows[] = {
      {"empty", ""},
      {"trailing byte", good + '\0'},
      {"not a SEQUENCE", with(0, 0x31)},
      {"indefinite length", std::string("\x30\x80", 2) + good.substr(2)},
      {"high tag number", with(0, 0x3f)},
      {"length past the end", with(1, static_cast<char>(0x84))},
      {"tbsCertificate not a SEQUENCE", with(4, 0x04)},
      {"no signature", good.substr(0, good.size() - 2)},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.why);
    EXPECT_FALSE(certificateSubject(row.der));
  }
  // Every truncation and every single-byte change of the header bytes:
  // never a crash, and a truncated certificate never has a subject.
  for (size_t len = 0; len < good.size(); ++len) {
    ASSERT_FALSE(certificateSubject(std::string_view(good).substr(0, len)));
  }
  for (size_t at = 0; at < 64; ++at) {
    // As length octets these are zero, the indefinite form, and long forms with 1 and 127 octets
    // to follow. Some changes may leave a readable subject, so the results are dropped and the
    // calls just have to return. For nameKey the changed byte comes first, where a name's tag
    // would be.
    for (int b : {0x00, 0x80, 0x81, 0xff}) {
      (void)certificateSubject(with(at, static_cast<char>(b)));
      (void)nameKey(with(at, static_cast<char>(b)).substr(at));
    }
  }
}

// A scan of a certificate's first bytes either finds the subject, or asks
// for more than it was given, or gives up: asking for what it holds already
// would make a reader that reads what is asked for go round forever. Each
// row is scanned at every prefix length, then read as the trust store reads
// it (64 bytes, then what the scan asks for), which must end.
TEST(ScanCertificateSubject, AlwaysProgresses) {
  // The list is of int because a braced list of char refuses constants above 0x7f where char is
  // signed. Pushing byte by byte also keeps the zeros that would end a string literal.
  auto bytes = [](std::initializer_list<int> b) {
    std::string s;
    for (int c : b) s.push_back(static_cast<char>(c));
    return s;
  };
  // In a long-form length the low seven bits of the first octet say how many length octets follow:
  // 0xe4 means 100, 0xf8 means 120 and 0xff means 127. Such a header is longer than a scan would
  // expect if it allowed for a few octets only.
  struct {
    const char* why;
    std::string der;
  } rows[] = {
      // A trust-store file found by mutation: the tbsCertificate header is
      // a wrong tag with a 122-octet long-form length, and the scan asked
      // for 20 bytes while holding 64.
      {"long-form length longer than a usual header",
       bytes({0x30, 0x82, 0x01, 0xa5, 0x34, 0xfa, 0x54, 0x10, 0x0c, 0x30,
              0x35, 0x19, 0xd5, 0xe9, 0xe8, 0x81, 0x3d, 0xd1, 0xa1, 0x95,
              0xc8, 0xc8, 0xd8, 0xc4, 0xc8, 0xc8, 0xc0, 0xc4, 0xd0, 0xd4,
              0xc4, 0xcc, 0xc1, 0x68, 0x5c, 0x34, 0xc8, 0xdc, 0xc0, 0xc4,
              0xc4, 0xe4, 0xc4, 0xd0, 0xd4, 0xc4, 0xcc, 0xc1, 0x68, 0xc0,
              0xa0, 0xc4, 0x58, 0xc0, 0x50, 0x18, 0x0d, 0x54, 0x10, 0x0c,
              0x30, 0x35, 0x19, 0xd5, 0xe9, 0xe8, 0x81})},
      {"tbsCertificate of the right tag, 100 length octets",
       bytes({0x30, 0x82, 0x01, 0xa5, 0x30, 0xe4}) + std::string(100, '\0') +
           std::string(40, 'x')},
      {"serialNumber with 120 length octets",
       bytes({0x30, 0x82, 0x01, 0xa5, 0x30, 0x82, 0x01, 0xa0, 0x02, 0xf8}) +
           std::string(130, '\0')},
      {"subject with 127 length octets",
       bytes({0x30, 0x82, 0x01, 0xa5, 0x30, 0x82, 0x01, 0xa0, 0x02, 0x01, 0x01,
              0x30, 0x00, 0x30, 0x00, 0x30, 0x00, 0x30, 0xff}) +
           std::string(126, '\0') + bytes({0x02}) + std::string(40, 'x')},
      {"length octets running past the end",
       bytes({0x30, 0x82, 0x01, 0xa5, 0x30, 0xfe, 0x00})},
      {"element past the end of the input",
       bytes({0x30, 0x84, 0x7f, 0xff, 0xff, 0xff, 0x30, 0x84, 0x7f, 0xff, 0xff,
              0xf0, 0x02, 0x84, 0x7f, 0xff, 0xff, 0x00})},
      {"lone sequence tag", bytes({0x30})},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.why);
    for (size_t len = 0; len <= row.der.size(); ++len) {
      std::string_view prefix = std::string_view(row.der).substr(0, len);
      // The same bytes are scanned as the start of a longer input and as all there is, because the
      // two have different permitted answers.
      for (bool complete : {false, true}) {
        SubjectScan scan = scanCertificateSubject(prefix, complete);
        if (!scan.subject.empty()) continue;
        if (complete) {
          // With nothing left to read, giving up is the one answer besides a subject, and a need
          // of 0 says so.
          EXPECT_EQ(scan.need, 0u) << "at " << len;
        } else if (scan.need != 0) {
          EXPECT_GT(scan.need, len) << "at " << len;
        }
      }
    }
    // From here the row is read in the way a reader with a growing buffer would do it, beginning
    // with 64 bytes or the whole row if that is shorter.
    size_t have = std::min<size_t>(64, row.der.size());
    int rounds = 0;
    // The bound keeps a scan that makes no headway from hanging the test.
    for (; rounds < 1000; ++rounds) {
      SubjectScan scan = scanCertificateSubject(
          std::string_view(row.der).substr(0, have), have == row.der.size());
      if (!scan.subject.empty() || scan.need == 0) break;
      ASSERT_GT(scan.need, have);
      // A length field can ask for far more than the row holds. Capping have at the row's size
      // makes the next scan a complete one, which has to end the loop.
      have = std::min(scan.need, row.der.size());
    }
    // Progress alone is not enough: asking for one byte more each time would take over 100 rounds
    // to get from 64 bytes to the end of the 186-byte row.
    EXPECT_LT(rounds, 10);
  }
}

// Ava is one attribute of a name: a field, a string type (V_ASN1_...) or
// MBSTRING_UTF8 for OpenSSL's choice, and the value's bytes.
struct Ava {
  const char* field;
  int type;
  std::string value;
  bool sameRdn = false;  // joins the previous attribute's RDN
};

struct NameFree {
  void operator()(X509_NAME* n) const { X509_NAME_free(n); }
};
using NamePtr = std::unique_ptr<X509_NAME, NameFree>;

NamePtr name(const std::vector<Ava>& avas) {
  NamePtr n(X509_NAME_new());
  for (const Ava& a : avas) {
    // The location -1 appends the entry. The last argument decides its RDN: -1 joins the previous
    // one, 0 opens a new one. The length is passed explicitly, so a BMPString value with zero
    // bytes goes in whole.
    EXPECT_EQ(X509_NAME_add_entry_by_txt(
                  n.get(), a.field, a.type,
                  reinterpret_cast<const unsigned char*>(a.value.data()),
                  static_cast<int>(a.value.size()), -1, a.sameRdn ? -1 : 0),
              1)
        << a.value;
  }
  return n;
}

// nameKey works on encoded bytes, so the name is first turned into DER. Those bytes stay owned by
// n and are needed just for the call.
uint64_t keyOf(const X509_NAME* n) {
  const unsigned char* p = nullptr;
  size_t len = 0;
  EXPECT_EQ(X509_NAME_get0_der(n, &p, &len), 1);
  return nameKey({reinterpret_cast<const char*>(p), len});
}

// The rule under test runs one way: names that OpenSSL finds equal must have equal keys, or a
// lookup by key would miss an issuer that OpenSSL accepts. Different names may share a key, as the
// last row shows.
TEST(NameKey, EqualWhereOpenSSLFindsNamesEqual) {
  initOpenSSL();
  const int P = V_ASN1_PRINTABLESTRING, U = V_ASN1_UTF8STRING,
            B = V_ASN1_BMPSTRING, I = V_ASN1_IA5STRING;
  // Two bytes per character make 8 for "Root". Without the explicit size the string would end at
  // its first zero byte and be empty.
  const std::string bmpRoot("\0R\0o\0o\0t", 8);
  struct {
    const char* why;
    std::vector<Ava> a, b;
    bool opensslEqual;  // X509_NAME_cmp == 0
    bool keysEqual;
  } rows[] = {
      {"same", {{"CN", P, "Root"}}, {{"CN", P, "Root"}}, true, true},
      {"string type", {{"CN", P, "Root"}}, {{"CN", U, "Root"}}, true, true},
      {"BMPString", {{"CN", B, bmpRoot}}, {{"CN", U, "Root"}}, true, true},
      {"case", {{"CN", P, "Root CA"}}, {{"CN", U, "rOOT ca"}}, true, true},
      {"spaces around and inside",
       {{"CN", U, "  Root   CA "}},
       {{"CN", P, "Root CA"}},
       true,
       true},
      {"RDN members in another order",
       {{"CN", U, "a"}, {"O", U, "b", true}},
       {{"O", U, "b"}, {"CN", U, "a", true}},
       true,
       true},
      {"non-ASCII kept",
       {{"CN", MBSTRING_UTF8, "Z\xc3\xbcrich"}},
       {{"CN", U, "Z\xc3\xbcrich"}},
       true,
       true},
      {"IA5 and Printable",
       {{"CN", I, "root"}},
       {{"CN", P, "ROOT"}},
       true,
       true},
      // Different names get different keys.
      {"other value",
       {{"CN", P, "Root 1"}},
       {{"CN", P, "Root 2"}},
       false,
       false},
      {"other attribute",
       {{"CN", P, "Root"}},
       {{"O", P, "Root"}},
       false,
       false},
      {"one RDN or two",
       {{"CN", U, "a"}, {"O", U, "b", true}},
       {{"CN", U, "a"}, {"O", U, "b"}},
       false,
       false},
      {"order of RDNs",
       {{"CN", U, "a"}, {"O", U, "b"}},
       {{"O", U, "b"}, {"CN", U, "a"}},
       false,
       false},
      {"non-ASCII case is not folded",
       {{"CN", U, "\xc3\xbc"}},
       {{"CN", U, "\xc3\x9c"}},
       false,
       false},
      // The key is coarser than OpenSSL's comparison: white space is dropped.
      {"space inside a word",
       {{"CN", P, "RootCA"}},
       {{"CN", P, "Root CA"}},
       false,
       true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.why);
    NamePtr a = name(row.a), b = name(row.b);
    // Checking OpenSSL's answer too keeps the table honest: if the library compared names
    // differently, this line would fail and not just the key comparison.
    EXPECT_EQ(X509_NAME_cmp(a.get(), b.get()) == 0, row.opensslEqual);
    EXPECT_EQ(keyOf(a.get()) == keyOf(b.get()), row.keysEqual);
  }
}

}  // namespace
}  // namespace vantrel::tls
