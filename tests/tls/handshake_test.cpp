// Tests of the client handshake against an in-process OpenSSL server on a
// socketpair: SNI, ALPN, versions, verification and the client certificate.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>

#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/stream.h"
#include "base/wait.h"
#include "certs/test_certs.h"
#include "tls/cert_pool.h"
#include "tls/key_pair.h"
#include "tls/openssl.h"
#include "tls/transport_credentials.h"

namespace vantrel::tls {
namespace {

using vantrel::testing::certDir;
using vantrel::testing::certPath;
using vantrel::testing::readCert;

// Table rows fill this and ClientConfig with designated initializers, which C++ accepts only in
// declaration order, so moving a member breaks rows that name it. A row sets just what differs
// from these defaults.
struct ServerConfig {
  std::string cert = "server.pem";  // chain file
  std::string key = "server.key";
  int minVersion = TLS1_VERSION;
  int maxVersion = TLS1_3_VERSION;
  bool securityLevel0 = false;  // needed by the server itself for TLS 1.0
  bool selectH2 = true;
  bool askClientCert = false;
  // This and the next three settings take effect only together with askClientCert, because serve
  // reads them inside that branch.
  std::string acceptableCAs = {};                   // file of CA names to list
  std::vector<unsigned char> clientCertTypes = {};  // empty: the default
  std::string clientSigalgs = {};  // signature_algorithms asked of a client
  bool requireClientCert = false;  // refuse a handshake without one
  // 0 is not the same as -1: it sends no tickets at all, which takes away one sign by which a TLS
  // 1.3 client learns that it was accepted.
  int tickets = -1;                // TLS 1.3 session tickets; -1: default
  bool greetFirst = false;         // write "world" before reading
};

// What the server saw.
struct Seen {
  bool helloSeen = false;
  bool sniSent = false;
  std::string sni;
  // An offer of h2 alone is the five bytes 00 03 02 'h' '2': the list length, the name length,
  // then the name.
  std::string alpnOffered;  // the raw ALPN extension body
  bool offeredTLS13 = false;
  bool handshakeOk = false;
  // This and the fields filled after the handshake keep their initial values when SSL_accept
  // fails.
  int version = 0;
  std::string clientCertSubject;
  std::string clientChainExtra;  // subject of the first further certificate
  std::string received;
  int alert = -1;  // the description of the alert the client sent, if any
};

// keepAlert records the alert the client sends.
void keepAlert(const SSL* ssl, int where, int ret) {
  // SSL_CB_READ_ALERT is made of two bits, one for alerts and one for reading. Comparing with the
  // whole mask keeps out alerts the server writes itself, which share the alert bit.
  if ((where & SSL_CB_READ_ALERT) != SSL_CB_READ_ALERT) return;
  // OpenSSL passes the alert level in the high byte and the description in the low one: a fatal
  // unknown_ca arrives as 0x0230 and is kept as 0x30, 48. A later alert replaces an earlier one.
  if (auto* seen = static_cast<Seen*>(SSL_get_app_data(ssl)))
    seen->alert = ret & 0xff;
}

// Runs while OpenSSL is still reading the ClientHello, so the client's offer is recorded even if
// the handshake is refused afterwards. It only observes: it always lets the handshake go on. The
// extension bytes belong to ssl, hence the copies into Seen.
int onClientHello(SSL* ssl, int*, void* arg) {
  auto* seen = static_cast<Seen*>(arg);
  seen->helloSeen = true;
  const unsigned char* data = nullptr;
  size_t len = 0;
  if (SSL_client_hello_get0_ext(ssl, TLSEXT_TYPE_server_name, &data, &len)) {
    // Kept apart from the name, so that an extension too short to hold a name still counts as
    // sent. For "localhost" the body has 14 bytes: 5 of header and the 9 that are copied.
    seen->sniSent = true;
    // list length (2), type (1), name length (2), name
    if (len > 5)
      seen->sni.assign(reinterpret_cast<const char*>(data) + 5, len - 5);
  }
  if (SSL_client_hello_get0_ext(
          ssl, TLSEXT_TYPE_application_layer_protocol_negotiation, &data,
          &len)) {
    // Copied whole, with its lengths, so that a test comparing it also notices an extra protocol
    // in the offer.
    seen->alpnOffered.assign(reinterpret_cast<const char*>(data), len);
  }
  if (SSL_client_hello_get0_ext(ssl, TLSEXT_TYPE_supported_versions, &data,
                                &len)) {
    // The body is a one-byte list length followed by two-byte versions, hence the start at 1 and
    // the step of 2. For 02 03 04 the first pair read is 03 04, TLS 1.3. The bound keeps a stray
    // last byte from being read as half a pair.
    for (size_t i = 1; i + 1 < len; i += 2) {
      if (data[i] == 0x03 && data[i + 1] == 0x04) seen->offeredTLS13 = true;
    }
  }
  return SSL_CLIENT_HELLO_SUCCESS;
}

// Picks h2 from the client's ALPN list, wherever it stands in it. The result points into the
// client's own list, so nothing has to be allocated or kept for it.
int selectH2(SSL*, const unsigned char** out, unsigned char* outlen,
             const unsigned char* in, unsigned int inlen, void*) {
  static const unsigned char h2[] = {'h', '2'};
  // Each entry is a length byte and that many characters, so the step is one more than the length.
  // With "http/1.1" first, i goes from 0 to 9 and meets the length byte of the next entry.
  for (unsigned i = 0; i < inlen; i += 1u + in[i]) {
    // i + 2 is the index of the name's last character; checking it first keeps memcmp inside a
    // list that is cut short. For 02 'h' '2' it is 2, below inlen 3.
    if (in[i] == 2 && i + 2 < inlen && std::memcmp(in + i + 1, h2, 2) == 0) {
      *out = in + i + 1;
      *outlen = 2;
      return SSL_TLSEXT_ERR_OK;
    }
  }
  // NOACK continues the handshake without ALPN instead of ending it with an alert.
  return SSL_TLSEXT_ERR_NOACK;
}

// Returning 1 overrides the result of OpenSSL's chain check, so the server needs no roots for the
// client certificates. It does not cover a missing certificate: SSL_VERIFY_FAIL_IF_NO_PEER_CERT
// still refuses that.
int acceptAnyClientCert(int, X509_STORE_CTX*) { return 1; }

// serve runs one TLS server connection on fd (blocking, bounded by socket
// timeouts): handshake, read "hello", answer "world", close_notify.
void serve(int fd, ServerConfig config, Seen* seen) {
  // The limit applies to each blocking receive or send, not to the connection as a whole. It makes
  // a call into a silent client fail, so that the thread ends and Peer::join can return.
  timeval tv{10, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  SSLCtxPtr ctx(SSL_CTX_new(TLS_server_method()));
  // By default the server would go up to TLS 1.3, so a connection that settles on 1.2 shows the
  // client's own upper limit.
  SSL_CTX_set_min_proto_version(ctx.get(), config.minVersion);
  SSL_CTX_set_max_proto_version(ctx.get(), config.maxVersion);
  // Level 0 admits the SHA-1 based signatures on which TLS 1.0 and 1.1 handshakes rest.
  if (config.securityLevel0) {
    SSL_CTX_set_security_level(ctx.get(), 0);
    SSL_CTX_set_cipher_list(ctx.get(), "DEFAULT:@SECLEVEL=0");
  }
  // The chain call also sends the certificates that follow the leaf in the file. The rows with
  // server-ica-chain.pem and server-ica.pem differ in just that.
  SSL_CTX_use_certificate_chain_file(ctx.get(), certPath(config.cert).c_str());
  SSL_CTX_use_PrivateKey_file(ctx.get(), certPath(config.key).c_str(),
                              SSL_FILETYPE_PEM);
  SSL_CTX_set_client_hello_cb(ctx.get(), onClientHello, seen);
  // Without a select callback OpenSSL leaves the client's ALPN offer unanswered, and the handshake
  // goes on.
  if (config.selectH2) SSL_CTX_set_alpn_select_cb(ctx.get(), selectH2, nullptr);
  if (config.askClientCert) {
    // SSL_VERIFY_PEER makes the server send a certificate request. On its own it still accepts a
    // client that answers with no certificate, which the rows expecting an empty subject depend
    // on.
    SSL_CTX_set_verify(
        ctx.get(),
        SSL_VERIFY_PEER |
            (config.requireClientCert ? SSL_VERIFY_FAIL_IF_NO_PEER_CERT : 0),
        acceptAnyClientCert);
    if (!config.acceptableCAs.empty()) {
      // The context takes ownership of the loaded name list, so it is not freed here. The names go
      // out with the certificate request.
      SSL_CTX_set_client_CA_list(
          ctx.get(),
          SSL_load_client_CA_file(certPath(config.acceptableCAs).c_str()));
    }
    if (!config.clientSigalgs.empty()) {
      SSL_CTX_set1_client_sigalgs_list(ctx.get(), config.clientSigalgs.c_str());
    }
    if (!config.clientCertTypes.empty()) {
      // Certificate types exist only in requests up to TLS 1.2; for TLS 1.3 the rows narrow the
      // choice with clientSigalgs.
      SSL_CTX_set1_client_certificate_types(ctx.get(),
                                            config.clientCertTypes.data(),
                                            config.clientCertTypes.size());
    }
  }
  SSL_CTX_set_info_callback(ctx.get(), keepAlert);
  if (config.tickets >= 0) SSL_CTX_set_num_tickets(ctx.get(), config.tickets);
  SSLPtr ssl(SSL_new(ctx.get()));
  // The info callback has no user argument, so keepAlert finds Seen through the app data. It has
  // to be set before SSL_accept, during which a refusing client's alert arrives.
  SSL_set_app_data(ssl.get(), seen);
  SSL_set_fd(ssl.get(), fd);
  // With TLS 1.3 this returns 1 only after the client's certificate, if one was asked for, and its
  // Finished have been processed. A client that refuses the server therefore leaves handshakeOk
  // false.
  if (SSL_accept(ssl.get()) == 1) {
    // Comes before the blocking read, because a TLS 1.3 client may hold back "hello" until it has
    // seen something from the server. With no tickets sent, this data is what it sees.
    if (config.greetFirst) SSL_write(ssl.get(), "world", 5);
    seen->handshakeOk = true;
    seen->version = SSL_version(ssl.get());
    // A borrowed pointer, so it is not freed. It is null when the client presented nothing, and
    // the subject then stays empty.
    if (X509* peer = SSL_get0_peer_certificate(ssl.get())) {
      char buf[256];
      // Writes the name in the slash form that the tests compare with, such as "/CN=vantrel
      // client".
      X509_NAME_oneline(X509_get_subject_name(peer), buf, sizeof buf);
      seen->clientCertSubject = buf;
      // A server's view of the peer chain leaves the leaf out.
      STACK_OF(X509)* chain = SSL_get_peer_cert_chain(ssl.get());
      if (chain && sk_X509_num(chain) > 0) {
        X509_NAME_oneline(X509_get_subject_name(sk_X509_value(chain, 0)), buf,
                          sizeof buf);
        seen->clientChainExtra = buf;
      }
    }
    char buf[5];
    size_t n = 0;
    if (SSL_read_ex(ssl.get(), buf, sizeof buf, &n) == 1)
      seen->received.assign(buf, n);
    // With greetFirst the greeting has already gone out, and the client must see "world" once
    // only.
    if (!config.greetFirst) SSL_write(ssl.get(), "world", 5);
    // A single call sends close_notify without waiting for the client's. The tests expect the
    // client to report it as the end of the stream, the "<eof>" of talk.
    SSL_shutdown(ssl.get());
  }
  ERR_clear_error();
  // SSL_set_fd does not hand the descriptor over to the SSL object, so serve, which was given this
  // end, closes it.
  close(fd);
}

// Peer is a server thread on one end of a socketpair.
class Peer {
 public:
  // The thread gets the address of seen_, so a Peer has to stay where it was built. It also
  // becomes the owner of fds[1].
  explicit Peer(ServerConfig config) {
    int fds[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    // Only the client's end becomes non-blocking, so that a wait there can obey a deadline or a
    // cancelled context. The server's end stays blocking, as serve with its socket timeouts needs.
    fcntl(fds[0], F_SETFL, O_NONBLOCK);
    client_ = fds[0];
    thread_ = std::thread(serve, fds[1], std::move(config), &seen_);
  }
  // An ASSERT may leave a test before it calls join, and destroying a thread that is still
  // joinable terminates the program. The tests declare the stream after the Peer, so the stream
  // goes first and a server waiting for input need not sit out its timeout.
  ~Peer() { join(); }
  // Gives the descriptor away to the stream, so call it at most once per Peer; a second stream
  // would close the same descriptor again.
  std::unique_ptr<base::ByteStream> stream() {
    return std::make_unique<base::FdStream>(base::UniqueFd(client_));
  }
  // Can be called repeatedly, as the destructor does after a test has joined. The reference is
  // good for as long as the Peer lives.
  const Seen& join() {
    if (thread_.joinable()) thread_.join();
    return seen_;
  }

 private:
  int client_ = -1;
  // The server thread writes this without a lock, so read it only through join: the end of the
  // thread is what makes its writes visible to the test.
  Seen seen_;
  std::thread thread_;
};

// Uses EXPECT because ASSERT cannot be used in a function that returns a value. A file that does
// not load marks the test as failed, and the pool is still returned.
std::shared_ptr<const CertPool> pool(const std::string& file) {
  auto p = std::make_shared<CertPool>();
  EXPECT_TRUE(p->appendCertsFromPEM(readCert(file))) << file;
  return p;
}

struct ClientConfig {
  std::string roots = "ca.pem";  // "" uses the system store
  bool skipVerify = false;
  std::string serverName = {};
  std::string clientCert = {};
  std::string clientKey = {};
  VersionRange versions = {};
};

// Turns a table row into client credentials. With an empty roots name s.roots is left at its
// default, and clientKey is looked at only when clientCert is set.
std::shared_ptr<const Credentials> credentials(const ClientConfig& c) {
  Settings s;
  if (!c.roots.empty()) s.roots = pool(c.roots);
  s.insecureSkipVerify = c.skipVerify;
  s.serverName = c.serverName;
  s.versions = c.versions;
  if (!c.clientCert.empty()) {
    auto pair = loadKeyPair(certPath(c.clientCert), certPath(c.clientKey));
    EXPECT_TRUE(pair);
    // If the pair does not load, the test is already marked as failed and goes on without a client
    // certificate.
    if (pair) s.certificates.push_back(*pair);
  }
  return Credentials::create(std::move(s));
}

// talk sends "hello" and reads the answer up to EOF, in bounded steps.
std::string talk(base::ByteStream& s, const base::Context& ctx) {
  // One deadline covers the whole exchange; it is not renewed by progress.
  base::TimePoint deadline = base::monotonicNow() + 10 * base::kSecond;
  const std::string hello = "hello";
  size_t sent = 0;
  std::string got;
  // The step limit ends the loop even if the stream keeps reporting success without moving any
  // bytes, a case in which the deadline is never consulted.
  for (int step = 0; step < 1000; ++step) {
    uint8_t buf[64];
    // sent selects the operation: writing until the five bytes are out, then reading. After a
    // partial write of 2 bytes the next call passes "llo". Data that the server sent early is left
    // to the stream until the reads begin.
    base::IoResult r =
        sent < hello.size()
            ? s.write(reinterpret_cast<const uint8_t*>(hello.data()) + sent,
                      hello.size() - sent)
            : s.read(buf, sizeof buf);
    switch (r.kind) {
      case base::IoResult::Kind::Done:
        // sent has not changed since the call above, so the same test tells whether r.n counts
        // bytes written or read.
        if (sent < hello.size()) {
          sent += r.n;
        } else {
          got.append(reinterpret_cast<char*>(buf), r.n);
        }
        break;
      // The ending becomes part of the result, so comparing with "world<eof>" checks both the data
      // and how the stream ended.
      case base::IoResult::Kind::Eof:
        return got + "<eof>";
      case base::IoResult::Kind::Failed:
        return got + "<failed " + r.error + ">";
      case base::IoResult::Kind::WouldBlock:
        // Waits for the events the stream asked for, not for those the operation suggests, since a
        // TLS read can need to write and the other way round. The next step then repeats the same
        // operation.
        if (!base::waitFd(s.fd(), r.waitEvents, ctx, deadline)) {
          return got + "<timeout>";
        }
        break;
    }
  }
  return got + "<too many steps>";
}

class HandshakeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp makes gtest skip the test body, so the tests can count on the
    // certificates and on ctx_.
    ASSERT_FALSE(certDir().empty()) << "test certificates could not be made";
    // The client's OpenSSL set-up first, as in the program: a server thread
    // that initialised OpenSSL on its own, at the same time, could build
    // its cipher list while the client fills the digest table, and then
    // find no cipher to share.
    initOpenSSL();
    auto root = base::Context::background();
    ASSERT_TRUE(root);
    ctx_ = *root;
  }
  base::Result<std::unique_ptr<base::ByteStream>> run(
      Peer& peer, const ClientConfig& client, const std::string& authority) {
    // The credentials are a temporary that is released when this statement ends, so the stream has
    // to work without the caller holding them. The 20 seconds exceed the server's 10 second socket
    // timeout, so a server stuck in one read gives up first.
    return credentials(client)->handshake(
        peer.stream(), authority, *ctx_,
        base::monotonicNow() + 20 * base::kSecond);
  }
  std::shared_ptr<base::Context> ctx_;
};

TEST_F(HandshakeTest, Accepted) {
  // The port in an authority leads nowhere, as the connection is a socketpair; the host supplies
  // the name to verify and to send as SNI, unless the client sets serverName.
  struct {
    const char* why;
    ServerConfig server;
    ClientConfig client;
    std::string authority;
    // Separate from sni, to tell an extension that was not sent from one with an empty name.
    bool wantSNI;
    std::string sni;
    int version;
  } rows[] = {
      {"name from authority",
       {},
       {},
       "localhost:443",
       true,
       "localhost",
       TLS1_2_VERSION},
      {"trailing dot",
       {},
       {},
       "localhost.:443",
       true,
       "localhost",
       TLS1_2_VERSION},
      {"IPv4 literal, no SNI",
       {},
       {},
       "127.0.0.1:443",
       false,
       "",
       TLS1_2_VERSION},
      {"IPv6 literal, no SNI", {}, {}, "[::1]:443", false, "", TLS1_2_VERSION},
      {"server name given",
       {},
       {.serverName = "localhost"},
       "127.0.0.1:1",
       true,
       "localhost",
       TLS1_2_VERSION},
      {"RSA server",
       {.cert = "server-rsa.pem", .key = "server-rsa.key"},
       {},
       "localhost:1",
       true,
       "localhost",
       TLS1_2_VERSION},
      {"intermediate sent by the server",
       {.cert = "server-ica-chain.pem", .key = "server-ica.key"},
       {},
       "localhost:1",
       true,
       "localhost",
       TLS1_2_VERSION},
      {"trusted leaf alone",
       {},
       {.roots = "server.pem"},
       "localhost:1",
       true,
       "localhost",
       TLS1_2_VERSION},
      {"self-signed leaf trusted",
       {.cert = "self-signed.pem", .key = "self-signed.key"},
       {.roots = "self-signed.pem"},
       "127.0.0.1:1",
       false,
       "",
       TLS1_2_VERSION},
      {"wildcard",
       {.cert = "wildcard.pem", .key = "wildcard.key"},
       {},
       "a.example.test:1",
       true,
       "a.example.test",
       TLS1_2_VERSION},
      {"common name without SAN",
       {.cert = "cn-only.pem", .key = "cn-only.key"},
       {},
       "localhost:1",
       true,
       "localhost",
       TLS1_2_VERSION},
      {"no ALPN selected",
       {.selectH2 = false},
       {},
       "localhost:1",
       true,
       "localhost",
       TLS1_2_VERSION},
      {"TLS 1.0 RSA",
       {.cert = "server-rsa.pem",
        .key = "server-rsa.key",
        .maxVersion = TLS1_VERSION,
        .securityLevel0 = true},
       {},
       "localhost:1",
       true,
       "localhost",
       TLS1_VERSION},
      {"TLS 1.0 ECDSA",
       {.maxVersion = TLS1_VERSION, .securityLevel0 = true},
       {},
       "localhost:1",
       true,
       "localhost",
       TLS1_VERSION},
      {"TLS 1.1 RSA",
       {.cert = "server-rsa.pem",
        .key = "server-rsa.key",
        .maxVersion = TLS1_1_VERSION,
        .securityLevel0 = true},
       {},
       "localhost:1",
       true,
       "localhost",
       TLS1_1_VERSION},
      {"verification skipped, untrusted",
       {.cert = "wrong-name.pem", .key = "wrong-name.key"},
       {.roots = "other-ca.pem", .skipVerify = true},
       "localhost:1",
       true,
       "localhost",
       TLS1_2_VERSION},
      {"verification skipped, empty name",
       {},
       {.skipVerify = true},
       ":443",
       false,
       "",
       TLS1_2_VERSION},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.why);
    // Each row gets a server, a socketpair and a Seen of its own, so nothing carries over from the
    // row before.
    Peer peer(row.server);
    auto stream = run(peer, row.client, row.authority);
    // Has to be fatal, because the next line dereferences the stream.
    ASSERT_TRUE(stream) << stream.error().message();
    EXPECT_EQ(talk(**stream, *ctx_), "world<eof>");
    // Join only after talk: the server is waiting for "hello" until then.
    const Seen& seen = peer.join();
    EXPECT_TRUE(seen.handshakeOk);
    EXPECT_EQ(seen.received, "hello");
    EXPECT_EQ(seen.sniSent, row.wantSNI);
    EXPECT_EQ(seen.sni, row.sni);
    // The length is given because the literal starts with a zero byte, at which a plain C string
    // would end. The offer is the same when the server selects no protocol.
    EXPECT_EQ(seen.alpnOffered, std::string("\x00\x03\x02h2", 5));
    EXPECT_FALSE(seen.offeredTLS13);
    EXPECT_EQ(seen.version, row.version);
  }
}

// A refused server hears why in the client's alert (RFC 5246 section
// 7.2.2), and the client's error says it in words.
TEST_F(HandshakeTest, Refused) {
  struct {
    const char* why;
    ServerConfig server;
    ClientConfig client;
    std::string authority;
    std::string error;  // prefix of the error text
    int alert;          // what the server receives; -1: no alert
  } rows[] = {
      {"untrusted CA",
       {},
       {.roots = "other-ca.pem"},
       "localhost:1",
       "x509: certificate signed by unknown authority "
       "(issuer \"CN=vantrel test root\")",
       SSL_AD_UNKNOWN_CA},
      {"wrong name",
       {},
       {},
       "other.example.test:1",
       "x509: certificate is valid for localhost, not other.example.test",
       SSL_AD_BAD_CERTIFICATE},
      {"wrong IP",
       {},
       {},
       "127.0.0.2:1",
       "x509: certificate is valid for 127.0.0.1, ::1, not 127.0.0.2",
       SSL_AD_BAD_CERTIFICATE},
      {"expired",
       {.cert = "expired.pem", .key = "expired.key"},
       {},
       "localhost:1",
       "x509: certificate has expired (notAfter 2001-01-01T00:00:00Z)",
       SSL_AD_CERTIFICATE_EXPIRED},
      {"client auth only",
       {.cert = "client-auth-only.pem", .key = "client-auth-only.key"},
       {},
       "localhost:1",
       "x509: unsuitable certificate purpose",
       SSL_AD_UNSUPPORTED_CERTIFICATE},
      {"intermediate missing",
       {.cert = "server-ica.pem", .key = "server-ica.key"},
       {},
       "localhost:1",
       "x509: certificate signed by unknown authority",
       SSL_AD_UNKNOWN_CA},
      // The server refuses: its alert is the client's reason.
      {"TLS 1.3 only server",
       {.minVersion = TLS1_3_VERSION},
       {},
       "localhost:1",
       "tls: the server sent alert protocol_version",
       -1},
      {"Ed25519 server, verification skipped",
       {.cert = "ed25519.pem", .key = "ed25519.key"},
       {.skipVerify = true},
       "localhost:1",
       "tls: server certificate has an unsupported key type",
       SSL_AD_UNSUPPORTED_CERTIFICATE},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.why);
    Peer peer(row.server);
    auto stream = run(peer, row.client, row.authority);
    // A handshake that wrongly succeeds must stop here, since there would be no error to read.
    ASSERT_FALSE(stream);
    EXPECT_TRUE(stream.error().message().starts_with(row.error))
        << stream.error().message();
    const Seen& seen = peer.join();
    // The client checks the server's certificate before it sends its own Finished, so a refusal
    // keeps SSL_accept from completing.
    EXPECT_FALSE(seen.handshakeOk);
    // The message names the alert that was received. In the row where the server is the one to
    // refuse, the client sends none and the initial -1 remains.
    EXPECT_EQ(seen.alert, row.alert) << SSL_alert_desc_string_long(seen.alert);
  }
}

// The offered versions: by default TLS 1.0 to 1.2; TLS 1.3 when asked for,
// with the same name, ALPN and verification rules.
TEST_F(HandshakeTest, Versions) {
  // Sets only the upper end; the lower one keeps the default of VersionRange, which lets the same
  // range reach a TLS 1.0 server.
  constexpr VersionRange kUpTo13{.max = kTLS13};
  struct {
    const char* why;
    ServerConfig server;
    ClientConfig client;
    std::string authority;
    std::string error;  // prefix of the error text; "" when accepted
    int version;        // the version agreed on, when accepted
  } rows[] = {
      {"1.3-only server, up to 1.3",
       {.minVersion = TLS1_3_VERSION},
       {.versions = kUpTo13},
       "localhost:1",
       "",
       TLS1_3_VERSION},
      {"1.3-only server, RSA",
       {.cert = "server-rsa.pem",
        .key = "server-rsa.key",
        .minVersion = TLS1_3_VERSION},
       {.versions = kUpTo13},
       "localhost:1",
       "",
       TLS1_3_VERSION},
      {"1.3-only server, intermediate sent",
       {.cert = "server-ica-chain.pem",
        .key = "server-ica.key",
        .minVersion = TLS1_3_VERSION},
       {.versions = kUpTo13},
       "localhost:1",
       "",
       TLS1_3_VERSION},
      {"1.3-only server, no ALPN selected",
       {.minVersion = TLS1_3_VERSION, .selectH2 = false},
       {.versions = kUpTo13},
       "localhost:1",
       "",
       TLS1_3_VERSION},
      {"1.3-only server, IP literal",
       {.minVersion = TLS1_3_VERSION},
       {.versions = kUpTo13},
       "127.0.0.1:1",
       "",
       TLS1_3_VERSION},
      {"1.3 only on both sides",
       {.minVersion = TLS1_3_VERSION},
       {.versions = {.min = kTLS13, .max = kTLS13}},
       "localhost:1",
       "",
       TLS1_3_VERSION},
      {"1.2 server, up to 1.3",
       {.maxVersion = TLS1_2_VERSION},
       {.versions = kUpTo13},
       "localhost:1",
       "",
       TLS1_2_VERSION},
      {"1.1 only on both sides",
       {.cert = "server-rsa.pem",
        .key = "server-rsa.key",
        .maxVersion = TLS1_1_VERSION,
        .securityLevel0 = true},
       {.versions = {.min = kTLS11, .max = kTLS11}},
       "localhost:1",
       "",
       TLS1_1_VERSION},
      {"1.0 server, up to 1.3",
       {.maxVersion = TLS1_VERSION, .securityLevel0 = true},
       {.versions = kUpTo13},
       "localhost:1",
       "",
       TLS1_VERSION},
      // verification is the same with TLS 1.3
      {"1.3, untrusted CA",
       {.minVersion = TLS1_3_VERSION},
       {.roots = "other-ca.pem", .versions = kUpTo13},
       "localhost:1",
       "x509: ",
       0},
      {"1.3, wrong name",
       {.minVersion = TLS1_3_VERSION},
       {.versions = kUpTo13},
       "other.example.test:1",
       "x509: certificate is valid for localhost, not other.example.test",
       0},
      {"1.3, expired",
       {.cert = "expired.pem",
        .key = "expired.key",
        .minVersion = TLS1_3_VERSION},
       {.versions = kUpTo13},
       "localhost:1",
       "x509: certificate has expired",
       0},
      {"1.3, verification skipped, Ed25519",
       {.cert = "ed25519.pem",
        .key = "ed25519.key",
        .minVersion = TLS1_3_VERSION},
       {.skipVerify = true, .versions = kUpTo13},
       "localhost:1",
       "tls: server certificate has an unsupported key type",
       0},
      // no version in common
      {"1.2 minimum, 1.0 server",
       {.maxVersion = TLS1_VERSION, .securityLevel0 = true},
       {.versions = {.min = kTLS12, .max = kTLS12}},
       "localhost:1",
       "tls: ",
       0},
      {"1.3 minimum, 1.2 server",
       {.maxVersion = TLS1_2_VERSION},
       {.versions = {.min = kTLS13, .max = kTLS13}},
       "localhost:1",
       "tls: ",
       0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.why);
    Peer peer(row.server);
    auto stream = run(peer, row.client, row.authority);
    // A non-empty error marks a row that must be refused; its version column is not looked at.
    if (!row.error.empty()) {
      ASSERT_FALSE(stream);
      EXPECT_TRUE(stream.error().message().starts_with(row.error))
          << stream.error().message();
      EXPECT_FALSE(peer.join().handshakeOk);
      continue;
    }
    ASSERT_TRUE(stream) << stream.error().message();
    EXPECT_EQ(talk(**stream, *ctx_), "world<eof>");
    const Seen& seen = peer.join();
    EXPECT_TRUE(seen.handshakeOk);
    EXPECT_EQ(seen.version, row.version);
    EXPECT_EQ(seen.alpnOffered, std::string("\x00\x03\x02h2", 5));
    // Derived from the row: TLS 1.3 must be in the offer exactly when the client's maximum is 1.3,
    // even if the server then settles for less. The row limited to 1.1 checks the opposite case.
    EXPECT_EQ(seen.offeredTLS13, row.client.versions.max == kTLS13);
    // The accepted rows use either localhost or a 127. address, so the expected SNI follows from
    // the authority. An accepted row with another host would need a column for it.
    bool literal = row.authority.starts_with("127.");
    EXPECT_EQ(seen.sniSent, !literal);
    EXPECT_EQ(seen.sni, literal ? "" : "localhost");
  }
}

// A range that is reversed or outside TLS 1.0 to 1.3 fails before anything
// is sent.
TEST_F(HandshakeTest, InvalidVersionRange) {
  // One range is reversed, one starts below TLS 1.0 at 0x0300, the code of SSL 3.0, and one ends
  // at 0x0305, just past 0x0304 for TLS 1.3.
  for (VersionRange v : {VersionRange{.min = kTLS13, .max = kTLS12},
                         VersionRange{.min = 0x0300, .max = kTLS12},
                         VersionRange{.min = kTLS10, .max = 0x0305}}) {
    // Packs the minimum into the upper 16 bits and the maximum into the lower ones, so a single
    // number in the trace identifies the range.
    SCOPED_TRACE(v.min * 0x10000 + v.max);
    // No Peer here: without a server thread the test can look at its end of the socketpair itself.
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    fcntl(fds[0], F_SETFL, O_NONBLOCK);
    base::UniqueFd server(fds[1]);
    auto stream =
        credentials({.versions = v})
            ->handshake(
                std::make_unique<base::FdStream>(base::UniqueFd(fds[0])),
                "localhost:1", *ctx_,
                base::monotonicNow() + 10 * base::kSecond);
    ASSERT_FALSE(stream);
    EXPECT_EQ(stream.error().message(), "tls: invalid version range");
    char c;
    // Zero means end of file: the client's end is closed and no byte came before that. Had
    // anything been written, the result would be 1. The read blocks, so it also depends on the
    // failed handshake having released its stream.
    EXPECT_EQ(read(server.get(), &c, 1), 0);
  }
}

// The same authority is accepted in the Accepted table when verification is skipped. Here the
// default client verifies, and there is no host name to check the certificate against.
TEST_F(HandshakeTest, EmptyNameWithVerificationSendsNothing) {
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  fcntl(fds[0], F_SETFL, O_NONBLOCK);
  base::UniqueFd server(fds[1]);
  auto stream = credentials({})->handshake(
      std::make_unique<base::FdStream>(base::UniqueFd(fds[0])), ":443", *ctx_,
      base::monotonicNow() + 10 * base::kSecond);
  ASSERT_FALSE(stream);
  // The client's end is closed and nothing was written to it.
  char c;
  EXPECT_EQ(read(server.get(), &c, 1), 0);
}

// The server asks for a certificate without requiring one, so each row connects and the subject
// shows whether the client chose to present its own. It must hold back one that does not fit the
// listed CAs, the certificate types or the signature algorithms. For example, a P-256 key is
// withheld when only ecdsa_secp384r1_sha384 is asked for, and presented once
// ecdsa_secp256r1_sha256 is in the list too, even in second place.
TEST_F(HandshakeTest, ClientCertificate) {
  constexpr VersionRange k13{.min = kTLS13, .max = kTLS13};
  struct {
    const char* why;
    ServerConfig server;
    ClientConfig client;
    std::string subject;  // "" when none was presented
  } rows[] = {
      {"RSA, CA listed",
       {.askClientCert = true, .acceptableCAs = "client-ca.pem"},
       {.clientCert = "client.pem", .clientKey = "client.key"},
       "/CN=vantrel client"},
      {"ECDSA, no CA list",
       {.askClientCert = true},
       {.clientCert = "client-ec.pem", .clientKey = "client-ec.key"},
       "/CN=vantrel ec client"},
      {"issuer not among the listed CAs",
       {.askClientCert = true, .acceptableCAs = "other-ca.pem"},
       {.clientCert = "client.pem", .clientKey = "client.key"},
       ""},
      {"RSA key, server accepts ECDSA only",
       {.askClientCert = true, .clientCertTypes = {TLS_CT_ECDSA_SIGN}},
       {.clientCert = "client.pem", .clientKey = "client.key"},
       ""},
      {"ECDSA key, server accepts ECDSA only",
       {.askClientCert = true, .clientCertTypes = {TLS_CT_ECDSA_SIGN}},
       {.clientCert = "client-ec.pem", .clientKey = "client-ec.key"},
       "/CN=vantrel ec client"},
      {"no client certificate", {.askClientCert = true}, {}, ""},
      {"TLS 1.0",
       {.cert = "server-rsa.pem",
        .key = "server-rsa.key",
        .maxVersion = TLS1_VERSION,
        .securityLevel0 = true,
        .askClientCert = true,
        .acceptableCAs = "client-ca.pem"},
       {.clientCert = "client.pem", .clientKey = "client.key"},
       "/CN=vantrel client"},
      // TLS 1.3 has no certificate types: the key must fit one of the
      // request's signature algorithms, and the authorities come from its
      // certificate_authorities extension
      {"1.3, RSA, CA listed",
       {.minVersion = TLS1_3_VERSION,
        .askClientCert = true,
        .acceptableCAs = "client-ca.pem"},
       {.clientCert = "client.pem", .clientKey = "client.key", .versions = k13},
       "/CN=vantrel client"},
      {"1.3, ECDSA, no CA list",
       {.minVersion = TLS1_3_VERSION, .askClientCert = true},
       {.clientCert = "client-ec.pem",
        .clientKey = "client-ec.key",
        .versions = k13},
       "/CN=vantrel ec client"},
      {"1.3, issuer not among the listed CAs",
       {.minVersion = TLS1_3_VERSION,
        .askClientCert = true,
        .acceptableCAs = "other-ca.pem"},
       {.clientCert = "client.pem", .clientKey = "client.key", .versions = k13},
       ""},
      {"1.3, RSA key, server asks for ECDSA only",
       {.minVersion = TLS1_3_VERSION,
        .askClientCert = true,
        .clientSigalgs = "ecdsa_secp256r1_sha256"},
       {.clientCert = "client.pem", .clientKey = "client.key", .versions = k13},
       ""},
      {"1.3, RSA key, server asks for RSA-PSS",
       {.minVersion = TLS1_3_VERSION,
        .askClientCert = true,
        .clientSigalgs = "rsa_pss_rsae_sha384"},
       {.clientCert = "client.pem", .clientKey = "client.key", .versions = k13},
       "/CN=vantrel client"},
      {"1.3, ECDSA key, server asks for RSA-PSS only",
       {.minVersion = TLS1_3_VERSION,
        .askClientCert = true,
        .clientSigalgs = "rsa_pss_rsae_sha256"},
       {.clientCert = "client-ec.pem",
        .clientKey = "client-ec.key",
        .versions = k13},
       ""},
      {"1.3, P-256 key, server asks for P-384 only",
       {.minVersion = TLS1_3_VERSION,
        .askClientCert = true,
        .clientSigalgs = "ecdsa_secp384r1_sha384"},
       {.clientCert = "client-ec.pem",
        .clientKey = "client-ec.key",
        .versions = k13},
       ""},
      {"1.3, P-256 key, server asks for P-256",
       {.minVersion = TLS1_3_VERSION,
        .askClientCert = true,
        .clientSigalgs = "ecdsa_secp384r1_sha384:ecdsa_secp256r1_sha256"},
       {.clientCert = "client-ec.pem",
        .clientKey = "client-ec.key",
        .versions = k13},
       "/CN=vantrel ec client"},
      {"1.3, no client certificate",
       {.minVersion = TLS1_3_VERSION, .askClientCert = true},
       {.versions = k13},
       ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.why);
    Peer peer(row.server);
    auto stream = run(peer, row.client, "localhost:1");
    ASSERT_TRUE(stream) << stream.error().message();
    EXPECT_EQ(talk(**stream, *ctx_), "world<eof>");
    const Seen& seen = peer.join();
    // Checked even when empty: a certificate that was sent against the server's request would show
    // up here, as the server accepts whatever it gets.
    EXPECT_EQ(seen.clientCertSubject, row.subject);
  }
}

// A TLS 1.3 client finishes its handshake before the server has judged its
// certificate; the handshake still fails when the server refuses it, and
// succeeds once the server has sent a session ticket or data.
TEST_F(HandshakeTest, TLS13ServerJudgesClientCertificate) {
  constexpr VersionRange k13{.min = kTLS13, .max = kTLS13};
  const ClientConfig withCert{
      .clientCert = "client.pem", .clientKey = "client.key", .versions = k13};
  // The last row covers a server that asks for nothing and sends nothing until it has read
  // "hello". A client that waited for a ticket or data there would block both sides, so it may
  // wait only after a certificate request.
  struct {
    const char* why;
    ServerConfig server;
    ClientConfig client;
    bool accepted;
  } rows[] = {
      {"no certificate, server requires one",
       {.askClientCert = true, .requireClientCert = true},
       {.versions = k13},
       false},
      {"no certificate, server also sends no tickets",
       {.askClientCert = true, .requireClientCert = true, .tickets = 0},
       {.versions = k13},
       false},
      {"certificate accepted, tickets follow",
       {.askClientCert = true, .requireClientCert = true},
       withCert,
       true},
      {"certificate accepted, no tickets, data follows",
       {.askClientCert = true,
        .requireClientCert = true,
        .tickets = 0,
        .greetFirst = true},
       withCert,
       true},
      {"no certificate asked for, no tickets", {.tickets = 0}, withCert, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.why);
    ServerConfig server = row.server;
    // Forced on a copy for each row, because only in TLS 1.3 does the client finish before its
    // certificate is judged.
    server.minVersion = TLS1_3_VERSION;
    Peer peer(server);
    auto stream = run(peer, row.client, "localhost:1");
    if (!row.accepted) {
      ASSERT_FALSE(stream);
      // Only the prefix is compared, so the exact wording of the refusal stays open.
      EXPECT_TRUE(stream.error().message().starts_with("tls: "))
          << stream.error().message();
      EXPECT_FALSE(peer.join().handshakeOk);
      continue;
    }
    ASSERT_TRUE(stream) << stream.error().message();
    // In the greetFirst row "world" may arrive while the handshake is still waiting for the
    // server's verdict, so this also checks that such early data reaches the reader.
    EXPECT_EQ(talk(**stream, *ctx_), "world<eof>");
    EXPECT_TRUE(peer.join().handshakeOk);
  }
}

TEST_F(HandshakeTest, WholeClientChainPresented) {
  // No CA names are listed, so the issuer of the server's chain does not stop the client from
  // presenting it.
  ServerConfig server{.askClientCert = true};
  Peer peer(server);
  // The server's own chain doubles as a client chain: leaf, intermediate.
  Settings s;
  s.roots = pool("ca.pem");
  auto pair =
      loadKeyPair(certPath("server-ica-chain.pem"), certPath("server-ica.key"));
  ASSERT_TRUE(pair);
  s.certificates.push_back(*pair);
  auto stream = Credentials::create(std::move(s))
                    ->handshake(peer.stream(), "localhost:1", *ctx_,
                                base::monotonicNow() + 20 * base::kSecond);
  ASSERT_TRUE(stream) << stream.error().message();
  EXPECT_EQ(talk(**stream, *ctx_), "world<eof>");
  const Seen& seen = peer.join();
  EXPECT_EQ(seen.clientCertSubject, "/CN=localhost");
  // Shows that the intermediate travelled with the leaf; sending the leaf alone would leave this
  // empty.
  EXPECT_EQ(seen.clientChainExtra, "/CN=vantrel test intermediate");
}

TEST_F(HandshakeTest, SilentServer) {
  // A peer that accepts and never answers: the handshake ends with the
  // context's reason, or an i/o timeout at the deadline.
  struct {
    const char* why;
    bool cancel;
    base::Cause want;
  } rows[] = {
      {"cancelled", true, base::Cause::Canceled},
      {"deadline", false, base::Cause::Timeout},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.why);
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    fcntl(fds[0], F_SETFL, O_NONBLOCK);
    base::UniqueFd server(fds[1]);
    // A context of its own for each row, as the cancellation in the first row would otherwise end
    // the second one too.
    auto root = base::Context::background();
    ASSERT_TRUE(root);
    std::thread canceller;
    if (row.cancel) {
      canceller = std::thread([&] {
        // Cancel once the ClientHello has arrived, so the handshake is
        // already waiting.
        pollfd p{server.get(), POLLIN, 0};
        // After 10 seconds it cancels anyway, so the thread ends even if no ClientHello arrives.
        poll(&p, 1, 10000);
        (*root)->cancel();
      });
    }
    // When cancelling, the 20 second deadline lies beyond the canceller's 10 second poll, so the
    // cancellation comes first. The other row has only the deadline to end it, and 200 ms keeps it
    // short.
    auto stream = credentials({})->handshake(
        std::make_unique<base::FdStream>(base::UniqueFd(fds[0])), "localhost:1",
        **root,
        base::monotonicNow() +
            (row.cancel ? 20 * base::kSecond : 200 * base::kMillisecond));
    // Join before the assertion, which may return: the thread uses server and root by reference,
    // and a thread still joinable at its destruction terminates the program.
    if (canceller.joinable()) canceller.join();
    ASSERT_FALSE(stream);
    EXPECT_EQ(stream.error().cause(), row.want) << stream.error().message();
  }
}

}  // namespace
}  // namespace vantrel::tls
