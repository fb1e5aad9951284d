// Placeholder until the HTTP/2 transport lands.
#include "rpc/transport.h"

namespace vantrel::rpc {
struct Transport::Impl {};
Transport::~Transport() = default;
base::Result<std::unique_ptr<Transport>> Transport::create(
    std::unique_ptr<base::ByteStream>, base::TimePoint) {
  return std::unexpected(base::Error("transport not built yet"));
}
base::Result<void> Transport::flush(const base::Context&, base::TimePoint) {
  return {};
}
void Transport::close() {}
}  // namespace vantrel::rpc
