// buildCredentials: TLS transport credentials from the TLS options.
#ifndef VANTREL_TLS_CREDENTIALS_H_
#define VANTREL_TLS_CREDENTIALS_H_

#include <memory>
#include <string>

#include "base/error.h"
#include "tls/settings.h"
#include "tls/transport_credentials.h"

namespace vantrel {

// buildCredentials loads the client key pair (when both paths are given)
// and the CA file (when verification is on and a path is given) and makes
// the transport credentials, which offer the protocol versions of versions.
// Failures:
//   "failed to load tls client cert/key pair. error=%s"
//   "failed to load root CA certificates from file (%s) error=%s"
//   "no root CA certs parsed from file %s"
base::Result<std::shared_ptr<const tls::Credentials>> buildCredentials(
    bool skipVerify, const std::string& caFile, const std::string& certFile,
    const std::string& keyFile, const std::string& serverName,
    const tls::VersionRange& versions = {});

}  // namespace vantrel

#endif  // VANTREL_TLS_CREDENTIALS_H_
