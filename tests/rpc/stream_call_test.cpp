#include "rpc/stream_call.h"

#include <gtest/gtest.h>

#include "rpc/call_harness.h"
#include "rpc/h2_frames.h"
#include "rpc/transport.h"
#include "vantrel/version_config.h"

namespace vantrel::rpc {
namespace {

using namespace h2test;  // NOLINT: the frame helpers

constexpr std::string_view kMethod = "/SpiffeWorkloadAPI/FetchX509SVID";
const CallOrigin kOrigin{"http", "localhost",
                         "vantrel vantrel-rpc/" VANTREL_VERSION};
const MetadataEntry kMetadata[] = {{"workload.spiffe.io", "true"}};

// The server never ends the stream, so a result here shows that the call returns on the first
// message and then resets the stream itself.
TEST(FirstStreamMessage, SendsMetadataAfterTheCallHeadersAndCancels) {
  // The server sends one message and keeps the stream open.
  Peer p = connect(settings() + responseHeaders() + dataFrame(message("ab")),
                   1 << 20, false);
  auto root = base::Context::background().value();
  // Ten seconds keeps a broken call from hanging the test. The context having a deadline also goes
  // with the grpc-timeout header expected below.
  auto ctx = root->withTimeout(10 * base::kSecond);
  CallResult r = firstStreamMessage(*p.transport, kOrigin, *ctx, kMethod,
                                    kMetadata, "", 1024);
  ASSERT_EQ(outcome(r), "ok ab");

  ClientBytes got = decodeClientBytes(*p.written);
  ASSERT_TRUE(got.ok);
  // Asserted before the indexing below, which reads up to fields[8] and would run past the end of
  // a shorter list.
  ASSERT_EQ(got.fields.size(), 9u);
  // The order matters: HTTP/2 wants the names starting with a colon before all others, and the
  // caller's metadata comes last, after the call's own headers.
  const char* names[] = {":method",    ":scheme",      ":path",
                         ":authority", "content-type", "user-agent",
                         "te",         "grpc-timeout", "workload.spiffe.io"};
  for (size_t i = 0; i < 9; ++i) {
    SCOPED_TRACE(names[i]);
    EXPECT_EQ(got.fields[i].first, names[i]);
  }
  EXPECT_EQ(got.fields[2].second, kMethod);
  EXPECT_EQ(got.fields[8].second, "true");
  // An empty request is one message of length zero.
  EXPECT_EQ(got.body, std::string("\x00\x00\x00\x00\x00", 5));
  EXPECT_EQ(got.rstCode, 8);  // CANCEL
}

// A message is a five-byte prefix (a compressed flag and a four-byte length) and then its body, so
// "abc" takes 8 bytes. Cutting at 2 splits the prefix; keeping 6 leaves one byte of the body. The
// row past the limit sends only a prefix announcing 1025 bytes, so the error has to come from the
// length, before any body arrives.
TEST(FirstStreamMessage, Responses) {
  std::string full = message("abc");
  struct {
    const char* name;
    std::string script;  // after the server's SETTINGS
    std::string want;
    // Rows with false leave the server silent after the script, so their result must come from the
    // message alone and not from the stream's end.
    bool eofAtEnd = true;
  } rows[] = {
      // the first message, whatever follows it
      {"one message, stream open", responseHeaders() + dataFrame(full),
       "ok abc", false},
      {"message in pieces",
       responseHeaders() + dataFrame(full.substr(0, 2)) +
           dataFrame(full.substr(2)),
       "ok abc", false},
      {"two messages in one frame",
       responseHeaders() + dataFrame(full + message("zz")), "ok abc", false},
      {"message then trailers",
       responseHeaders() + dataFrame(full) + trailers("0"), "ok abc"},
      {"empty message", responseHeaders() + dataFrame(message("")), "ok ",
       false},
      {"message then EOF", responseHeaders() + dataFrame(full), "ok abc"},
      // statuses before a message
      {"trailers-only PermissionDenied",
       headers({{":status", "200"},
                {"content-type", "application/grpc"},
                {"grpc-status", "7"},
                {"grpc-message", "no identity issued"}},
               true),
       fail("PermissionDenied desc = no identity issued")},
      {"Unavailable after headers", responseHeaders() + trailers("14"),
       fail("Unavailable desc = ")},
      {"OK without a message", responseHeaders() + trailers("0"),
       "the stream ended without a message"},
      // not a gRPC answer
      {"HTTP 403", headers({{":status", "403"}}, true),
       fail("PermissionDenied desc = unexpected HTTP status code received "
            "from server: 403")},
      {"200 text/html",
       headers({{":status", "200"}, {"content-type", "text/html"}}),
       fail("Unknown desc = received unexpected content-type \"text/html\"")},
      {"message past the limit",
       responseHeaders() + dataFrame(std::string("\x00\x00\x00\x04\x01", 5)),
       fail("ResourceExhausted desc = received message larger than max "
            "(1025 vs. 1024)")},
      {"compressed", responseHeaders() + dataFrame(message("abc", 1)),
       fail("Internal desc = received a compressed message, which was not "
            "offered")},
      {"truncated message",
       responseHeaders() + dataFrame(full.substr(0, 6)) + trailers("0"),
       fail("Internal desc = server ended the stream in the middle of a "
            "message")},
      {"no trailers", responseHeaders() + dataFrame(full.substr(0, 6), true),
       fail("Internal desc = server closed the stream without sending "
            "trailers")},
      {"RST REFUSED_STREAM", rstStream(7),
       fail("Unavailable desc = stream terminated by RST_STREAM with error "
            "code: REFUSED_STREAM")},
      {"EOF before a message", responseHeaders(),
       fail("Unavailable desc = transport is closing")},
  };
  for (const auto& row : rows) {
    // Each row runs twice, with large reads and with single-byte reads, so that frames and message
    // prefixes also arrive split at every position. The result must be the same.
    for (size_t chunk : {size_t{1} << 20, size_t{1}}) {
      SCOPED_TRACE(std::string(row.name) +
                   (chunk == 1 ? ", byte by byte" : ""));
      Peer p = connect(settings() + row.script, chunk, row.eofAtEnd);
      auto root = base::Context::background().value();
      auto ctx = root->withTimeout(10 * base::kSecond);
      EXPECT_EQ(outcome(firstStreamMessage(*p.transport, kOrigin, *ctx, kMethod,
                                           kMetadata, "", 1024)),
                row.want);
    }
  }
}

// Six of the message's eight bytes arrive and the stream stays open, so only the context's 50 ms
// can end the call.
TEST(FirstStreamMessage, DeadlineEndsTheCallAndResetsTheStream) {
  // Headers and half a message, then nothing.
  Peer p = connect(
      settings() + responseHeaders() + dataFrame(message("abc").substr(0, 6)),
      1 << 20, false);
  auto root = base::Context::background().value();
  auto ctx = root->withTimeout(50 * base::kMillisecond);
  EXPECT_EQ(outcome(firstStreamMessage(*p.transport, kOrigin, *ctx, kMethod,
                                       kMetadata, "", 1024)),
            fail("DeadlineExceeded desc = context deadline exceeded"));
  // 8 is CANCEL: a call that gives up must tell the server so, just as one that got its message
  // does.
  EXPECT_EQ(decodeClientBytes(*p.written).rstCode, 8);
}

}  // namespace
}  // namespace vantrel::rpc
