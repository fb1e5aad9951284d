// The TLS client on OpenSSL, run over the program's own non-blocking
// ByteStream through the BIO of tls/stream_bio, so that bytes a proxy
// already delivered are read first and no write can raise SIGPIPE.
#include "tls/client.h"

#include <openssl/err.h>
#include <poll.h>

#include <climits>
#include <cstdint>
#include <mutex>
#include <string_view>

#include "base/quote.h"
#include "base/trace.h"
#include "base/wait.h"
#include "tls/alerts.h"
#include "tls/cert_pool.h"
#include "tls/client_certificate.h"
#include "tls/key_pair.h"
#include "tls/name_match.h"
#include "tls/spiffe_verify.h"
#include "tls/stream_bio.h"
#include "tls/trust_store.h"
#include "tls/verify.h"

namespace vantrel::tls {
namespace {

static_assert(kTLS10 == TLS1_VERSION && kTLS11 == TLS1_1_VERSION &&
              kTLS12 == TLS1_2_VERSION && kTLS13 == TLS1_3_VERSION);

// Attempt is the state of one handshake that the callbacks read.
struct Attempt {
  const Settings* settings = nullptr;
  std::string failure;  // why our verification refused the server
  base::Fault fault = base::Fault::None;  // and the kind of that reason
  int serverAlert = -1;                   // the alert the server sent, if any
  bool certificateAsked = false;  // the server asked for a client certificate
  bool certificateGiven = false;  // and one of ours was presented
  bool ticketReceived = false;    // a NewSessionTicket has arrived
};

int attemptIndex() {
  static int index = -1;
  static std::once_flag once;
  std::call_once(once, [] {
    index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  });
  return index;
}

Attempt* attemptOf(const SSL* ssl) {
  return static_cast<Attempt*>(SSL_get_ex_data(ssl, attemptIndex()));
}

// TLS 1.0 and 1.1 sign the key exchange with MD5-SHA1 (RSA) or SHA-1
// (ECDSA), which OpenSSL 3 refuses from security level 1 on. Level 0 would
// also let weak certificates pass, so the default level stays and only
// these handshake digests are let through, only below TLS 1.2.
using SecurityCallback = int (*)(const SSL*, const SSL_CTX*, int, int, int,
                                 void*, void*);
SecurityCallback defaultSecurityCallback = nullptr;

int allowLegacyHandshakeDigests(const SSL* s, const SSL_CTX* c, int op,
                                int bits, int nid, void* other, void* ex) {
  if (s &&
      (op == SSL_SECOP_SIGALG_SUPPORTED || op == SSL_SECOP_SIGALG_SHARED ||
       op == SSL_SECOP_SIGALG_CHECK) &&
      SSL_version(s) < TLS1_2_VERSION &&
      (nid == NID_md5_sha1 || nid == NID_sha1)) {
    return 1;
  }
  return defaultSecurityCallback(s, c, op, bits, nid, other, ex);
}

bool isRSAOrECDSA(X509* cert) {
  EVP_PKEY* key = X509_get0_pubkey(cert);
  ERR_clear_error();
  if (!key) return false;
  int id = EVP_PKEY_get_id(key);
  return id == EVP_PKEY_RSA || id == EVP_PKEY_EC;
}

// alertingError is the verify error libssl turns into the alert that names
// fault (its table of verify errors to alerts): certificate_expired,
// unknown_ca, unsupported_certificate, or bad_certificate.
int alertingError(CertFault fault) {
  switch (fault) {
    case CertFault::Expired:
      return X509_V_ERR_CERT_HAS_EXPIRED;
    case CertFault::UnknownAuthority:
      return X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY;
    case CertFault::Unsupported:
      return X509_V_ERR_INVALID_PURPOSE;
    case CertFault::WrongName:
    case CertFault::Bad:
      break;
  }
  return X509_V_ERR_CERT_REJECTED;
}

// certificateFault is the fault of a refused certificate; emptyStore tells
// that the trusted certificates were those of an empty system trust store.
base::Fault certificateFault(CertFault fault, bool emptyStore) {
  switch (fault) {
    case CertFault::Expired:
      return base::Fault::Expired;
    case CertFault::UnknownAuthority:
      return emptyStore ? base::Fault::EmptyTrustStore
                        : base::Fault::UnknownAuthority;
    case CertFault::WrongName:
      return base::Fault::WrongName;
    case CertFault::Unsupported:
    case CertFault::Bad:
      break;
  }
  return base::Fault::None;
}

// verifyPeer replaces OpenSSL's chain verification for the client.
int verifyPeer(X509_STORE_CTX* sctx, void*) {
  auto* ssl = static_cast<SSL*>(
      X509_STORE_CTX_get_ex_data(sctx, SSL_get_ex_data_X509_STORE_CTX_idx()));
  Attempt* attempt = ssl ? attemptOf(ssl) : nullptr;
  X509* leaf = X509_STORE_CTX_get0_cert(sctx);
  if (!attempt || !leaf) {
    X509_STORE_CTX_set_error(sctx, X509_V_ERR_UNSPECIFIED);
    return 0;
  }
  const Settings& settings = *attempt->settings;
  if (settings.insecureSkipVerify) {
    if (!isRSAOrECDSA(leaf)) {
      attempt->failure = "tls: server certificate has an unsupported key type";
      X509_STORE_CTX_set_error(sctx, alertingError(CertFault::Unsupported));
      return 0;
    }
    X509_STORE_CTX_set_error(sctx, X509_V_OK);
    return 1;
  }
  if (settings.spiffe) {
    VerifyOptions options;
    options.authLevel = SSL_get_security_level(ssl);
    base::Result<SPIFFEID> verified = verifySPIFFEServer(
        *settings.spiffe, leaf, X509_STORE_CTX_get0_untrusted(sctx), options);
    if (!verified) {
      attempt->failure = verified.error().message();
      if (base::tracing())
        base::tracef("tls: server SVID refused: %s",
                     base::peerText(attempt->failure).c_str());
      X509_STORE_CTX_set_error(sctx, X509_V_ERR_CERT_REJECTED);
      return 0;
    }
    if (base::tracing())
      base::tracef("tls: server SPIFFE ID %s accepted",
                   verified->text().c_str());
    X509_STORE_CTX_set_error(sctx, X509_V_OK);
    return 1;
  }
  X509_STORE* roots;
  if (settings.roots) {
    roots = settings.roots->store();
  } else {
    const base::Result<std::shared_ptr<const CertPool>>& system =
        systemTrustStore();
    if (!system) {
      attempt->failure =
          "x509: failed to load system roots: " + system.error().message();
      X509_STORE_CTX_set_error(sctx, X509_V_ERR_UNSPECIFIED);
      return 0;
    }
    roots = (*system)->store();
  }
  VerifyOptions options;
  options.authLevel = SSL_get_security_level(ssl);
  CertFault fault = CertFault::Bad;
  base::Result<void> verified =
      verifyServerCertificate(roots, leaf, X509_STORE_CTX_get0_untrusted(sctx),
                              settings.serverName, options, &fault);
  if (!verified) {
    attempt->failure = verified.error().message();
    attempt->fault = certificateFault(
        fault, !settings.roots && (*systemTrustStore())->empty());
    X509_STORE_CTX_set_error(sctx, alertingError(fault));
    return 0;
  }
  X509_STORE_CTX_set_error(sctx, X509_V_OK);
  return 1;
}

// kAlertProtocolVersion is the alert of a server that takes none of the
// versions offered.
constexpr int kAlertProtocolVersion = 70;

// watchAlerts is the info callback of the handshakes: it keeps the fatal
// alert a server sends, which names the failure better than anything else
// the client has, and traces the alerts in both directions.
void watchAlerts(const SSL* ssl, int where, int ret) {
  if (!(where & SSL_CB_ALERT)) return;
  int description = ret & 0xff;
  bool fatal = (ret >> 8) == SSL3_AL_FATAL;
  if (where & SSL_CB_READ) {
    if (Attempt* attempt = attemptOf(ssl); attempt && fatal)
      attempt->serverAlert = description;
    if (base::tracing())
      base::tracef("tls: the server sent %s alert %s",
                   fatal ? "fatal" : "warning", alertText(description).c_str());
  } else if (base::tracing()) {
    base::tracef("tls: sending %s alert %s", fatal ? "fatal" : "warning",
                 alertText(description).c_str());
  }
}

struct BIOFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
using BIOPtr = std::unique_ptr<BIO, BIOFree>;

// nameText is a certificate name in RFC 2253 form, UTF-8 kept.
std::string nameText(const X509_NAME* name) {
  BIOPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || !name) return "";
  X509_NAME_print_ex(bio.get(), name, 0,
                     XN_FLAG_RFC2253 & ~ASN1_STRFLGS_ESC_MSB);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio.get(), &data);
  return n > 0 ? std::string(data, static_cast<size_t>(n)) : "";
}

// traceSession traces what the handshake settled.
void traceSession(SSL* ssl) {
  const unsigned char* alpn = nullptr;
  unsigned alpnLen = 0;
  SSL_get0_alpn_selected(ssl, &alpn, &alpnLen);
  std::string protocol =
      alpn ? base::quote(
                 std::string_view(reinterpret_cast<const char*>(alpn), alpnLen))
           : "none";
  std::string subject = "none";
  std::string issuer = "none";
  if (X509* cert = SSL_get0_peer_certificate(ssl)) {
    subject = base::quote(nameText(X509_get_subject_name(cert)));
    issuer = base::quote(nameText(X509_get_issuer_name(cert)));
  }
  base::tracef(
      "tls: %s, cipher %s, ALPN %s, server certificate subject %s, "
      "issuer %s",
      SSL_get_version(ssl), SSL_get_cipher_name(ssl), protocol.c_str(),
      subject.c_str(), issuer.c_str());
}

// selectClientCertificate runs when the server asks for a certificate
// and presents the first of ours the request allows.
int selectClientCertificate(SSL* ssl, void*) {
  Attempt* attempt = attemptOf(ssl);
  if (!attempt) return 1;
  attempt->certificateAsked = true;
  attempt->certificateGiven =
      presentClientCertificate(ssl, attempt->settings->certificates);
  return 1;
}

// noteSessionTicket sees every session the server offers for resumption; the
// probe resumes none, so it only notes that one arrived.
int noteSessionTicket(SSL* ssl, SSL_SESSION*) {
  if (Attempt* attempt = attemptOf(ssl)) attempt->ticketReceived = true;
  return 0;  // no reference kept
}

// TLSStream is the secured stream. Members are destroyed in reverse order:
// the SSL (and with it the BIO) before the stream it reads from.
class TLSStream : public base::ByteStream {
 public:
  explicit TLSStream(std::unique_ptr<base::ByteStream> raw)
      : raw_(std::move(raw)) {
    io_.stream = raw_.get();
  }

  base::IoResult read(uint8_t* buf, size_t len) override {
    if (len == 0) return base::IoResult::done(0);
    prepare();
    size_t n = 0;
    int rc = SSL_read_ex(ssl_.get(), buf, len, &n);
    if (rc == 1) return base::IoResult::done(n);
    return mapError(rc, true);
  }

  base::IoResult write(const uint8_t* buf, size_t len) override {
    if (len == 0) return base::IoResult::done(0);
    prepare();
    size_t n = 0;
    int rc = SSL_write_ex(ssl_.get(), buf, len, &n);
    if (rc == 1) return base::IoResult::done(n);
    return mapError(rc, false);
  }

  int fd() const override { return raw_->fd(); }

  StreamIo& io() { return io_; }
  SSL* ssl() const { return ssl_.get(); }
  void setSSL(SSLPtr ssl) { ssl_ = std::move(ssl); }

  void prepare() {
    io_.waitEvents = 0;
    ERR_clear_error();
  }

  // mapError turns an OpenSSL failure of the last call into an IoResult.
  base::IoResult mapError(int rc, bool reading) {
    switch (SSL_get_error(ssl_.get(), rc)) {
      case SSL_ERROR_WANT_READ:
        return base::IoResult::wouldBlock(io_.waitEvents ? io_.waitEvents
                                                         : POLLIN);
      case SSL_ERROR_WANT_WRITE:
        return base::IoResult::wouldBlock(io_.waitEvents ? io_.waitEvents
                                                         : POLLOUT);
      case SSL_ERROR_ZERO_RETURN:
        ERR_clear_error();
        if (reading) return base::IoResult::eof();
        return base::IoResult::failed("tls: connection closed by peer");
      default:
        break;
    }
    if (!io_.error.empty()) {
      ERR_clear_error();
      return base::IoResult::failed(io_.error);
    }
    if (io_.eof) {
      ERR_clear_error();
      if (reading) return base::IoResult::eof();
      return base::IoResult::failed("tls: connection closed by peer");
    }
    return base::IoResult::failed("tls: " + drainErrors("i/o failure"));
  }

 private:
  std::unique_ptr<base::ByteStream> raw_;
  StreamIo io_;
  SSLPtr ssl_;
};

base::Error handshakeError(TLSStream& stream, const Attempt& attempt) {
  if (!attempt.failure.empty()) {
    ERR_clear_error();
    return base::Error(attempt.failure).withFault(attempt.fault);
  }
  if (!stream.io().error.empty()) {
    ERR_clear_error();
    return base::Error(stream.io().error);
  }
  // A server that asked for a client certificate and got none usually
  // ends the handshake for that reason alone.
  std::string unanswered;
  if (attempt.certificateAsked && !attempt.certificateGiven) {
    unanswered = attempt.settings->certificates.empty()
                     ? " (the server asked for a client certificate; none "
                       "is configured)"
                     : " (the server asked for a client certificate; none "
                       "of ours fits its request)";
  }
  // What to try follows from the kind of failure: a server that wanted a
  // client certificate, one that refused the versions offered (alert
  // protocol_version), one whose answer was no TLS record at all.
  base::Fault fault = base::Fault::None;
  if (!unanswered.empty()) {
    fault = base::Fault::ClientCertificateWanted;
  } else if (attempt.serverAlert == kAlertProtocolVersion) {
    fault = base::Fault::TLSVersion;
  } else if (attempt.serverAlert < 0 &&
             ERR_GET_REASON(ERR_peek_error()) == SSL_R_WRONG_VERSION_NUMBER) {
    fault = base::Fault::NotTLS;
  }
  if (attempt.serverAlert >= 0) {
    ERR_clear_error();
    return base::Error("tls: the server sent alert " +
                       alertText(attempt.serverAlert) + unanswered)
        .withFault(fault);
  }
  std::string reason = drainErrors("");
  if (reason.empty() && stream.io().eof) reason = "EOF";
  if (reason.empty()) reason = "handshake failure";
  return base::Error("tls: " + reason + unanswered).withFault(fault);
}

}  // namespace

base::Result<std::shared_ptr<ClientContext>> ClientContext::create(
    const Settings& settings) {
  initOpenSSL();
  ERR_clear_error();
  SSLCtxPtr ctx(SSL_CTX_new(TLS_client_method()));
  if (!ctx)
    return std::unexpected(
        base::Error("tls: " + drainErrors("SSL_CTX_new failed")));
  const VersionRange& versions = settings.versions;
  if (versions.min < kTLS10 || versions.max > kTLS13 ||
      versions.min > versions.max) {
    return std::unexpected(base::Error("tls: invalid version range"));
  }
  if (SSL_CTX_set_min_proto_version(ctx.get(), versions.min) != 1 ||
      SSL_CTX_set_max_proto_version(ctx.get(), versions.max) != 1) {
    return std::unexpected(
        base::Error("tls: " + drainErrors("invalid version range")));
  }
  static std::once_flag once;
  std::call_once(once, [&] {
    defaultSecurityCallback = SSL_CTX_get_security_callback(ctx.get());
  });
  SSL_CTX_set_security_callback(ctx.get(), allowLegacyHandshakeDigests);
  SSL_CTX_set_options(ctx.get(),
                      SSL_OP_NO_RENEGOTIATION | SSL_OP_IGNORE_UNEXPECTED_EOF);
  SSL_CTX_set_mode(ctx.get(), SSL_MODE_ENABLE_PARTIAL_WRITE |
                                  SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  SSL_CTX_set_cert_verify_callback(ctx.get(), verifyPeer, nullptr);
  SSL_CTX_set_cert_cb(ctx.get(), selectClientCertificate, nullptr);
  SSL_CTX_set_info_callback(ctx.get(), watchAlerts);
  // Client-side caching only makes OpenSSL hand over the sessions (and so
  // tell of TLS 1.3 tickets); none is stored or resumed.
  SSL_CTX_set_session_cache_mode(
      ctx.get(), SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
  SSL_CTX_sess_set_new_cb(ctx.get(), noteSessionTicket);
  std::string alpn;
  for (const std::string& proto : settings.nextProtos) {
    if (proto.empty() || proto.size() > 255) {
      return std::unexpected(base::Error("tls: invalid application protocol"));
    }
    alpn.push_back(static_cast<char>(proto.size()));
    alpn += proto;
  }
  // SSL_CTX_set_alpn_protos returns 0 on success, unlike its neighbours.
  if (!alpn.empty() &&
      SSL_CTX_set_alpn_protos(
          ctx.get(), reinterpret_cast<const unsigned char*>(alpn.data()),
          static_cast<unsigned>(alpn.size())) != 0) {
    return std::unexpected(
        base::Error("tls: " + drainErrors("ALPN set-up failed")));
  }
  return std::make_shared<ClientContext>(std::move(ctx));
}

base::Result<std::unique_ptr<base::ByteStream>> clientHandshake(
    const ClientContext& context, const Settings& settings,
    std::unique_ptr<base::ByteStream> raw, const base::Context& ctx,
    base::TimePoint deadline) {
  // A SPIFFE server is verified by its ID, so it needs no name.
  if (!settings.insecureSkipVerify && !settings.spiffe &&
      settings.serverName.empty()) {
    return std::unexpected(
        base::Error("tls: no server name to verify the certificate against"));
  }
  initOpenSSL();
  ERR_clear_error();
  auto stream = std::make_unique<TLSStream>(std::move(raw));
  stream->setSSL(SSLPtr(SSL_new(context.get())));
  SSL* ssl = stream->ssl();
  BIO* bio = ssl ? BIO_new(streamBIOMethod()) : nullptr;
  if (!bio) {
    return std::unexpected(base::Error("tls: " + drainErrors("out of memory")));
  }
  BIO_set_data(bio, &stream->io());
  SSL_set_bio(ssl, bio, bio);
  std::string sni = serverNameIndication(settings.serverName);
  if (!sni.empty() && SSL_set_tlsext_host_name(ssl, sni.c_str()) != 1) {
    return std::unexpected(base::Error("tls: invalid server name " + sni +
                                       ": " + drainErrors("refused")));
  }
  Attempt attempt;
  attempt.settings = &settings;
  SSL_set_ex_data(ssl, attemptIndex(), &attempt);
  SSL_set_connect_state(ssl);

  // drive repeats step, an OpenSSL call, until it returns 1, waiting in
  // poll() for what it asks for.
  auto drive = [&](auto step) -> base::Result<void> {
    while (true) {
      stream->prepare();
      int rc = step();
      if (rc == 1) return {};
      int err = SSL_get_error(ssl, rc);
      short events;
      if (err == SSL_ERROR_WANT_READ) {
        events = stream->io().waitEvents ? stream->io().waitEvents : POLLIN;
      } else if (err == SSL_ERROR_WANT_WRITE) {
        events = stream->io().waitEvents ? stream->io().waitEvents : POLLOUT;
      } else {
        return std::unexpected(handshakeError(*stream, attempt));
      }
      base::Result<short> ready =
          base::waitFd(stream->fd(), events, ctx, deadline);
      if (!ready) return std::unexpected(ready.error());
    }
  };
  base::Result<void> done = drive([ssl] { return SSL_do_handshake(ssl); });
  // In TLS 1.3 the client's handshake ends with its own Finished, before
  // the server has looked at the client certificate (RFC 8446 section 4.4):
  // a server that refuses it says so only afterwards, with an alert. So
  // when the server asked for a certificate, the handshake counts as done
  // once the server has accepted it, as the end of a TLS 1.2 handshake
  // tells: once the first thing it sends afterwards arrives, a session
  // ticket or application data (a gRPC server's HTTP/2 preface), which
  // stays buffered for the connection.
  if (done && attempt.certificateAsked && SSL_version(ssl) >= TLS1_3_VERSION) {
    done = drive([ssl, &attempt] {
      if (attempt.ticketReceived) return 1;
      uint8_t byte;
      size_t n = 0;
      int rc = SSL_peek_ex(ssl, &byte, 1, &n);
      if (rc != 1 && attempt.ticketReceived &&
          SSL_get_error(ssl, rc) == SSL_ERROR_WANT_READ) {
        return 1;
      }
      return rc;
    });
  }
  // The callbacks run only during the handshake and that confirmation
  // (renegotiation is off), so the attempt, a local, is unhooked before it
  // goes away.
  SSL_set_ex_data(ssl, attemptIndex(), nullptr);
  if (!done) return std::unexpected(done.error());
  if (base::tracing()) traceSession(ssl);
  return std::unique_ptr<base::ByteStream>(std::move(stream));
}

}  // namespace vantrel::tls
