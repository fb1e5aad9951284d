// TLS transport credentials: the client settings every connection attempt
// runs its handshake with.
#ifndef VANTREL_TLS_TRANSPORT_CREDENTIALS_H_
#define VANTREL_TLS_TRANSPORT_CREDENTIALS_H_

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/stream.h"
#include "tls/settings.h"

namespace vantrel::tls {

class ClientContext;

// Credentials hold their own copy of the client settings, with the offered
// application protocols set to exactly "h2". They never change after
// creation and are shared by every connection attempt.
class Credentials {
 public:
  // create copies settings and sets the application protocols to {"h2"}.
  static std::shared_ptr<const Credentials> create(Settings settings);

  // serverName is the expected server name of the settings (may be empty).
  const std::string& serverName() const { return settings_.serverName; }

  // handshake runs the TLS client handshake over raw on a private copy of
  // the settings, filling in the expected name from authority (without its
  // last ":" part) when the settings have none (see clientHandshake). It
  // waits, bounded by ctx and deadline, and returns the secured stream,
  // ctx's reason when ctx is done first, or the handshake's failure. raw is
  // closed on failure. The OpenSSL context is made at the first call and
  // reused by later ones.
  base::Result<std::unique_ptr<base::ByteStream>> handshake(
      std::unique_ptr<base::ByteStream> raw, std::string_view authority,
      const base::Context& ctx, base::TimePoint deadline) const;

  // settings are the credentials' own settings.
  const Settings& settings() const { return settings_; }

 private:
  // Only create() makes credentials, so none lack the "h2" protocol.
  explicit Credentials(Settings settings) : settings_(std::move(settings)) {}

  Settings settings_;
  mutable std::once_flag contextOnce_;
  mutable base::Result<std::shared_ptr<ClientContext>> context_;
};

}  // namespace vantrel::tls

#endif  // VANTREL_TLS_TRANSPORT_CREDENTIALS_H_
