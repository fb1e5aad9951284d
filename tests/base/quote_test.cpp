// Quoting for messages: escapes for everything that is not printable.
#include "base/quote.h"

#include <gtest/gtest.h>

#include <string>

namespace vantrel::base {
namespace {

TEST(Quote, Escapes) {
  struct {
    std::string in;
    std::string want;
  } cases[] = {
      // plain text
      {"", R"("")"},
      {"abc", R"("abc")"},
      {" spaced out ", R"(" spaced out ")"},
      // quotes and backslashes
      {"a\"b", R"("a\"b")"},
      {"a\\b", R"("a\\b")"},
      {"'", R"("'")"},
      // controls
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\0", 1), R"("\x00")"},
      {"\x01\x1b\x1f", R"("\x01\x1b\x1f")"},
      {"\x7f", R"("\x7f")"},
      // invalid UTF-8: every offending byte on its own
      {"\xff", R"("\xff")"},
      {"\x80", R"("\x80")"},
      {"a\xc3", R"("a\xc3")"},                // truncated
      {"\xe2\x98", R"("\xe2\x98")"},          // truncated three-byte form
      {"\xe2\x98x", R"("\xe2\x98x")"},        // interrupted
      {"\xc0\x80", R"("\xc0\x80")"},          // overlong NUL
      {"\xe0\x80\xaf", R"("\xe0\x80\xaf")"},  // overlong "/"
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},  // a surrogate
      {"\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},  // past U+10FFFF
      {"\xf5\x80\x80\x80", R"("\xf5\x80\x80\x80")"},
      // printable multi-byte text stays
      {"\xc3\xa9", "\"\xc3\xa9\""},                  // é
      {"\xe2\x98\xba", "\"\xe2\x98\xba\""},          // ☺
      {"\xf0\x9f\x98\x88", "\"\xf0\x9f\x98\x88\""},  // 😈
      {"\xc2\xb5s", "\"\xc2\xb5s\""},                // µs
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},          // U+FFFD written out
      // valid but not printable
      {"\xc2\x85", R"("\u0085")"},              // NEXT LINE
      {"\xc2\xa0", R"("\u00a0")"},              // NO-BREAK SPACE
      {"\xc2\xad", R"("\u00ad")"},              // SOFT HYPHEN
      {"\xe2\x80\x8b", R"("\u200b")"},          // ZERO WIDTH SPACE
      {"\xe2\x80\xa8", R"("\u2028")"},          // LINE SEPARATOR
      {"\xe2\x80\xae", R"("\u202e")"},          // RIGHT-TO-LEFT OVERRIDE
      {"\xe3\x80\x80", R"("\u3000")"},          // IDEOGRAPHIC SPACE
      {"\xef\xbb\xbf", R"("\ufeff")"},          // BYTE ORDER MARK
      {"\xee\x80\x80", R"("\ue000")"},          // private use
      {"\xef\xbf\xbf", R"("\uffff")"},          // not a character
      {"\xf3\xa0\x80\x81", R"("\U000e0001")"},  // LANGUAGE TAG
      {"\xf4\x8f\xbf\xbf", R"("\U0010ffff")"},
      {"\xf0\x90\x80\x8c", R"("\U0001000c")"},  // unassigned
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(quote(c.in), c.want);
  }
}

// Edges of the printable table, one either side.
TEST(IsPrintable, Ranges) {
  struct {
    char32_t r;
    bool want;
  } cases[] = {
      {0x1f, false},     {0x20, true},      {0x7e, true},    {0x7f, false},
      {0x9f, false},     {0xa0, false},     {0xa1, true},    {0x377, true},
      {0x378, false},    {0x4e00, true},    {0xd7a3, true},  {0xd800, false},
      {0xdfff, false},   {0xf8ff, false},   {0xf900, true},  {0xfffd, true},
      {0x1f600, true},   {0x20000, true},   {0xe0100, true}, {0xe01f0, false},
      {0x10ffff, false}, {0x110000, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<unsigned>(c.r));
    EXPECT_EQ(isPrintable(c.r), c.want);
  }
}

}  // namespace
}  // namespace vantrel::base

namespace vantrel::base {
namespace {

TEST(EscapeControls, EscapesControlsAndInvalidBytesOnly) {
  struct {
    std::string in, want;
    bool valid;
  } rows[] = {
      {"plain \"text\" \\ kept", "plain \"text\" \\ kept", true},
      {"bad\nstatus: SERVING\r", "bad\\nstatus: SERVING\\r", true},
      {"\t\a\b\f\v\x01\x7f", "\\t\\a\\b\\f\\v\\x01\\x7f", true},
      {"a\xc2\x85"
       "b",
       "a\\u0085b", true},  // C1 control
      {"\xe2\x98\xba \xf0\x9f\x98\x88", "\xe2\x98\xba \xf0\x9f\x98\x88", true},
      {"\xe2\x80\x8b", "\xe2\x80\x8b", true},  // not a control: kept
      // a stray byte, an overlong form, a surrogate
      {"\xff\xc0\xaf\xed\xa0\x80", "\\xff\\xc0\\xaf\\xed\\xa0\\x80", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.in);
    EXPECT_EQ(escapeControls(row.in), row.want);
    EXPECT_EQ(isValidUTF8(row.in), row.valid);
  }
}

}  // namespace
}  // namespace vantrel::base
