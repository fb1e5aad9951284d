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

}  // namespace
}  // namespace vantrel::rpc
