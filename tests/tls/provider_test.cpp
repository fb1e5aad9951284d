// Tests of the built-in provider's algorithm list: the probe's client,
// which fetches from the provider alone, against servers whose OpenSSL runs
// on the full default provider in a library context of their own, over
// every cipher suite it offers, every group, every certificate key type and
// the signature algorithms of the chains; and libssl's view of the two
// (what it would offer) compared.
#include "tls/provider.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/core_dispatch.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/provider.h>
#include <openssl/rsa.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/stream.h"
#include "base/wait.h"
#include "tls/cert_pool.h"
#include "tls/openssl.h"
#include "tls/transport_credentials.h"

namespace vantrel::tls {
namespace {

struct LibCtxFree {
  void operator()(OSSL_LIB_CTX* p) const { OSSL_LIB_CTX_free(p); }
};
using LibCtxPtr = std::unique_ptr<OSSL_LIB_CTX, LibCtxFree>;

// fullOpenSSL is a library context with OpenSSL's default provider: the
// algorithms the program had before it had a provider of its own.
OSSL_LIB_CTX* fullOpenSSL() {
  static OSSL_LIB_CTX* ctx = [] {
    OSSL_LIB_CTX* c = OSSL_LIB_CTX_new();
    if (c && !OSSL_PROVIDER_load(c, "default")) {
      OSSL_LIB_CTX_free(c);
      c = nullptr;
    }
    return c;
  }();
  return ctx;
}

// A key and a certificate for it, both in fullOpenSSL().
struct Identity {
  EVPPKeyPtr key;
  X509Ptr cert;
};

EVPPKeyPtr generate(const std::string& kind) {
  OSSL_LIB_CTX* lib = fullOpenSSL();
  if (kind == "rsa")
    return EVPPKeyPtr(EVP_PKEY_Q_keygen(lib, nullptr, "RSA", size_t{2048}));
  if (kind == "ed25519")
    return EVPPKeyPtr(EVP_PKEY_Q_keygen(lib, nullptr, "ED25519"));
  return EVPPKeyPtr(EVP_PKEY_Q_keygen(lib, nullptr, "EC", kind.c_str()));
}

// issue makes a certificate for key, signed by issuer (itself when null):
// a CA named "Test CA kind", or a localhost server. pss signs with RSA-PSS.
X509Ptr issue(EVP_PKEY* key, const Identity* issuer, bool ca, bool pss,
              const std::string& kind) {
  std::string cn = ca ? "Test CA " + kind : "localhost";
  X509Ptr x(X509_new_ex(fullOpenSSL(), nullptr));
  X509_set_version(x.get(), 2);
  static long serial = 1;
  ASN1_INTEGER_set(X509_get_serialNumber(x.get()), serial++);
  X509_NAME* name = X509_get_subject_name(x.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(cn.c_str()),
                             -1, -1, 0);
  X509_set_issuer_name(
      x.get(), issuer ? X509_get_subject_name(issuer->cert.get()) : name);
  X509_gmtime_adj(X509_getm_notBefore(x.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x.get()), 86400);
  X509_set_pubkey(x.get(), key);
  X509V3_CTX v3;
  X509V3_set_ctx(&v3, issuer ? issuer->cert.get() : x.get(), x.get(), nullptr,
                 nullptr, 0);
  const char* exts[][2] = {
      {"basicConstraints", ca ? "critical,CA:TRUE" : "CA:FALSE"},
      {"keyUsage", ca ? "critical,keyCertSign"
                      : "critical,digitalSignature,keyEncipherment"},
      {"subjectAltName", ca ? nullptr : "DNS:localhost"},
      {"extendedKeyUsage", ca ? nullptr : "serverAuth"}};
  for (auto& [extName, value] : exts) {
    if (!value) continue;
    X509_EXTENSION* ext = X509V3_EXT_nconf(nullptr, &v3, extName, value);
    X509_add_ext(x.get(), ext, -1);
    X509_EXTENSION_free(ext);
  }
  EVP_PKEY* signer = issuer ? issuer->key.get() : key;
  bool ed = EVP_PKEY_is_a(signer, "ED25519");
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  EVP_PKEY_CTX* pctx = nullptr;
  bool ok = EVP_DigestSignInit_ex(md, &pctx, ed ? nullptr : "SHA256",
                                  fullOpenSSL(), nullptr, signer, nullptr) == 1;
  if (ok && pss) {
    ok = EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) == 1 &&
         EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_DIGEST) == 1;
  }
  EXPECT_TRUE(ok && X509_sign_ctx(x.get(), md) > 0);
  EVP_MD_CTX_free(md);
  return x;
}

// derOf is cert's DER encoding.
std::string derOf(X509* cert) {
  unsigned char* buf = nullptr;
  int len = i2d_X509(cert, &buf);
  std::string out(reinterpret_cast<char*>(buf), len > 0 ? len : 0);
  OPENSSL_free(buf);
  return out;
}

// Chains is one CA and one server per certificate kind: "rsa", "rsa-pss"
// (an RSA key under an RSA CA that signs with RSA-PSS), "P-256", "P-384",
// "P-521" and "ed25519", each CA of its server's key type.
struct Chains {
  std::map<std::string, Identity> servers;
  std::vector<Identity> cas;
  std::vector<std::string> caDER;
};

const Chains& chains() {
  static const Chains* all = [] {
    auto* c = new Chains;
    for (std::string kind :
         {"rsa", "rsa-pss", "P-256", "P-384", "P-521", "ed25519"}) {
      bool pss = kind == "rsa-pss";
      std::string keyKind = pss ? "rsa" : kind;
      Identity ca;
      ca.key = generate(keyKind);
      ca.cert = issue(ca.key.get(), nullptr, true, false, kind);
      Identity server;
      server.key = generate(keyKind);
      server.cert = issue(server.key.get(), &ca, false, pss, kind);
      c->caDER.push_back(derOf(ca.cert.get()));
      c->cas.push_back(std::move(ca));
      c->servers.emplace(kind, std::move(server));
    }
    return c;
  }();
  return *all;
}

// One server: its certificate kind, versions, and the one cipher suite
// (a TLS 1.2 name, or a TLS 1.3 suite) and group it allows.
struct Server {
  std::string cert;
  int minVersion;
  int maxVersion;
  std::string suite;
  std::string groups = "X25519:P-256:P-384:P-521:X448:ffdhe2048";
  bool encryptThenMac = true;
};

struct Outcome {
  bool ok = false;
  std::string cipher;
  std::string error;
};

void serve(int fd, Server config, Outcome* out) {
  timeval tv{10, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  SSLCtxPtr ctx(SSL_CTX_new_ex(fullOpenSSL(), nullptr, TLS_server_method()));
  SSL_CTX_set_min_proto_version(ctx.get(), config.minVersion);
  SSL_CTX_set_max_proto_version(ctx.get(), config.maxVersion);
  if (config.maxVersion < TLS1_2_VERSION)
    SSL_CTX_set_security_level(ctx.get(), 0);
  if (config.suite.starts_with("TLS_")) {
    SSL_CTX_set_ciphersuites(ctx.get(), config.suite.c_str());
  } else {
    std::string list = config.suite + ":@SECLEVEL=0";
    SSL_CTX_set_cipher_list(ctx.get(), list.c_str());
  }
  SSL_CTX_set1_groups_list(ctx.get(), config.groups.c_str());
  SSL_CTX_set_dh_auto(ctx.get(), 1);
  if (!config.encryptThenMac)
    SSL_CTX_set_options(ctx.get(), SSL_OP_NO_ENCRYPT_THEN_MAC);
  const Identity& id = chains().servers.at(config.cert);
  SSL_CTX_use_certificate(ctx.get(), id.cert.get());
  SSL_CTX_use_PrivateKey(ctx.get(), id.key.get());
  SSLPtr ssl(SSL_new(ctx.get()));
  SSL_set_fd(ssl.get(), fd);
  if (SSL_accept(ssl.get()) == 1) {
    out->ok = true;
    out->cipher = SSL_get_cipher_name(ssl.get());
    char buf[5];
    size_t n = 0;
    SSL_read_ex(ssl.get(), buf, sizeof buf, &n);
    SSL_write(ssl.get(), "world", 5);
    SSL_shutdown(ssl.get());
  } else {
    out->error = drainErrors("handshake failed");
  }
  ERR_clear_error();
  close(fd);
}

// handshake runs the probe's client (its own OpenSSL set-up, the provider)
// against one server and returns what the server saw, or the client's
// failure.
Outcome handshake(const Server& server) {
  Outcome outcome;
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
    outcome.error = "socketpair failed";
    return outcome;
  }
  fcntl(fds[0], F_SETFL, O_NONBLOCK);
  std::thread thread(serve, fds[1], server, &outcome);
  Settings settings;
  // The CAs parsed anew in the probe's own context, so that their keys,
  // which check the servers' certificates, are the provider's.
  auto roots = std::make_shared<CertPool>();
  for (const std::string& der : chains().caDER) {
    base::Result<X509Ptr> ca = parseCertificate(der);
    EXPECT_TRUE(ca);
    if (ca) roots->addCert(std::move(*ca));
  }
  settings.roots = roots;
  settings.serverName = "localhost";
  settings.versions = {server.minVersion, server.maxVersion};
  auto credentials = Credentials::create(std::move(settings));
  auto root = base::Context::background();
  std::string clientError;
  if (root) {
    auto stream = credentials->handshake(
        std::make_unique<base::FdStream>(base::UniqueFd(fds[0])), "localhost",
        **root, base::monotonicNow() + 20 * base::kSecond);
    if (!stream) {
      clientError = stream.error().message();
    } else {
      // The server reads before it answers; one write and one read of the
      // answer prove the record layer both ways.
      const uint8_t hello[] = {'h', 'e', 'l', 'l', 'o'};
      base::TimePoint deadline = base::monotonicNow() + 10 * base::kSecond;
      size_t sent = 0;
      std::string got;
      for (int step = 0; step < 100 && got.size() < 5; ++step) {
        uint8_t buf[8];
        base::IoResult r = sent < 5 ? (*stream)->write(hello + sent, 5 - sent)
                                    : (*stream)->read(buf, sizeof buf);
        if (r.kind == base::IoResult::Kind::Done) {
          if (sent < 5)
            sent += r.n;
          else
            got.append(reinterpret_cast<char*>(buf), r.n);
        } else if (r.kind == base::IoResult::Kind::WouldBlock) {
          if (!base::waitFd((*stream)->fd(), r.waitEvents, **root, deadline))
            break;
        } else {
          break;
        }
      }
      if (got != "world") clientError = "no answer over the secured stream";
    }
  } else {
    close(fds[0]);
  }
  thread.join();
  if (!clientError.empty()) {
    outcome.ok = false;
    outcome.error = "client: " + clientError + "; server: " + outcome.error;
  }
  return outcome;
}

class ProviderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A server writing to a client that gave up must not end the test.
    signal(SIGPIPE, SIG_IGN);
    initOpenSSL();
    ASSERT_NE(fullOpenSSL(), nullptr);
  }
};

TEST_F(ProviderTest, ProbeFetchesFromTheProviderAlone) {
  EXPECT_TRUE(OSSL_PROVIDER_available(nullptr, kProviderName));
  EXPECT_FALSE(OSSL_PROVIDER_available(nullptr, "default"));
  // Offered, and an algorithm of the default provider that is not.
  EVP_CIPHER* gcm = EVP_CIPHER_fetch(nullptr, "AES-128-GCM", nullptr);
  EXPECT_NE(gcm, nullptr);
  EVP_CIPHER_free(gcm);
  EVP_CIPHER* camellia = EVP_CIPHER_fetch(nullptr, "CAMELLIA-128-CBC", nullptr);
  EXPECT_EQ(camellia, nullptr);
  EVP_CIPHER_free(camellia);
  ERR_clear_error();
  for (int op : {OSSL_OP_DIGEST, OSSL_OP_CIPHER, OSSL_OP_KEYMGMT,
                 OSSL_OP_SIGNATURE, OSSL_OP_DECODER}) {
    EXPECT_FALSE(offeredAlgorithms(op).empty()) << "operation " << op;
  }
  EXPECT_TRUE(offeredAlgorithms(OSSL_OP_KEM).empty());
}

// maskedHello is the ClientHello an SSL_CTX in lib sends for versions, with
// the random, the session ID and the key share zeroed.
std::string maskedHello(OSSL_LIB_CTX* lib, int minVersion, int maxVersion) {
  SSLCtxPtr ctx(SSL_CTX_new_ex(lib, nullptr, TLS_client_method()));
  if (!ctx) return "no context";
  SSL_CTX_set_min_proto_version(ctx.get(), minVersion);
  SSL_CTX_set_max_proto_version(ctx.get(), maxVersion);
  SSLPtr ssl(SSL_new(ctx.get()));
  BIO* rbio = BIO_new(BIO_s_mem());
  BIO* wbio = BIO_new(BIO_s_mem());
  SSL_set_bio(ssl.get(), rbio, wbio);
  SSL_set_tlsext_host_name(ssl.get(), "localhost");
  SSL_connect(ssl.get());
  char* data = nullptr;
  long n = BIO_get_mem_data(wbio, &data);
  std::string hello(data, static_cast<size_t>(n > 0 ? n : 0));
  ERR_clear_error();
  // record header (5), handshake header (4), version (2), random (32),
  // session ID, cipher suites, compression methods, extensions.
  auto at = [&](size_t i) -> size_t {
    return i < hello.size() ? static_cast<uint8_t>(hello[i]) : 0;
  };
  auto zero = [&](size_t from, size_t count) {
    for (size_t i = from; i < from + count && i < hello.size(); ++i)
      hello[i] = 0;
  };
  zero(11, 32);
  size_t p = 43;
  zero(p + 1, at(p));
  p += 1 + at(p);
  p += 2 + (at(p) << 8 | at(p + 1));
  p += 1 + at(p);
  p += 2;
  while (p + 4 <= hello.size()) {
    size_t type = at(p) << 8 | at(p + 1);
    size_t len = at(p + 2) << 8 | at(p + 3);
    if (type == 51) {  // key_share: group (2), length (2), public value
      for (size_t q = p + 6; q + 4 <= p + 4 + len;) {
        size_t keyLen = at(q + 2) << 8 | at(q + 3);
        zero(q + 4, keyLen);
        q += 4 + keyLen;
      }
    }
    p += 4 + len;
  }
  return hello;
}

TEST_F(ProviderTest, LibsslOffersWhatTheDefaultProviderLetsItOffer) {
  struct Range {
    int min, max;
  } ranges[] = {{TLS1_VERSION, TLS1_2_VERSION},
                {TLS1_VERSION, TLS1_3_VERSION},
                {TLS1_3_VERSION, TLS1_3_VERSION},
                {TLS1_VERSION, TLS1_1_VERSION}};
  for (const Range& r : ranges) {
    SCOPED_TRACE(::testing::Message() << std::hex << r.min << "-" << r.max);
    std::string ours = maskedHello(nullptr, r.min, r.max);
    std::string full = maskedHello(fullOpenSSL(), r.min, r.max);
    EXPECT_GT(ours.size(), 44u);
    EXPECT_EQ(ours, full);
  }
}

struct Case {
  std::string name;
  Server server;
};

std::vector<Case> cases() {
  std::vector<Case> out;
  // Every TLS 1.2 suite the probe offers, by the key type it needs; the
  // CBC suites also without encrypt-then-MAC, which libssl runs on its
  // combined AES and HMAC ciphers.
  const char* suites12[] = {"ECDHE-ECDSA-AES256-GCM-SHA384",
                            "ECDHE-RSA-AES256-GCM-SHA384",
                            "DHE-RSA-AES256-GCM-SHA384",
                            "ECDHE-ECDSA-CHACHA20-POLY1305",
                            "ECDHE-RSA-CHACHA20-POLY1305",
                            "DHE-RSA-CHACHA20-POLY1305",
                            "ECDHE-ECDSA-AES128-GCM-SHA256",
                            "ECDHE-RSA-AES128-GCM-SHA256",
                            "DHE-RSA-AES128-GCM-SHA256",
                            "ECDHE-ECDSA-AES256-SHA384",
                            "ECDHE-RSA-AES256-SHA384",
                            "DHE-RSA-AES256-SHA256",
                            "ECDHE-ECDSA-AES128-SHA256",
                            "ECDHE-RSA-AES128-SHA256",
                            "DHE-RSA-AES128-SHA256",
                            "ECDHE-ECDSA-AES256-SHA",
                            "ECDHE-RSA-AES256-SHA",
                            "DHE-RSA-AES256-SHA",
                            "ECDHE-ECDSA-AES128-SHA",
                            "ECDHE-RSA-AES128-SHA",
                            "DHE-RSA-AES128-SHA",
                            "AES256-GCM-SHA384",
                            "AES128-GCM-SHA256",
                            "AES256-SHA256",
                            "AES128-SHA256",
                            "AES256-SHA",
                            "AES128-SHA"};
  for (std::string suite : suites12) {
    std::string cert =
        suite.find("ECDSA") != std::string::npos ? "P-256" : "rsa";
    out.push_back({suite, {cert, TLS1_2_VERSION, TLS1_2_VERSION, suite}});
    bool cbc = suite.find("GCM") == std::string::npos &&
               suite.find("CHACHA") == std::string::npos;
    if (cbc) {
      Case noEtM{suite + " without encrypt-then-MAC",
                 {cert, TLS1_2_VERSION, TLS1_2_VERSION, suite}};
      noEtM.server.encryptThenMac = false;
      out.push_back(noEtM);
    }
  }
  // TLS 1.0 and 1.1 (their PRF, MD5-SHA1 and SHA-1 signatures).
  out.push_back(
      {"1.0 ECDHE-ECDSA",
       {"P-256", TLS1_VERSION, TLS1_VERSION, "ECDHE-ECDSA-AES128-SHA"}});
  out.push_back({"1.0 DHE-RSA",
                 {"rsa", TLS1_VERSION, TLS1_VERSION, "DHE-RSA-AES128-SHA"}});
  out.push_back(
      {"1.1 ECDHE-RSA",
       {"rsa", TLS1_1_VERSION, TLS1_1_VERSION, "ECDHE-RSA-AES256-SHA"}});
  out.push_back(
      {"1.1 RSA", {"rsa", TLS1_1_VERSION, TLS1_1_VERSION, "AES256-SHA"}});
  // TLS 1.3: each suite, each group, each certificate kind.
  for (std::string suite : {"TLS_AES_128_GCM_SHA256", "TLS_AES_256_GCM_SHA384",
                            "TLS_CHACHA20_POLY1305_SHA256"}) {
    out.push_back({suite, {"P-256", TLS1_3_VERSION, TLS1_3_VERSION, suite}});
  }
  for (std::string group :
       {"X25519", "P-256", "P-384", "P-521", "X448", "ffdhe2048"}) {
    Case c{"1.3 group " + group,
           {"P-256", TLS1_3_VERSION, TLS1_3_VERSION, "TLS_AES_128_GCM_SHA256"}};
    c.server.groups = group;
    out.push_back(c);
    if (group != "ffdhe2048") {
      Case c12{"1.2 group " + group,
               {"rsa", TLS1_2_VERSION, TLS1_2_VERSION,
                "ECDHE-RSA-AES128-GCM-SHA256"}};
      c12.server.groups = group;
      if (group != "X25519" && group != "X448") out.push_back(c12);
    }
  }
  for (std::string cert : {"rsa", "rsa-pss", "P-384", "P-521", "ed25519"}) {
    out.push_back(
        {"1.3 certificate " + cert,
         {cert, TLS1_3_VERSION, TLS1_3_VERSION, "TLS_AES_256_GCM_SHA384"}});
    std::string suite = cert.starts_with("rsa")
                            ? "ECDHE-RSA-AES128-GCM-SHA256"
                            : "ECDHE-ECDSA-AES128-GCM-SHA256";
    out.push_back({"1.2 certificate " + cert,
                   {cert, TLS1_2_VERSION, TLS1_2_VERSION, suite}});
  }
  return out;
}

TEST_F(ProviderTest, ProbeHandshakesWithEverythingItOffers) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    Outcome outcome = handshake(c.server);
    EXPECT_TRUE(outcome.ok) << outcome.error;
    if (outcome.ok) {
      EXPECT_EQ(outcome.cipher, c.server.suite);
    }
  }
}

}  // namespace
}  // namespace vantrel::tls
