// SPIFFE mode: the Workload API's X.509 context as TLS credentials.
#include "spiffe_credentials.h"

#include "base/quote.h"
#include "base/trace.h"
#include "rpc/version.h"
#include "spiffe/workload_api.h"
#include "tls/settings.h"
#include "tls/spiffe_verify.h"

namespace vantrel {

// Turns one Workload API fetch into TLS credentials. The fetched context is traced first, then its
// SVID and bundles are moved into the settings that the credentials are created from. A failed
// fetch returns its error unchanged, before any settings exist.
base::Result<std::shared_ptr<const tls::Credentials>> fetchSPIFFECredentials(
    const std::string& endpoint, const rpc::Endpoint& address,
    const std::optional<tls::SPIFFEID>& serverID, const std::string& serverName,
    const tls::VersionRange& versions, const std::string& userAgent,
    const base::Context& ctx) {
  std::string agent = rpc::userAgentWithToken(userAgent);
  if (base::tracing())
    base::tracef("spiffe: fetching the X.509 SVID from the Workload API at %s",
                 base::quote(endpoint).c_str());
  auto fetched = spiffe::fetchX509Context(address, agent, ctx);
  if (!fetched) {
    if (base::tracing())
      base::tracef("spiffe: fetch failed: %s",
                   base::peerText(fetched.error().message()).c_str());
    return std::unexpected(fetched.error());
  }
  // This trace has to run before the moves below: it reads the bundles and dereferences svid,
  // which is null once moved from.
  if (base::tracing()) {
    std::string domains;
    for (const auto& [domain, pool] : fetched->bundles) {
      // The separator goes before each name but the first, so two bundles read "a.test, b.test",
      // in the map's key order.
      if (!domains.empty()) domains += ", ";
      domains += domain;
    }
    base::tracef(
        "spiffe: our SPIFFE ID %s, a chain of %zu certificate(s), trust "
        "bundles of %s",
        fetched->id.text().c_str(), fetched->svid->chain().size(),
        domains.c_str());
  }

  auto trust = std::make_shared<tls::SPIFFETrust>();
  // Copied from our own ID, whether or not serverID is set.
  trust->trustDomain = fetched->id.trustDomain;
  trust->serverID = serverID;
  trust->bundles = std::move(fetched->bundles);

  tls::Settings settings;
  settings.certificates.push_back(std::move(fetched->svid));
  settings.spiffe = std::move(trust);
  settings.serverName = serverName;
  settings.versions = versions;
  // An error from create goes to the caller as it is, like a failed fetch.
  return tls::Credentials::create(std::move(settings));
}

}  // namespace vantrel
