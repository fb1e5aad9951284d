// Custom request metadata: what "name: value" becomes, and what is refused.
#include "rpc/metadata.h"

#include <gtest/gtest.h>

#include <string>

namespace vantrel::rpc {
namespace {

TEST(ParseMetadataHeader, Accepts) {
  struct {
    std::string text;
    std::string name;
    std::string value;
  } rows[] = {
      {"x-token: abc", "x-token", "abc"},
      // white space around name and value does not count; inside it does
      {"  x-token \t:\t a b  ", "x-token", "a b"},
      {"x-token:abc", "x-token", "abc"},
      // names are lower-cased
      {"Authorization: Bearer t0k3n", "authorization", "Bearer t0k3n"},
      {"a.b_c-9: v", "a.b_c-9", "v"},
      // the first colon ends the name
      {"x-url: http://h:1/p", "x-url", "http://h:1/p"},
      {"x-empty:", "x-empty", ""},
      {"x-all: !\"#$%&'()*+,-./09:;<=>?@AZ[\\]^_`az{|}~", "x-all",
       "!\"#$%&'()*+,-./09:;<=>?@AZ[\\]^_`az{|}~"},
      // names that merely contain a reserved word
      {"x-grpc-status: 1", "x-grpc-status", "1"},
      {"hosted: yes", "hosted", "yes"},
      // -bin values: base64 in, canonical unpadded base64 out
      {"trace-bin: AAEC", "trace-bin", "AAEC"},
      {"trace-bin: AAE=", "trace-bin", "AAE"},
      {"trace-bin: AA==", "trace-bin", "AA"},
      {"trace-bin: AA", "trace-bin", "AA"},
      {"trace-bin: AB==", "trace-bin", "AA"},  // the unused bits dropped
      {"trace-bin: ", "trace-bin", ""},
      {"Trace-BIN: /+8", "trace-bin", "/+8"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    auto got = parseMetadataHeader(row.text);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->first, row.name);
    EXPECT_EQ(got->second, row.value);
  }
}

TEST(ParseMetadataHeader, Refuses) {
  struct {
    std::string text;
    std::string why;
  } rows[] = {
      // form
      {"x-token abc", "want \"name: value\""},
      {"", "want \"name: value\""},
      {": abc", "pseudo-header names are reserved"},
      {" :authority: evil", "pseudo-header names are reserved"},
      {"  : abc", "pseudo-header names are reserved"},
      {" \t: abc", "pseudo-header names are reserved"},
      {"\t\x01: abc", "a header name may hold only 0-9 a-z - _ ."},
      // names
      {"x token: a", "a header name may hold only 0-9 a-z - _ ."},
      {"x/y: a", "a header name may hold only 0-9 a-z - _ ."},
      {"caf\xc3\xa9: a", "a header name may hold only 0-9 a-z - _ ."},
      {"x\ny: a", "a header name may hold only 0-9 a-z - _ ."},
      // reserved names, in any case
      {"grpc-timeout: 1S",
       "header names beginning with \"grpc-\" are reserved"},
      {"GRPC-Status: 0", "header names beginning with \"grpc-\" are reserved"},
      {"grpc-: x", "header names beginning with \"grpc-\" are reserved"},
      {"content-type: text/plain",
       "the header name \"content-type\" is reserved"},
      {"TE: gzip", "the header name \"te\" is reserved"},
      {"user-agent: x", "the header name \"user-agent\" is reserved"},
      {"Host: evil", "the header name \"host\" is reserved"},
      {"connection: close", "the header name \"connection\" is reserved"},
      {"keep-alive: 1", "the header name \"keep-alive\" is reserved"},
      {"proxy-connection: x",
       "the header name \"proxy-connection\" is reserved"},
      {"transfer-encoding: chunked",
       "the header name \"transfer-encoding\" is reserved"},
      {"upgrade: h2c", "the header name \"upgrade\" is reserved"},
      {"content-length: 5", "the header name \"content-length\" is reserved"},
      // values
      {"x-token: a\r\nx-evil: 1",
       "a header value may hold only printable ASCII"},
      {"x-token: a\nb", "a header value may hold only printable ASCII"},
      {"x-token: a\x7f", "a header value may hold only printable ASCII"},
      {"x-token: caf\xc3\xa9", "a header value may hold only printable ASCII"},
      {std::string("x-token: a\0b", 12),
       "a header value may hold only printable ASCII"},
      {"x-token: a\tb", "a header value may hold only printable ASCII"},
      // -bin values
      {"trace-bin: A", "the value of a -bin header must be base64"},
      {"trace-bin: AAE?", "the value of a -bin header must be base64"},
      {"trace-bin: AA=A", "the value of a -bin header must be base64"},
      {"trace-bin: AA===", "the value of a -bin header must be base64"},
      {"trace-bin: A===", "the value of a -bin header must be base64"},
      {"trace-bin: AA-_", "the value of a -bin header must be base64"},
      {"trace-bin: AA AA", "the value of a -bin header must be base64"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    auto got = parseMetadataHeader(row.text);
    ASSERT_FALSE(got) << got->first << "=" << got->second;
    EXPECT_EQ(got.error().message(), row.why);
  }
}

// A refused header is shown by its name, when one can be told apart, and
// the value's length; otherwise by the text's length alone.
TEST(HideMetadataHeader, ShowsNameAndLengthOnly) {
  struct {
    std::string text;
    std::string shown;
  } rows[] = {
      // a name before ": " or ":\t", as typed; the value's length without
      // the white space around it
      {"authorization: Bearer s3cr3t-t0ken\x01",
       "authorization: (value not shown, 20 bytes)"},
      {" \tX-Key \t:\t s3cr3t \t", "X-Key: (value not shown, 6 bytes)"},
      {"x-a: 1\r\nx-b: 2", "x-a: (value not shown, 9 bytes)"},
      {"x-bin: s", "x-bin: (value not shown, 1 byte)"},
      {"te: ", "te: (value not shown, 0 bytes)"},
      {":authority: evil", ":authority: (value not shown, 4 bytes)"},
      // no ": " after the first colon, or none at all: the whole text
      {"authorization=s3cr3t", "(value not shown, 20 bytes)"},
      {"key-id:s3cr3t", "(value not shown, 13 bytes)"},
      {"key-id:s3cr3t: x", "(value not shown, 16 bytes)"},
      {"x-token:", "(value not shown, 8 bytes)"},
      {"", "(value not shown, 0 bytes)"},
      // a name that is no name may be part of the secret
      {"authorization=user:pass: x", "(value not shown, 26 bytes)"},
      {"Bearer tok: en", "(value not shown, 14 bytes)"},
      {"caf\xc3\xa9: a", "(value not shown, 8 bytes)"},
      {": s3cr3t", "(value not shown, 8 bytes)"},
      {"  : s3cr3t", "(value not shown, 10 bytes)"},
      {":: s3cr3t", "(value not shown, 9 bytes)"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(hideMetadataHeader(row.text), row.shown);
  }
}

}  // namespace
}  // namespace vantrel::rpc
