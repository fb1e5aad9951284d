// TLS transport credentials.
#include "tls/credentials.h"

namespace vantrel::tls {

// Builds shared, immutable credentials from a by-value copy of the settings, replacing whatever
// ALPN list the caller had set with the single entry h2.
std::shared_ptr<const Credentials> Credentials::create(Settings settings) {
  settings.nextProtos = {"h2"};
  return std::make_shared<const Credentials>(std::move(settings));
}

base::Result<std::unique_ptr<base::ByteStream>> Credentials::handshake(
    std::unique_ptr<base::ByteStream>, std::string_view, const base::Context&,
    base::TimePoint) const {
  return std::unexpected(base::Error("tls: handshake not built yet"));
}

}  // namespace vantrel::tls
