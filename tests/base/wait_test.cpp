#include "base/wait.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "base/fd.h"
#include "base/file.h"
#include "base/stream.h"

namespace vantrel::base {
namespace {

struct SocketPair {
  UniqueFd a, b;
  SocketPair() {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fds), 0);
    a.reset(fds[0]);
    b.reset(fds[1]);
  }
};

TEST(WaitFd, ReportsReadiness) {
  auto ctx = Context::background().value();
  SocketPair p;
  ASSERT_EQ(::write(p.b.get(), "x", 1), 1);
  auto r =
      waitFd(p.a.get(), POLLIN, *ctx, addSaturating(monotonicNow(), kSecond));
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(*r & POLLIN);
}

TEST(WaitFd, OwnDeadlineIsATimeoutNotAContextReason) {
  auto ctx = Context::background().value();
  SocketPair p;
  auto r = waitFd(p.a.get(), POLLIN, *ctx, monotonicNow() + 20 * kMillisecond);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().cause(), Cause::Timeout);
}

TEST(WaitFd, ContextDeadlineEndsTheWaitWithItsReason) {
  auto root = Context::background().value();
  auto ctx = root->withTimeout(20 * kMillisecond);
  SocketPair p;
  auto r = waitFd(p.a.get(), POLLIN, *ctx, kNoDeadline);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), Error::deadlineExceeded());
}

TEST(WaitFd, CancellationFromAnotherThreadWakesTheWait) {
  auto root = Context::background().value();
  auto child = root->withTimeout(60 * kSecond);
  SocketPair p;
  std::thread canceller([&] {
    ::usleep(20000);
    root->cancel();
  });
  TimePoint start = monotonicNow();
  auto r = waitFd(p.a.get(), POLLIN, *child, kNoDeadline);
  canceller.join();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), Error::canceled());
  EXPECT_LT(monotonicNow() - start, 30 * kSecond);
}

TEST(WaitFd, DoneContextFailsBeforeWaiting) {
  auto root = Context::background().value();
  root->cancel();
  SocketPair p;
  ASSERT_EQ(::write(p.b.get(), "x", 1), 1);
  auto r = waitFd(p.a.get(), POLLIN, *root, kNoDeadline);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), Error::canceled());
}

TEST(FdStream, UnreadBytesComeFirstThenTheSocketThenEof) {
  SocketPair p;
  FdStream s(std::move(p.a));
  s.unread("ab");
  ASSERT_EQ(::write(p.b.get(), "cd", 2), 2);
  p.b.reset();
  std::string got;
  uint8_t buf[1];
  for (int i = 0; i < 10; ++i) {
    IoResult r = s.read(buf, sizeof buf);
    if (r.kind != IoResult::Kind::Done) {
      EXPECT_EQ(r.kind, IoResult::Kind::Eof);
      break;
    }
    got.push_back(static_cast<char>(buf[0]));
  }
  EXPECT_EQ(got, "abcd");
}

TEST(FdStream, WriteToAClosedPeerFailsWithoutSigpipe) {
  SocketPair p;
  FdStream s(std::move(p.a));
  p.b.reset();
  const uint8_t data[] = {1, 2, 3};
  IoResult r = s.write(data, sizeof data);
  EXPECT_EQ(r.kind, IoResult::Kind::Failed);
  EXPECT_FALSE(r.error.empty());
}

TEST(ReadFile, ErrorsNameTheOperationThePathAndTheReason) {
  auto missing = readFile("no-such-file.pem");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(),
            "open no-such-file.pem: no such file or directory");
  auto dir = readFile("/");
  ASSERT_FALSE(dir.has_value());
  EXPECT_EQ(dir.error().message(), "read /: is a directory");
}

TEST(ReadFile, ReadsTheWholeFile) {
  char path[] = "/tmp/vantrel-read-XXXXXX";
  int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  std::string data(200000, 'q');
  ASSERT_EQ(::write(fd, data.data(), data.size()),
            static_cast<ssize_t>(data.size()));
  ::close(fd);
  auto r = readFile(path);
  ::unlink(path);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, data);
}

}  // namespace
}  // namespace vantrel::base
