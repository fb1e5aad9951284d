// The choice of the client certificate a server's CertificateRequest
// allows (RFC 5246 section 7.4.4, RFC 8446 section 4.3.2).
#ifndef VANTREL_TLS_CLIENT_CERTIFICATE_H_
#define VANTREL_TLS_CLIENT_CERTIFICATE_H_

#include <openssl/ssl.h>

#include <memory>
#include <vector>

#include "tls/key_pair.h"

namespace vantrel::tls {

// presentClientCertificate sets on ssl, while the server's request is
// being answered, the first of certificates whose key the request's
// certificate types (TLS 1.0 to 1.2) or signature algorithms (TLS 1.3)
// accept and, when the request lists certificate authorities, that one of
// them issued. It returns whether one was set; with none, OpenSSL sends an
// empty certificate list.
bool presentClientCertificate(
    SSL* ssl, const std::vector<std::shared_ptr<const KeyPair>>& certificates);

}  // namespace vantrel::tls

#endif  // VANTREL_TLS_CLIENT_CERTIFICATE_H_
