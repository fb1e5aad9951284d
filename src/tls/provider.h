// The program's own OpenSSL provider: OpenSSL's default provider cut down
// to the algorithms a probe uses (docs/internals/PROVIDER.md).
#ifndef VANTREL_TLS_PROVIDER_H_
#define VANTREL_TLS_PROVIDER_H_

#include <openssl/core.h>
#include <openssl/types.h>

#include <span>

namespace vantrel::tls {

// kProviderName is the name the provider is registered and loaded under.
inline constexpr const char* kProviderName = "vantrel";

// loadProvider registers the provider in libctx (nullptr: OpenSSL's default
// library context) and loads it. A library context with a provider loaded
// never falls back to the default provider, so from then on every fetch in
// libctx finds only the algorithms the provider offers. Call it before the
// first fetch in libctx. Returns false when OpenSSL refused.
//
// The provider is the default provider itself, started through its own
// entry point, with a query function in front that answers each operation
// with the part of the default provider's table that a probe needs: the
// same implementations, fewer of them. The first fetch of an operation
// builds a method for every algorithm the table lists, and the key decoders
// are matched against every key manager on each decode, so the shorter
// tables are what make the probe's TLS set-up cheap.
bool loadProvider(OSSL_LIB_CTX* libctx);

// offeredAlgorithms is the provider's table for operation (an OSSL_OP_*
// number), without its terminating entry; empty for an operation it does
// not offer.
std::span<const OSSL_ALGORITHM> offeredAlgorithms(int operation);

}  // namespace vantrel::tls

#endif  // VANTREL_TLS_PROVIDER_H_
