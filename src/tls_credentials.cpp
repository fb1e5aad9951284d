// Placeholder until TLS lands.
#include "tls_credentials.h"

namespace vantrel {
base::Result<std::shared_ptr<const tls::Credentials>> buildCredentials(
    bool, const std::string&, const std::string&, const std::string&,
    const std::string&) {
  return std::unexpected(base::Error("TLS is not supported yet"));
}
}  // namespace vantrel
