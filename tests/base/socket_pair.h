// A connected pair of non-blocking Unix stream sockets for the base tests.
#ifndef VANTREL_TESTS_BASE_SOCKET_PAIR_H_
#define VANTREL_TESTS_BASE_SOCKET_PAIR_H_

#include <gtest/gtest.h>
#include <sys/socket.h>

#include "base/fd.h"

namespace vantrel::base {

// SocketPair is the two ends, a and b.
struct SocketPair {
  UniqueFd a, b;
  SocketPair() {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fds), 0);
    a.reset(fds[0]);
    b.reset(fds[1]);
  }
};

}  // namespace vantrel::base

#endif  // VANTREL_TESTS_BASE_SOCKET_PAIR_H_
