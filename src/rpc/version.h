// The RPC layer's own name and version, as it appears on the wire.
#ifndef VANTREL_RPC_VERSION_H_
#define VANTREL_RPC_VERSION_H_

#include <string>
#include <string_view>

#include "vantrel/version_config.h"

namespace vantrel::rpc {

// kLibraryToken is appended, after a space, to the user agent of every call,
// and is the whole User-Agent of a proxy CONNECT request. It carries the
// project's plain version number (never a commit), so the bytes on the wire
// change only with a release.
inline constexpr char kLibraryToken[] = "vantrel-rpc/" VANTREL_VERSION;

// userAgentWithToken is the user-agent header of a call: userAgent, a
// space and kLibraryToken; kLibraryToken alone when userAgent is empty.
inline std::string userAgentWithToken(std::string_view userAgent) {
  if (userAgent.empty()) return kLibraryToken;
  return std::string(userAgent) + " " + kLibraryToken;
}

}  // namespace vantrel::rpc

#endif  // VANTREL_RPC_VERSION_H_
