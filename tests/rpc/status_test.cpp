#include "rpc/status.h"

#include <gtest/gtest.h>

namespace vantrel::rpc {
namespace {

TEST(CodeName, NamesAndNumbers) {
  struct {
    // Held as a full 32-bit unsigned value, so that 4294967295 passes through the cast to Code
    // intact and must print as that number, not as -1.
    uint32_t code;
    const char* name;
  } rows[] = {
      {0, "OK"},
      {1, "Canceled"},
      {2, "Unknown"},
      {3, "InvalidArgument"},
      {4, "DeadlineExceeded"},
      {5, "NotFound"},
      {6, "AlreadyExists"},
      {7, "PermissionDenied"},
      {8, "ResourceExhausted"},
      {9, "FailedPrecondition"},
      {10, "Aborted"},
      {11, "OutOfRange"},
      {12, "Unimplemented"},
      {13, "Internal"},
      {14, "Unavailable"},
      {15, "DataLoss"},
      {16, "Unauthenticated"},
      {17, "Code(17)"},
      {4294967295u, "Code(4294967295)"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.code);
    EXPECT_EQ(codeName(static_cast<Code>(row.code)), row.name);
  }
}

TEST(Failure, Message) {
  EXPECT_EQ(
      failureWithStatus(Code::Unavailable, "transport is closing").message(),
      "rpc error: code = Unavailable desc = transport is closing");
  // An empty description leaves the trailing blank.
  EXPECT_EQ(failureWithStatus(Code::NotFound, "").message(),
            "rpc error: code = NotFound desc = ");
  EXPECT_EQ(failureWithStatus(static_cast<Code>(17), "x").message(),
            "rpc error: code = Code(17) desc = x");
  // A NUL in a description does not cut the text short.
  EXPECT_EQ(failureWithStatus(Code::Unknown, std::string("a\0b", 3)).message(),
            std::string("rpc error: code = Unknown desc = a\0b", 36));
  EXPECT_EQ(
      (Failure{std::nullopt, "EOF", {}, vantrel::base::Fault::None}).message(),
      "EOF");
}

// Digits are read as decimal, so "017" is 17 and not an octal 15. Signs, blanks and trailing
// letters fail the whole text.
TEST(ParseStatusCode, DigitsThatFit32Bits) {
  struct {
    const char* in;
    std::optional<uint32_t> want;
  } rows[] = {
      {"0", 0u},
      {"12", 12u},
      {"017", 17u},
      {"4294967295", 4294967295u},
      {"4294967296", std::nullopt},
      {"99999999999999999999999", std::nullopt},
      {"", std::nullopt},
      {"-1", std::nullopt},
      {"+1", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"abc", std::nullopt},
      {"1a", std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.in);
    std::optional<Code> got = parseStatusCode(row.in);
    // Must stop the test on a mismatch: the comparison below dereferences row.want, which holds a
    // value only if this passed.
    ASSERT_EQ(got.has_value(), row.want.has_value());
    if (got) {
      EXPECT_EQ(static_cast<uint32_t>(*got), *row.want);
    }
  }
}

// A "%" without two hex digits after it is kept and reading goes on at the very next byte. In
// "%%41" the first "%" stays and "%41" still becomes "A".
TEST(DecodeStatusMessage, PercentEscapes) {
  struct {
    const char* in;
    std::string want;
  } rows[] = {
      {"", ""},
      {"plain text", "plain text"},
      {"%E2%98%BA", "\xE2\x98\xBA"},
      {"%e2%98%ba", "\xE2\x98\xBA"},
      {"a%20b%25c", "a b%c"},
      {"%0D%0A", "\r\n"},
      {"%00", std::string(1, '\0')},
      // malformed escapes are kept as they are
      {"%zz", "%zz"},
      {"%E", "%E"},
      {"%", "%"},
      {"100%", "100%"},
      {"%%41", "%A"},
      {"%4g%41", "%4gA"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.in);
    EXPECT_EQ(decodeStatusMessage(row.in), row.want);
  }
}

TEST(CodeFromHTTPStatus, GRPCMapping) {
  struct {
    int http;
    Code want;
  } rows[] = {
      {400, Code::Internal},         {401, Code::Unauthenticated},
      {403, Code::PermissionDenied}, {404, Code::Unimplemented},
      {429, Code::Unavailable},      {502, Code::Unavailable},
      {503, Code::Unavailable},      {504, Code::Unavailable},
      {200, Code::Unknown},          {500, Code::Unknown},
      {302, Code::Unknown},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.http);
    EXPECT_EQ(codeFromHTTPStatus(row.http), row.want);
  }
}

// An error number without a name is shown in hex and maps to Unknown, as 0x42 does; NO_ERROR still
// counts as a failure and maps to Internal.
TEST(CodeFromHTTP2Error, GRPCMapping) {
  struct {
    uint32_t error;
    Code want;
    const char* name;
  } rows[] = {
      {0x0, Code::Internal, "NO_ERROR"},
      {0x1, Code::Internal, "PROTOCOL_ERROR"},
      {0x2, Code::Internal, "INTERNAL_ERROR"},
      {0x3, Code::Internal, "FLOW_CONTROL_ERROR"},
      {0x6, Code::Internal, "FRAME_SIZE_ERROR"},
      {0x7, Code::Unavailable, "REFUSED_STREAM"},
      {0x8, Code::Canceled, "CANCEL"},
      {0x9, Code::Internal, "COMPRESSION_ERROR"},
      {0xb, Code::ResourceExhausted, "ENHANCE_YOUR_CALM"},
      {0xc, Code::PermissionDenied, "INADEQUATE_SECURITY"},
      {0xd, Code::Internal, "HTTP_1_1_REQUIRED"},
      {0x42, Code::Unknown, "0x42"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(codeFromHTTP2Error(row.error), row.want);
    EXPECT_EQ(http2ErrorName(row.error), row.name);
  }
}

}  // namespace
}  // namespace vantrel::rpc
