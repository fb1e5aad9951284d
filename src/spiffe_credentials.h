// SPIFFE mode: the client identity and the trust bundles from the Workload
// API, made into TLS transport credentials.
#ifndef VANTREL_SPIFFE_CREDENTIALS_H_
#define VANTREL_SPIFFE_CREDENTIALS_H_

#include <memory>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "rpc/target.h"
#include "tls/settings.h"
#include "tls/spiffe_id.h"
#include "tls/transport_credentials.h"

namespace vantrel {

// fetchSPIFFECredentials fetches the workload's X.509 SVID and bundles
// from the Workload API at address (endpoint as spiffe::parseEndpoint read
// it; endpoint names it in the trace) within ctx, calling with userAgent (the
// first word of the user-agent header, which kLibraryToken follows), and makes
// credentials that offer versions, present the SVID's chain and key, send
// serverName (when given; else the authority's host) as SNI, and accept a
// server whose SPIFFE ID is serverID (when given; else any ID in the SVID's
// trust domain) and whose chain validates against the bundle of that ID's trust
// domain. Failures are fetchX509Context's: ctx's reason when ctx is done first,
// otherwise a text naming the cause.
base::Result<std::shared_ptr<const tls::Credentials>> fetchSPIFFECredentials(
    const std::string& endpoint, const rpc::Endpoint& address,
    const std::optional<tls::SPIFFEID>& serverID, const std::string& serverName,
    const tls::VersionRange& versions, const std::string& userAgent,
    const base::Context& ctx);

}  // namespace vantrel

#endif  // VANTREL_SPIFFE_CREDENTIALS_H_
