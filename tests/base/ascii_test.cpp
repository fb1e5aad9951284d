// ASCII helpers: only ASCII letters fold, only ASCII white space trims.
#include "base/ascii.h"

#include <gtest/gtest.h>

#include <string>

namespace vantrel::base {
namespace {

TEST(LowerASCII, FoldsOnlyASCIILetters) {
  EXPECT_EQ(lowerASCII("Hello-World_09@[`{"), "hello-world_09@[`{");
  // Bytes above 0x7f (here UTF-8 for "Ä") are left alone.
  EXPECT_EQ(lowerASCII("\xc3\x84Z"), "\xc3\x84z");
  EXPECT_EQ(lowerASCII(std::string("A\0B", 3)), std::string("a\0b", 3));
}

TEST(EqualFoldASCII, Cases) {
  struct {
    std::string a, b;
    bool want;
  } cases[] = {
      {"", "", true},
      {"https", "HTTPS", true},
      {"Http", "hTTp", true},
      {"http", "https", false},
      {"@", "`", false},  // 0x40 and 0x60 differ by the case bit only
      {"[", "{", false},
      {"\xc3\x84", "\xc3\xa4", false},  // no folding beyond ASCII
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.a + " / " + c.b);
    EXPECT_EQ(equalFoldASCII(c.a, c.b), c.want);
  }
}

TEST(TrimSpaceASCII, Cases) {
  struct {
    std::string in, want;
  } cases[] = {
      {"", ""},
      {" \t\n\r\v\f", ""},
      {"  a b  ", "a b"},
      {"\va\f", "a"},
      {"\xc2\xa0x\xc2\xa0", "\xc2\xa0x\xc2\xa0"},  // NO-BREAK SPACE stays
      {std::string("\0x\0", 3), std::string("\0x\0", 3)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(trimSpaceASCII(c.in), c.want);
  }
}

TEST(HexDigitValue, EveryByte) {
  for (int b = 0; b < 256; ++b) {
    char c = static_cast<char>(b);
    int want = -1;
    if (b >= '0' && b <= '9') want = b - '0';
    if (b >= 'a' && b <= 'f') want = b - 'a' + 10;
    if (b >= 'A' && b <= 'F') want = b - 'A' + 10;
    EXPECT_EQ(hexDigitValue(c), want) << b;
  }
}

TEST(ParsePortNumber, DigitsUpTo65535) {
  struct {
    std::string_view in;
    std::optional<uint16_t> want;
  } cases[] = {
      {"0", 0},
      {"80", 80},
      {"00443", 443},
      {"65535", 65535},
      {"65536", std::nullopt},
      {"99999999999", std::nullopt},
      {"", std::nullopt},
      {"+80", std::nullopt},
      {"8 0", std::nullopt},
      {"80a", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(parsePortNumber(c.in), c.want);
  }
}

}  // namespace
}  // namespace vantrel::base
