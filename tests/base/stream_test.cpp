// The socket stream: bytes given back come first, a closed peer reads as
// EOF, and a write to a closed peer fails without SIGPIPE.
#include "base/stream.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "base/socket_pair.h"

namespace vantrel::base {
namespace {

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

}  // namespace
}  // namespace vantrel::base
