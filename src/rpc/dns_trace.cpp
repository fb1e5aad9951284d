// The trace's view of a look-up: socket functions that note each reply's
// RCODE, and the list of the name servers asked.
#include "rpc/dns_trace.h"

#include <ares.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include "base/error.h"

namespace vantrel::rpc {
namespace {

// c-ares passes a source address only for UDP, where one read is one
// whole message: only those replies are noted.
// c-ares leaves sockets it did not make itself as they are, so they are
// made non-blocking here, as its own are.
ares_socket_t tracedSocket(int family, int type, int protocol, void*) {
  return ::socket(family, type | SOCK_NONBLOCK | SOCK_CLOEXEC, protocol);
}
int tracedClose(ares_socket_t fd, void*) { return ::close(fd); }
int tracedConnect(ares_socket_t fd, const sockaddr* addr, ares_socklen_t len,
                  void*) {
  return ::connect(fd, addr, len);
}
ares_ssize_t tracedRecvfrom(ares_socket_t fd, void* buf, size_t len, int flags,
                            sockaddr* from, ares_socklen_t* fromLen,
                            void* user) {
  ssize_t n = ::recvfrom(fd, buf, len, flags, from, fromLen);
  if (n >= 12 && from != nullptr) {
    const auto* b = static_cast<const unsigned char*>(buf);
    (*static_cast<ReplyCodes*>(user))[b[0] << 8 | b[1]] = b[3] & 0x0f;
  }
  return n;
}
ares_ssize_t tracedSendv(ares_socket_t fd, const iovec* vec, int count, void*) {
  msghdr msg{};
  msg.msg_iov = const_cast<iovec*>(vec);
  msg.msg_iovlen = static_cast<size_t>(count);
  return ::sendmsg(fd, &msg, MSG_NOSIGNAL);
}
const ares_socket_functions kTracedSockets = {
    tracedSocket, tracedClose, tracedConnect, tracedRecvfrom, tracedSendv};

}  // namespace

const ares_socket_functions& tracedSocketFunctions() { return kTracedSockets; }

std::string serverList(ares_channeldata* channel) {
  ares_addr_port_node* servers = nullptr;
  if (ares_get_servers_ports(channel, &servers) != ARES_SUCCESS)
    return "the name servers";
  std::string out;
  for (ares_addr_port_node* n = servers; n != nullptr; n = n->next) {
    char text[INET6_ADDRSTRLEN] = {};
    const void* addr = n->family == AF_INET6
                           ? static_cast<const void*>(&n->addr.addr6)
                           : static_cast<const void*>(&n->addr.addr4);
    if (inet_ntop(n->family, addr, text, sizeof text) == nullptr) continue;
    int port = n->udp_port != 0 ? n->udp_port : 53;
    if (!out.empty()) out += ", ";
    out += n->family == AF_INET6 ? base::strprintf("[%s]:%d", text, port)
                                 : base::strprintf("%s:%d", text, port);
  }
  ares_free_data(servers);
  return out.empty() ? "no name server" : out;
}

}  // namespace vantrel::rpc
