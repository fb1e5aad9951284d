// The gzip message encoding of gRPC (RFC 1952 members, made and read with
// zlib).
#ifndef VANTREL_RPC_GZIP_H_
#define VANTREL_RPC_GZIP_H_

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vantrel::rpc {

// gzipCompress returns data as one gzip member. Fails only when zlib
// cannot allocate its state ("gzip: ...").
base::Result<std::string> gzipCompress(std::string_view data);

// GunzipFailure is why gunzip gave up.
struct GunzipFailure {
  enum class Kind {
    Corrupt,  // not gzip, damaged, or cut short; text says how
    TooLarge  // the data would decompress to more than maxSize bytes
  };
  Kind kind;
  std::string text;
};

// gunzip decompresses data, one or more gzip members one after another (as
// gzip(1) and Go's gzip reader accept them). It never holds more than
// maxSize bytes of output (plus one read buffer): as soon as the output
// would pass maxSize it stops with TooLarge, so a small input that would
// expand without bound costs no more than that. Empty data, trailing bytes
// that are no gzip member, a wrong checksum or length, and data that ends
// inside a member are Corrupt, with zlib's reason when it gives one.
std::expected<std::string, GunzipFailure> gunzip(std::string_view data,
                                                 size_t maxSize);

}  // namespace vantrel::rpc

#endif  // VANTREL_RPC_GZIP_H_
