// Reading whole files, and the texts of the failures.
#include "base/file.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

namespace vantrel::base {
namespace {

// The prefix tells which step failed. A missing file fails on opening, but a directory can be
// opened for reading and fails only at the first read, hence "read /".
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
  // At 200000 bytes the content is long enough to show a reader that stops after a small first
  // chunk.
  std::string data(200000, 'q');
  ASSERT_EQ(::write(fd, data.data(), data.size()),
            static_cast<ssize_t>(data.size()));
  ::close(fd);
  // The file is removed before the result is checked, so a failed check leaves nothing behind.
  auto r = readFile(path);
  ::unlink(path);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, data);
}

}  // namespace
}  // namespace vantrel::base
