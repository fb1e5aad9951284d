// The TLS client handshake over a byte stream, and the secured stream.
#ifndef VANTREL_TLS_CLIENT_H_
#define VANTREL_TLS_CLIENT_H_

#include <memory>
#include <string>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/stream.h"
#include "tls/openssl.h"
#include "tls/settings.h"

namespace vantrel::tls {

// ClientContext is the OpenSSL client context shared by the handshakes of
// one set of settings: the settings' protocol versions (TLS 1.0 to 1.2
// unless they say otherwise), the default security level with the legacy
// handshake digests allowed below TLS 1.2 only, the settings' ALPN list,
// and the program's own verification and client certificate choice.
class ClientContext {
 public:
  // create makes the context for settings (their ALPN list and versions
  // are used). Fails with OpenSSL's reason, or "tls: invalid version range"
  // for versions outside TLS 1.0 to 1.3 or with min above max.
  static base::Result<std::shared_ptr<ClientContext>> create(
      const Settings& settings);

  SSL_CTX* get() const { return ctx_.get(); }

  explicit ClientContext(SSLCtxPtr ctx) : ctx_(std::move(ctx)) {}

 private:
  SSLCtxPtr ctx_;
};

// clientHandshake runs the TLS client handshake over raw (which may already
// hold bytes to read) with settings, whose serverName is the expected name.
// It sends that name as SNI (serverNameIndication), offers the context's
// ALPN list without requiring an answer, and:
//   - with verification on, fails at once, before sending anything, when
//     the expected name is empty; then verifies the server's chain against
//     settings.roots, or the system trust store when they are not set
//     (verifyServerCertificate);
//   - with settings.spiffe, verifies the server by its SPIFFE ID instead
//     (verifySPIFFEServer), and needs no expected name;
//   - with verification skipped, requires only a server certificate with an
//     RSA or ECDSA key;
//   - presents the first client chain whose key type the server accepts and,
//     when the server lists certificate authorities, one of whose
//     certificates is issued by one of them; otherwise no certificate. Up
//     to TLS 1.2 the key type must be among the CertificateRequest's
//     certificate types; with TLS 1.3, which has none, the key must be able
//     to make a signature the request's signature_algorithms name (RSA:
//     rsa_pss_rsae_*; ECDSA: the scheme of the key's curve), and the
//     authorities are those of its certificate_authorities extension.
// With TLS 1.3, when the server asked for a client certificate, the
// handshake ends only once the server has sent a session ticket or data
// after it, so that a refused certificate fails here as it does up to
// TLS 1.2.
// Every wait is in poll() bounded by ctx and deadline; when ctx is done it
// returns ctx's reason at once, and an "i/o timeout" error when deadline
// passes. On any failure raw is closed.
base::Result<std::unique_ptr<base::ByteStream>> clientHandshake(
    const ClientContext& context, const Settings& settings,
    std::unique_ptr<base::ByteStream> raw, const base::Context& ctx,
    base::TimePoint deadline);

}  // namespace vantrel::tls

#endif  // VANTREL_TLS_CLIENT_H_
