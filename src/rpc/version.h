// The RPC layer's own name and version, as it appears on the wire.
#ifndef VANTREL_RPC_VERSION_H_
#define VANTREL_RPC_VERSION_H_

namespace vantrel::rpc {

// kLibraryToken is appended, after a space, to the user agent of every call,
// and is the whole User-Agent of a proxy CONNECT request.
inline constexpr char kLibraryToken[] = "vantrel-rpc/0.1.0";

}  // namespace vantrel::rpc

#endif  // VANTREL_RPC_VERSION_H_
