// Placeholder until the dial lands.
#include "rpc/channel.h"

namespace vantrel::rpc {
ClientConn::~ClientConn() = default;
void ClientConn::markBroken() {}
void ClientConn::close() {}
}  // namespace vantrel::rpc
