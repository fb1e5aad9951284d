// The life cycle shared by the grpc++ test peers: stop signals taken through
// a signalfd, the "PORT n" line the tests wait for, and serving until a stop
// signal or the end of standard input (the test holds a pipe open).
#ifndef VANTREL_TESTS_PEERS_PEER_LOOP_H_
#define VANTREL_TESTS_PEERS_PEER_LOOP_H_

#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cstdio>
#include <string>

namespace peer {

// stopSignalFd blocks SIGINT and SIGTERM, ignores SIGPIPE and returns a
// descriptor that becomes readable on either signal; -1 on failure.
inline int stopSignalFd() {
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  signal(SIGPIPE, SIG_IGN);
  return signalfd(-1, &stopSignals, SFD_CLOEXEC);
}

// announceAndServe prints the port (0 for a Unix socket) and returns once a
// stop signal arrives on sigFd or standard input ends.
inline void announceAndServe(const std::string& listen, int port, int sigFd) {
  bool unixSocket = listen.rfind("unix:", 0) == 0;
  std::printf("PORT %d\n", unixSocket ? 0 : port);
  std::fflush(stdout);
  pollfd fds[2] = {{sigFd, POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
  for (;;) {
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[0].revents != 0) return;
    if (fds[1].revents != 0) {
      char buf[256];
      ssize_t n = read(STDIN_FILENO, buf, sizeof buf);
      if (n <= 0 && !(n < 0 && errno == EINTR)) return;
    }
  }
}

}  // namespace peer

#endif  // VANTREL_TESTS_PEERS_PEER_LOOP_H_
