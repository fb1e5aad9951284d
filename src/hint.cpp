// Every hint text: the cause, as -trace words it, and what to try.
#include "hint.h"

#include <string_view>

#include "base/quote.h"
#include "options.h"
#include "tls/settings.h"

namespace vantrel {
namespace {

// advice is what to try for an attempt that failed with fault.
std::string advice(base::Fault fault) {
  // There is no default: a fault with no advice of its own, listed below or not, leaves the switch
  // and gets the closing -trace line.
  switch (fault) {
    case base::Fault::NoSuchFile:
      return "is the server running, and is that the path of its socket?";
    case base::Fault::BadAddress:
      if (std::string_view(flAddr).find("://") != std::string_view::npos)
        return "-addr takes host:port, not a URL (unix:PATH for a Unix "
               "socket)";
      return "-addr takes host:port (unix:PATH for a Unix socket)";
    case base::Fault::Unresolved:
      return "is the host name right? Names come from /etc/hosts and the "
             "name servers of /etc/resolv.conf";
    case base::Fault::ProxyUnreachable:
      return "is the proxy of HTTPS_PROXY (or HTTP_PROXY) running? NO_PROXY "
             "names the hosts to reach directly";
    case base::Fault::ProxyRefused:
      return "the proxy of HTTPS_PROXY (or HTTP_PROXY) refused the tunnel; "
             "NO_PROXY names the hosts to reach directly";
    case base::Fault::ProxyAuthRequired:
      return "the proxy wants credentials, and vantrel never sends any; "
             "NO_PROXY names the hosts to reach directly";
    case base::Fault::NotTLS:
      return "the server may not speak TLS: try without -tls";
    case base::Fault::TLSVersion:
      // The highest version offered is 1.2 unless -tls-max-version raises it, so a plain -tls run
      // gets this advice. Once 1.3 is offered, raising the limit cannot help and both options are
      // named instead.
      if (flTLSVersions.max < tls::kTLS13)
        return "the server may accept only TLS 1.3: try "
               "-tls-max-version=1.3";
      return "-tls-min-version and -tls-max-version set the versions "
             "offered";
    case base::Fault::ClientCertificateWanted:
      // With a certificate configured, naming the option again would not help, so the advice turns
      // to whether the server trusts its issuer.
      if (!flTLSClientCert.empty())
        return "the server may not trust the CA of -tls-client-cert";
      return "-tls-client-cert and -tls-client-key name the client "
             "certificate to present";
    case base::Fault::UnknownAuthority:
      if (!flTLSCACert.empty())
        return "-tls-ca-cert must hold the CA that signed the server's "
               "certificate";
      return "-tls-ca-cert names the CA to trust";
    case base::Fault::EmptyTrustStore:
      return "the system trust store is empty (no CA bundle here): "
             "-tls-ca-cert names the CA to trust, SSL_CERT_FILE a bundle";
    case base::Fault::WrongName:
      return "-tls-server-name names the name to verify the certificate for";
    case base::Fault::Expired:
      return "the server needs a certificate valid now (is this machine's "
             "clock right?)";
    // ConnectionRefused does not get here from connectHint, which words that fault itself before
    // it asks for advice.
    case base::Fault::None:
    case base::Fault::ConnectionRefused:
    case base::Fault::TLSAnswer:
    case base::Fault::NotHTTP2:
    case base::Fault::NoAnswer:
      break;
  }
  return "-trace shows every attempt";
}

}  // namespace

std::string connectHint(const rpc::AttemptFailure& last,
                        std::string_view limitName) {
  const base::Error& err = last.error;
  // The fault is tested before the cause, so a refused connection is reported as refused even if
  // its error also carries DeadlineExceeded.
  if (err.fault() == base::Fault::ConnectionRefused)
    return "connection refused by " + last.address +
           "; is the server listening? (-trace shows every attempt)";
  // An attempt cut off by the limit has no failure of its own to explain, so the hint names the
  // limit. An empty address drops the parenthesis: "the last attempt had not ended when -wait ran
  // out; ...".
  if (err.cause() == base::Cause::DeadlineExceeded)
    return "the last attempt" +
           (last.address.empty() ? std::string()
                                 : " (" + base::quote(last.address) + ")") +
           " had not ended when " + std::string(limitName) +
           " ran out; -trace shows where it waited";
  return "the last attempt failed: " + err.message() + "; " +
         advice(err.fault());
}

std::string callHint(const rpc::Failure& failure) {
  // The tests run from the most specific to the most general. This cause is returned alone, before
  // the -addr question below could be added to it.
  if (failure.fault == base::Fault::TLSAnswer) return failure.cause;
  // A TLS server says nothing to a plaintext client's preface and closes.
  if (failure.fault == base::Fault::NoAnswer && !flTLS)
    return failure.cause + "; if it serves TLS, try -tls";
  if (!failure.cause.empty())
    return failure.cause + "; is -addr the server's gRPC port?";
  // The status is optional, so it is tested before its code is read. An empty -service has no name
  // to show, and since -list is refused together with -service, a failed List call gets no such
  // hint.
  if (failure.status && failure.status->code == rpc::Code::NotFound &&
      !flService.empty())
    return "the server has no service named " + base::quote(flService) +
           "; the empty -service checks the whole server";
  return "";
}

}  // namespace vantrel
