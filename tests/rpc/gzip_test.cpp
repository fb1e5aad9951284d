// The gzip message encoding: round trips, other encoders' output, damaged
// input, and the bound on what decompression may produce.
#include "rpc/gzip.h"

#include <gtest/gtest.h>

#include <string>

namespace vantrel::rpc {
namespace {

using Kind = GunzipFailure::Kind;

// Made by Python's gzip module (mtime 0): "\x08\x01", and two members
// holding "hello " and "world".
const std::string kServing(
    "\x1f\x8b\x08\x00\x00\x00\x00\x00\x02\x03\xe3\x60\x04\x00\x61\xa8\x07\xfe"
    "\x02\x00\x00\x00",
    22);
const std::string kTwoMembers(
    "\x1f\x8b\x08\x00\x00\x00\x00\x00\x02\x03\xcb\x48\xcd\xc9\xc9\x57\x00\x00"
    "\xf6\xf9\x81\xed\x06\x00\x00\x00\x1f\x8b\x08\x00\x00\x00\x00\x00\x02\x03"
    "\x2b\xcf\x2f\xca\x49\x01\x00\x43\x11\x77\x3a\x05\x00\x00\x00",
    51);

std::string pseudoRandom(size_t n) {
  std::string s(n, '\0');
  uint32_t x = 12345;
  for (char& c : s) {
    x = x * 1103515245 + 12345;
    c = static_cast<char>(x >> 24);
  }
  return s;
}

TEST(Gzip, RoundTrips) {
  for (const std::string& data :
       {std::string(), std::string("\x08\x01"), std::string(100000, 'a'),
        pseudoRandom(300000)}) {
    SCOPED_TRACE(data.size());
    auto packed = gzipCompress(data);
    ASSERT_TRUE(packed) << packed.error().message();
    EXPECT_EQ(packed->substr(0, 2), "\x1f\x8b");
    auto plain = gunzip(*packed, data.size());
    ASSERT_TRUE(plain) << plain.error().text;
    EXPECT_EQ(*plain, data);
  }
}

TEST(Gunzip, ReadsOtherEncoders) {
  auto one = gunzip(kServing, 100);
  ASSERT_TRUE(one) << one.error().text;
  EXPECT_EQ(*one, "\x08\x01");
  auto two = gunzip(kTwoMembers, 100);
  ASSERT_TRUE(two) << two.error().text;
  EXPECT_EQ(*two, "hello world");
}

TEST(Gunzip, RefusesDamage) {
  std::string badCrc = kServing;
  badCrc[kServing.size() - 8] ^= 1;
  std::string badLength = kServing;
  badLength[kServing.size() - 4] ^= 1;
  struct {
    const char* why;
    std::string data;
  } rows[] = {
      {"empty", ""},
      {"not gzip", "\x08\x01"},
      {"zlib framing", std::string("\x78\x9c\x63\x00\x00\x00\x01\x00\x01", 9)},
      {"header only", kServing.substr(0, 10)},
      {"cut short", kServing.substr(0, kServing.size() - 1)},
      {"wrong checksum", badCrc},
      {"wrong length", badLength},
      {"trailing garbage", kServing + "x"},
      {"trailing zeros", kServing + std::string(4, '\0')},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.why);
    auto plain = gunzip(row.data, 1 << 20);
    ASSERT_FALSE(plain);
    EXPECT_EQ(plain.error().kind, Kind::Corrupt);
    EXPECT_FALSE(plain.error().text.empty());
  }
}

// A bomb: a few kilobytes that would expand to far more than the limit.
// Decompression stops at the limit, whatever the input would give.
TEST(Gunzip, StopsAtTheLimit) {
  constexpr size_t kLimit = 4 * 1024 * 1024;
  auto exact = gzipCompress(std::string(kLimit, '\0'));
  ASSERT_TRUE(exact);
  auto fits = gunzip(*exact, kLimit);
  ASSERT_TRUE(fits) << fits.error().text;
  EXPECT_EQ(fits->size(), kLimit);

  auto over = gzipCompress(std::string(kLimit + 1, '\0'));
  ASSERT_TRUE(over);
  auto big = gunzip(*over, kLimit);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().kind, Kind::TooLarge);

  // 64 MiB of zeros in about 64 KiB, and the same again as a second member.
  auto bomb = gzipCompress(std::string(64 * 1024 * 1024, '\0'));
  ASSERT_TRUE(bomb);
  EXPECT_LT(bomb->size(), 128u * 1024);
  auto stopped = gunzip(*bomb + *bomb, kLimit);
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().kind, Kind::TooLarge);

  // Many members, each within the limit, that together pass it.
  auto piece = gzipCompress(std::string(1024 * 1024, 'x'));
  ASSERT_TRUE(piece);
  std::string five = *piece + *piece + *piece + *piece + *piece;
  auto joined = gunzip(five, kLimit);
  ASSERT_FALSE(joined);
  EXPECT_EQ(joined.error().kind, Kind::TooLarge);
}

}  // namespace
}  // namespace vantrel::rpc
