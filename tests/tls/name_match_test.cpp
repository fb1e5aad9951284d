// Tests of the server name rules: SNI, the expected name and the match
// against a certificate.
#include "tls/name_match.h"

#include <gtest/gtest.h>
#include <openssl/x509v3.h>

#include <string>
#include <vector>

#include "tls/openssl.h"

namespace vantrel::tls {
namespace {

// The authority is cut at its last colon and is otherwise kept whole: "unix:/tmp/a:b" gives
// "unix:/tmp/a", and "[::1]:443" keeps its brackets. Without a colon the full text is the name,
// and ":443" leaves an empty one.
TEST(ExpectedNameFromAuthority, Table) {
  struct {
    const char* authority;
    const char* want;
  } rows[] = {
      {"backend:443", "backend"},
      {"[::1]:443", "[::1]"},
      {"backend", "backend"},
      {":443", ""},
      {"unix:/tmp/s", "unix"},
      {"unix:/tmp/a:b", "unix:/tmp/a"},
      {"", ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.authority);
    EXPECT_EQ(expectedNameFromAuthority(row.authority), row.want);
  }
}

// IP literals send no name, with or without brackets or a zone such as %eth0. All trailing dots
// are removed from host names. Text that only resembles an address is sent unchanged: "1.2.3" has
// three parts, and "[not-an-ip]" keeps its brackets.
TEST(ServerNameIndication, Table) {
  struct {
    const char* name;
    const char* want;  // "" sends none
  } rows[] = {
      {"localhost", "localhost"},
      {"localhost.", "localhost"},
      {"example.test..", "example.test"},
      {"127.0.0.1", ""},
      {"::1", ""},
      {"[::1]", ""},
      {"fe80::1%eth0", ""},
      {"[fe80::1%eth0]", ""},
      {"1.2.3", "1.2.3"},
      {"[not-an-ip]", "[not-an-ip]"},
      {"unix", "unix"},
      {"", ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(serverNameIndication(row.name), row.want);
  }
}

TEST(MatchesHostname, Table) {
  // Rows from Go's matchHostnames and curl's hostcheck tables; where they
  // disagree, the rule here decides: a leftmost "*" matches any one label,
  // however few labels follow.
  struct {
    const char* pattern;
    const char* host;
    bool want;
  } rows[] = {
      {"a.b.c", "a.b.c", true},
      {"a.b.c", "b.b.c", false},
      {"", "b.b.c", false},
      {"a.b.c", "", false},
      {"example.com", "example.com", true},
      {"example.com", "www.example.com", false},
      {"*.example.com", "example.com", false},
      {"*.example.com", "www.example.com", true},
      {"*.example.com", "www.example.com.", true},
      {"*.example.com", "xyz.www.example.com", false},
      {"*.example.com", "xyz.wwW.eXample.COM", false},
      {"*.*.example.com", "xyz.www.example.com", false},
      {"*.www.*.com", "xyz.www.example.com", false},
      {"*bar.example.com", "foobar.example.com", false},
      {"f*.example.com", "foobar.example.com", false},
      {"*.example.com", "www.EXAMPLE.com", true},
      {"*.EXAMPLE.com", "www.example.com", true},
      {"www.example.com.", "www.example.com", true},
      {"www.example.com", "www.example.com.", true},
      {"*.ello", "h.ello", true},  // OpenSSL and curl say no
      {"*.test", "example.test", true},
      {"*", "a", false},
      {"*.", "a.", false},
      {"*.com", "example.com", true},
      {"foo_bar.example.com", "foo_bar.example.com", true},
      {"*.example.com", "foo_bar.example.com", true},
      {"xn--bcher-kva.example", "xn--BCHER-kva.example", true},
      {"-bad.example", "-bad.example", true},  // not a host name: exact only
      {"*.-bad.example", "a.-bad.example", false},
      {"a..b", "a..b", true},
      {"a..b", "a..B", true},
      {"a..b", "a.b", false},
      // Two trailing dots make a name that is not a host name: no wildcard.
      {"*.example.com..", "www.example.com..", false},
      {"*.0.0.18..", "8127.0.0.18..", false},
      {"www.example.com..", "www.example.com..", true},
      {"www.example.com..", "www.example.com.", false},
      {"www.example.com", "www.example.org", false},
      {"192.168.0.1", "192.168.0.1", true},
      {"*.168.0.1", "192.168.0.1", true},
      {"localhost", "LOCALHOST", true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.pattern) + " vs " + row.host);
    EXPECT_EQ(matchesHostname(row.pattern, row.host), row.want);
  }
}

// CertSpec describes a certificate for the matcher table.
struct CertSpec {
  // Added to the subject in this order. The order matters: with several names only the last is
  // matched, so {"first.example.test", "localhost"} fits "localhost" alone.
  std::vector<std::string> commonNames;
  // Null leaves the extension out altogether, which is not the same as a SAN without DNS names: an
  // "email:" entry is enough to rule out the common name.
  const char* san;  // subjectAltName value in openssl's syntax, or null
};

// Builds just enough of a certificate for name matching: it has no key, validity dates or
// signature, so it cannot be used to test path validation.
X509Ptr makeCert(const CertSpec& shape) {
  initOpenSSL();
  X509Ptr cert(X509_new());
  // The version field counts from zero, so 2 means X.509 v3, the version that allows extensions.
  X509_set_version(cert.get(), 2);
  // This pointer belongs to the certificate. Entries added through it change the subject directly,
  // and it must not be freed.
  X509_NAME* name = X509_get_subject_name(cert.get());
  for (const std::string& cn : shape.commonNames) {
    // The first -1 lets OpenSSL measure the string, the second appends the entry at the end, and 0
    // starts a new name component. Together they keep the common names in the order given.
    X509_NAME_add_entry_by_txt(
        name, "CN", MBSTRING_UTF8,
        reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  }
  if (shape.san) {
    X509_EXTENSION* ext =
        X509V3_EXT_conf_nid(nullptr, nullptr, NID_subject_alt_name, shape.san);
    // A SAN text that OpenSSL cannot parse marks the test as failed, while the null check below
    // lets the remaining rows run.
    EXPECT_NE(ext, nullptr) << shape.san;
    if (ext) {
      // X509_add_ext stores a copy, so ext still has to be freed here.
      X509_add_ext(cert.get(), ext, -1);
      X509_EXTENSION_free(ext);
    }
  }
  return cert;
}

TEST(MatchServerName, Table) {
  struct {
    CertSpec cert;
    const char* name;
    bool want;
  } rows[] = {
      // DNS entries
      {{{}, "DNS:localhost"}, "localhost", true},
      {{{}, "DNS:localhost"}, "localhost.", true},  // OpenSSL: no
      {{{}, "DNS:host.example.test."},
       "host.example.test",
       true},                                // OpenSSL: no
      {{{}, "DNS:*.test"}, "x.test", true},  // OpenSSL: no
      {{{}, "DNS:*.example.test"}, "a.b.example.test", false},
      {{{}, "DNS:other.test, DNS:LocalHost"}, "localhost", true},
      // IP literals match IP entries only
      {{{}, "IP:127.0.0.1"}, "127.0.0.1", true},
      {{{}, "DNS:127.0.0.1"}, "127.0.0.1", false},
      {{{"127.0.0.1"}, nullptr}, "127.0.0.1", false},
      {{{}, "IP:::1"}, "::1", true},
      {{{}, "IP:::1"}, "[::1]", true},
      {{{}, "IP:127.0.0.1"}, "::ffff:127.0.0.1", true},
      {{{}, "IP:127.0.0.2"}, "127.0.0.1", false},
      {{{}, "IP:127.0.0.1"}, "localhost", false},
      // the common name, only without any SAN extension
      {{{"localhost"}, nullptr}, "localhost", true},
      {{{"localhost"}, "email:a@example.test"},
       "localhost",
       false},                                                // OpenSSL: yes
      {{{"localhost"}, "IP:127.0.0.1"}, "localhost", false},  // OpenSSL: yes
      {{{"not a host!"}, nullptr}, "not a host!", false},
      {{{"*.example.test"}, nullptr}, "a.example.test", true},
      {{{"first.example.test", "localhost"}, nullptr}, "localhost", true},
      {{{"first.example.test", "localhost"}, nullptr},
       "first.example.test",
       false},
      {{{}, nullptr}, "localhost", false},
      {{{"localhost"}, nullptr}, "", false},
  };
  for (const auto& row : rows) {
    std::string cns;
    for (const auto& cn : row.cert.commonNames) cns += "CN=" + cn + " ";
    // Gives labels such as "CN=localhost (no SAN) vs localhost". The null san must be replaced,
    // because appending a null pointer to a std::string is undefined.
    SCOPED_TRACE(cns + (row.cert.san ? row.cert.san : "(no SAN)") + " vs " +
                 row.name);
    X509Ptr cert = makeCert(row.cert);
    EXPECT_EQ(matchServerName(cert.get(), row.name), row.want);
  }
}

}  // namespace
}  // namespace vantrel::tls
