// buildCredentials: the TLS options made into transport credentials.
#include "tls_credentials.h"

#include "base/file.h"
#include "tls/cert_pool.h"
#include "tls/key_pair.h"
#include "tls/settings.h"

namespace vantrel {

// The client key pair comes first, then the roots, then the name; the first step that fails
// returns its error, so no credentials are made from half-filled settings. The CA file is read
// only when skipVerify is false, so a bad path has no effect otherwise.
base::Result<std::shared_ptr<const tls::Credentials>> buildCredentials(
    bool skipVerify, const std::string& caFile, const std::string& certFile,
    const std::string& keyFile, const std::string& serverName,
    const tls::VersionRange& versions) {
  tls::Settings settings;
  settings.versions = versions;
  if (!certFile.empty() && !keyFile.empty()) {
    auto pair = tls::loadKeyPair(certFile, keyFile);
    if (!pair) {
      return std::unexpected(
          base::errorf("failed to load tls client cert/key pair. error=%s",
                       pair.error().message().c_str()));
    }
    settings.certificates.push_back(std::move(*pair));
  }
  if (skipVerify) {
    settings.insecureSkipVerify = true;
  } else if (!caFile.empty()) {
    base::Result<std::string> pem = base::readFile(caFile);
    if (!pem) {
      return std::unexpected(base::errorf(
          "failed to load root CA certificates from file (%s) error=%s",
          caFile.c_str(), pem.error().message().c_str()));
    }
    auto pool = std::make_shared<tls::CertPool>();
    // A file that can be read but yields no certificate is refused here, so a wrong or empty file
    // fails at startup instead of at a later handshake.
    if (!pool->appendCertsFromPEM(*pem)) {
      return std::unexpected(
          base::errorf("no root CA certs parsed from file %s", caFile.c_str()));
    }
    settings.roots = std::move(pool);
  }
  // An empty name leaves the default of Settings in place.
  if (!serverName.empty()) settings.serverName = serverName;
  return tls::Credentials::create(std::move(settings));
}

}  // namespace vantrel
