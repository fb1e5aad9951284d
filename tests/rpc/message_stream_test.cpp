#include "rpc/message_stream.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "rpc/call_harness.h"
#include "rpc/h2_frames.h"
#include "rpc/transport.h"

namespace vantrel::rpc {
namespace {

using namespace h2test;  // NOLINT: the frame helpers

constexpr std::string_view kMethod = "/grpc.health.v1.Health/Watch";
const CallOrigin kOrigin{"http", "localhost", "vantrel vantrel-rpc/0.1.0"};

// reads takes up to three messages from a stream that plays script and
// writes down each outcome until the first failure.
std::vector<std::string> reads(const std::string& script, size_t chunk,
                               bool eofAtEnd) {
  Peer p = connect(settings() + script, chunk, eofAtEnd);
  auto root = base::Context::background().value();
  auto ctx = root->withTimeout(200 * base::kMillisecond);
  auto stream =
      MessageStream::open(*p.transport, kOrigin, *ctx, kMethod, {}, "", 1024);
  if (!stream) return {"open: " + stream.error().message()};
  std::vector<std::string> got;
  for (int i = 0; i < 3; ++i) {
    CallResult r = (*stream)->next(*ctx);
    got.push_back(outcome(r));
    if (!r) break;
  }
  return got;
}

TEST(MessageStream, HandsOverEachMessageThenWhyTheStreamEnded) {
  std::string a = message("a"), b = message("bc");
  using V = std::vector<std::string>;
  struct {
    const char* name;
    std::string script;  // after the server's SETTINGS
    V want;
    bool eofAtEnd = true;
  } rows[] = {
      {"two messages in one frame, then OK",
       responseHeaders() + dataFrame(a + b) + trailers("0"),
       V{"ok a", "ok bc", "the stream ended"}},
      {"messages in pieces, stream open",
       responseHeaders() + dataFrame(a.substr(0, 3)) +
           dataFrame(a.substr(3) + b),
       V{"ok a", "ok bc",
         fail("DeadlineExceeded desc = context deadline exceeded")},
       false},
      {"a message, then Unavailable",
       responseHeaders() + dataFrame(a) + trailers("14"),
       V{"ok a", fail("Unavailable desc = ")}},
      {"trailers-only Unimplemented",
       headers({{":status", "200"},
                {"content-type", "application/grpc"},
                {"grpc-status", "12"},
                {"grpc-message", "unknown method Watch"}},
               true),
       V{fail("Unimplemented desc = unknown method Watch")}},
      {"message past the limit",
       responseHeaders() + dataFrame(a) +
           dataFrame(std::string("\x00\x00\x00\x04\x01", 5)),
       V{"ok a", fail("ResourceExhausted desc = received message larger "
                      "than max (1025 vs. 1024)")}},
      {"compressed", responseHeaders() + dataFrame(message("abc", 1)),
       V{fail("Internal desc = received a compressed message, which was not "
              "offered")}},
      {"EOF after a message", responseHeaders() + dataFrame(a),
       V{"ok a", fail("Unavailable desc = transport is closing")}},
      {"HTTP 404", headers({{":status", "404"}}, true),
       V{fail("Unimplemented desc = unexpected HTTP status code received "
              "from server: 404")}},
  };
  for (const auto& row : rows) {
    for (size_t chunk : {size_t{1} << 20, size_t{1}}) {
      SCOPED_TRACE(std::string(row.name) +
                   (chunk == 1 ? ", byte by byte" : ""));
      EXPECT_EQ(reads(row.script, chunk, row.eofAtEnd), row.want);
    }
  }
}

TEST(MessageStream, SendsTheRequestAndCancelsWhenDropped) {
  Peer p = connect(settings() + responseHeaders() + dataFrame(message("a")),
                   1 << 20, false);
  auto root = base::Context::background().value();
  auto ctx = root->withTimeout(10 * base::kSecond);
  const MetadataEntry metadata[] = {{"x-a", "1"}};
  {
    auto stream = MessageStream::open(*p.transport, kOrigin, *ctx, kMethod,
                                      metadata, "\x0a\x01s", 1024);
    ASSERT_TRUE(stream.has_value());
    EXPECT_EQ(outcome((*stream)->next(*ctx)), "ok a");
  }
  ClientBytes got = decodeClientBytes(*p.written);
  ASSERT_TRUE(got.ok);
  ASSERT_EQ(got.fields.size(), 9u);
  EXPECT_EQ(got.fields[2].second, kMethod);
  EXPECT_EQ(got.fields[7].first, "grpc-timeout");
  EXPECT_EQ(got.fields[8], (std::pair<std::string, std::string>{"x-a", "1"}));
  EXPECT_EQ(got.body, std::string("\x00\x00\x00\x00\x03\x0a\x01s", 8));
  EXPECT_EQ(got.rstCode, 8);  // CANCEL
}

TEST(MessageStream, DeadlineResetsTheStreamAndStaysTheAnswer) {
  Peer p = connect(settings() + responseHeaders(), 1 << 20, false);
  auto root = base::Context::background().value();
  auto ctx = root->withTimeout(50 * base::kMillisecond);
  auto stream =
      MessageStream::open(*p.transport, kOrigin, *ctx, kMethod, {}, "", 1024);
  ASSERT_TRUE(stream.has_value());
  std::string deadline = fail(
      "DeadlineExceeded desc = context deadline "
      "exceeded");
  EXPECT_EQ(outcome((*stream)->next(*ctx)), deadline);
  EXPECT_EQ(outcome((*stream)->next(*root)), deadline);
  EXPECT_EQ(decodeClientBytes(*p.written).rstCode, 8);
}

}  // namespace
}  // namespace vantrel::rpc
