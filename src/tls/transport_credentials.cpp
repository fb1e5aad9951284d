// TLS transport credentials.
#include "tls/transport_credentials.h"

#include "tls/client.h"
#include "tls/name_match.h"

namespace vantrel::tls {

std::shared_ptr<const Credentials> Credentials::create(Settings settings) {
  settings.nextProtos = {"h2"};
  return std::shared_ptr<const Credentials>(
      new Credentials(std::move(settings)));
}

base::Result<std::unique_ptr<base::ByteStream>> Credentials::handshake(
    std::unique_ptr<base::ByteStream> raw, std::string_view authority,
    const base::Context& ctx, base::TimePoint deadline) const {
  // Each attempt fills in the expected name on its own copy, so the
  // credentials never change.
  Settings settings = settings_;
  if (settings.serverName.empty()) {
    settings.serverName = expectedNameFromAuthority(authority);
  }
  std::call_once(contextOnce_,
                 [this] { context_ = ClientContext::create(settings_); });
  if (!context_) return std::unexpected(context_.error());
  return clientHandshake(**context_, settings, std::move(raw), ctx, deadline);
}

}  // namespace vantrel::tls
