/*
 * Runs unaryCall over a transport whose server side is a prepared string of HTTP/2 frames, then
 * compares the outcome as text and, where the request matters, decodes the bytes the client wrote.
 * A script starts with the server's SETTINGS unless a row leaves them out, and what follows it is
 * either end of file or silence, which decides whether a call left waiting sees a lost connection
 * or runs into its context. The tables of responses are played both in one large read and one byte
 * at a time, so that results cannot depend on how frames are split. formatTimeout is tested on its
 * own, without a transport.
 */
#include "rpc/call.h"

#include <gtest/gtest.h>

#include <thread>

#include "rpc/call_harness.h"
#include "rpc/gzip.h"
#include "rpc/h2_frames.h"
#include "rpc/transport.h"
#include "vantrel/version_config.h"

namespace vantrel::rpc {
namespace {

using namespace h2test;  // NOLINT: the frame helpers

constexpr std::string_view kMethod = "/grpc.health.v1.Health/Check";
// The three values are the scheme, the authority and the user agent; the header test expects them
// back as :scheme, :authority and user-agent.
const CallOrigin kOrigin{"http", "example.test:50051",
                         "vantrel vantrel-rpc/" VANTREL_VERSION};

// The value is rounded up to the chosen unit, so a limit is never announced shorter than it is:
// 100 s and 1 ns needs nine digits in microseconds, moves to milliseconds and becomes 100001m.
// Time already run out, negative included, is 0n. The largest duration is about 2562047.8 hours
// and must round up to 2562048H without overflowing on the way.
TEST(FormatTimeout, FinestUnitWithinEightDigits) {
  auto ns = base::Duration::nanoseconds;
  struct {
    base::Duration left;
    const char* want;
  } rows[] = {
      {ns(0), "0n"},
      {ns(-5), "0n"},
      {ns(1), "1n"},
      {ns(99999999), "99999999n"},
      {ns(100000000), "100000u"},
      // The default one-second limit, a little of it used: six digits of u.
      {ns(999999000), "999999u"},
      {ns(999999999), "1000000u"},
      {base::kSecond, "1000000u"},
      {99999999 * base::kMicrosecond, "99999999u"},
      {100 * base::kSecond + ns(1), "100001m"},
      {2 * base::kHour, "7200000m"},
      {100000000 * base::kSecond, "1666667M"},
      {base::Duration::max(), "2562048H"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.left.count());
    EXPECT_EQ(formatTimeout(row.left), row.want);
  }
}

TEST(UnaryCall, SendsHeadersInOrderAndOneMessage) {
  Peer p = connect(settings() + responseHeaders() +
                       dataFrame(message("\x08\x01")) + trailers("0"),
                   1 << 20);
  auto root = base::Context::background().value();
  auto ctx = root->withTimeout(base::kSecond);
  CallResult r = unaryCall(*p.transport, kOrigin, *ctx, kMethod, "\x0a\x03svc");
  ASSERT_EQ(outcome(r), "ok \x08\x01");

  // p.written is shared with the scripted stream, so it also holds what connect flushed before the
  // call; the decoder picks the request out of all of it.
  ClientBytes got = decodeClientBytes(*p.written);
  ASSERT_TRUE(got.ok);
  ASSERT_EQ(got.fields.size(), 8u);
  const char* names[] = {":method",      ":scheme",    ":path", ":authority",
                         "content-type", "user-agent", "te",    "grpc-timeout"};
  // The last value is null because the remaining time differs from run to run; its shape is
  // checked separately below.
  const char* values[] = {"POST",
                          "http",
                          "/grpc.health.v1.Health/Check",
                          "example.test:50051",
                          "application/grpc",
                          "vantrel vantrel-rpc/" VANTREL_VERSION,
                          "trailers",
                          nullptr};
  for (size_t i = 0; i < 8; ++i) {
    SCOPED_TRACE(names[i]);
    EXPECT_EQ(got.fields[i].first, names[i]);
    if (values[i]) {
      EXPECT_EQ(got.fields[i].second, values[i]);
    }
  }
  // Six digits and the unit: any time left from 100 ms up to one microsecond short of the full
  // second is written this way, such as 999874u. A full second would take seven digits.
  const std::string& timeout = got.fields[7].second;
  EXPECT_EQ(timeout.size(), 7u) << timeout;
  EXPECT_EQ(timeout.back(), 'u');
  // Flag 0, the length 5 as four big-endian bytes, then the five message bytes. The explicit size
  // 10 is needed because the literal starts with zero bytes, at which a plain C string would end.
  EXPECT_EQ(got.body, std::string("\x00\x00\x00\x00\x05\x0a\x03svc", 10));
  // -1 means that no RST_STREAM was seen: a call that ends normally must not reset its stream.
  EXPECT_EQ(got.rstCode, -1);
}

TEST(UnaryCall, Responses) {
  // A good answer without its trailers, so that each row using it chooses how the stream ends.
  std::string ok = responseHeaders() + dataFrame(message("\x08\x01"));
  std::string full = message("\x08\x01");
  // Two values of 9000 bytes make 18000, past the 16384-byte limit on a header list, though
  // neither exceeds it alone. The row that uses the block splits it at 16000 to keep the HEADERS
  // frame within HTTP/2's default frame size, which is why a CONTINUATION frame follows.
  std::string bigBlock = hpack({{":status", "200"},
                                {"content-type", "application/grpc"},
                                {"x-a", std::string(9000, 'a')},
                                {"x-b", std::string(9000, 'b')}});
  // Several rows depend on exact numbers. "message past the limit" sends only a prefix, whose
  // length bytes 00 40 00 01 are 4194305, one over the maximum, so the refusal cannot wait for the
  // body. "truncated message" keeps six bytes: the five-byte prefix and one of two message bytes.
  // goaway(1) still covers stream 1, which carries the call, while goaway(0) excludes it. An OK
  // status without a message yields the bare text "EOF", not an rpc error.
  struct {
    const char* name;
    std::string script;  // after the server's SETTINGS
    std::string want;
    bool preface = true;
    bool byteByByte = true;
  } rows[] = {
      // answers
      {"message", ok + trailers("0"), "ok \x08\x01"},
      {"message in pieces",
       responseHeaders() + dataFrame(full.substr(0, 3)) +
           dataFrame(full.substr(3)) + trailers("0"),
       "ok \x08\x01"},
      {"empty message",
       responseHeaders() + dataFrame(message("")) + trailers("0"), "ok "},
      {"content-type with a format",
       headers(
           {{":status", "200"}, {"content-type", "application/grpc+proto"}}) +
           dataFrame(full) + trailers("0"),
       "ok \x08\x01"},
      {"informational response first",
       headers({{":status", "103"}}) + ok + trailers("0"), "ok \x08\x01"},
      {"GOAWAY that includes the stream", goaway(1) + ok + trailers("0"),
       "ok \x08\x01"},
      // statuses
      {"trailers-only",
       headers({{":status", "200"},
                {"content-type", "application/grpc"},
                {"grpc-status", "12"}},
               true),
       fail("Unimplemented desc = ")},
      {"status with encoded message",
       responseHeaders() + headers({{"grpc-status", "5"},
                                    {"grpc-message", "no %E2%98%BA here%zz"}},
                                   true),
       fail("NotFound desc = no \xE2\x98\xBA here%zz")},
      {"status past the named codes", responseHeaders() + trailers("17"),
       fail("Code(17) desc = ")},
      {"OK without a message", responseHeaders() + trailers("0"), "EOF"},
      {"no grpc-status",
       responseHeaders() + dataFrame(full) + headers({{"x", "y"}}, true),
       fail("Internal desc = server closed the stream without grpc-status")},
      {"grpc-status not a number", ok + trailers("1x"),
       fail("Internal desc = malformed grpc-status \"1x\"")},
      {"grpc-status with upper case name",
       ok + headers({{"Grpc-Status", "0"}}, true),
       fail("Internal desc = stream terminated by RST_STREAM with error "
            "code: PROTOCOL_ERROR")},
      // not gRPC
      {"HTTP 404",
       headers({{":status", "404"}, {"content-type", "text/html"}}, true),
       fail("Unimplemented desc = unexpected HTTP status code received from "
            "server: 404")},
      {"HTTP 401", headers({{":status", "401"}}, true),
       fail("Unauthenticated desc = unexpected HTTP status code received "
            "from server: 401")},
      {"200 text/html",
       headers({{":status", "200"}, {"content-type", "text/html"}}),
       fail("Unknown desc = received unexpected content-type \"text/html\"")},
      {"no content-type", headers({{":status", "200"}}),
       fail("Unknown desc = malformed header: missing HTTP content-type")},
      // framing
      {"two messages", ok + dataFrame(full) + trailers("0"),
       fail("Internal desc = received more than one message in a unary "
            "response")},
      {"truncated message",
       responseHeaders() + dataFrame(full.substr(0, 6)) + trailers("0"),
       fail("Internal desc = server ended the stream in the middle of a "
            "message")},
      {"no trailers", responseHeaders() + dataFrame(full, true),
       fail("Internal desc = server closed the stream without sending "
            "trailers")},
      {"message past the limit",
       responseHeaders() + dataFrame(std::string("\x00\x00\x40\x00\x01", 5)),
       fail("ResourceExhausted desc = received message larger than max "
            "(4194305 vs. 4194304)")},
      {"compressed without grpc-encoding",
       responseHeaders() + dataFrame(message("\x08\x01", 1)),
       fail("Internal desc = compressed flag set in a message without "
            "grpc-encoding")},
      {"compression never offered",
       headers({{":status", "200"},
                {"content-type", "application/grpc"},
                {"grpc-encoding", "gzip"}}) +
           dataFrame(message("\x08\x01", 1)),
       fail("Internal desc = received a message compressed with \"gzip\", "
            "which was not offered")},
      {"unknown flags", responseHeaders() + dataFrame(message("\x08\x01", 2)),
       fail("Internal desc = unexpected message flags 0x02")},
      {"header block too large",
       frame(0x1, 0, 1, bigBlock.substr(0, 16000)) +
           frame(0x9, kEndHeaders, 1, bigBlock.substr(16000)),
       // Not byte by byte: nghttp2 1.52 counts a CONTINUATION frame
       // header that arrives in nine reads as nine frames, and ends the
       // connection (TOO_MANY_CONTINUATIONS).
       fail("Internal desc = received a header list larger than 16384 "
            "bytes"),
       true, false},
      // the stream is reset
      {"RST NO_ERROR mid-message",
       responseHeaders() + dataFrame(full.substr(0, 3)) + rstStream(0),
       fail("Internal desc = stream terminated by RST_STREAM with error "
            "code: NO_ERROR")},
      {"RST REFUSED_STREAM", rstStream(7),
       fail("Unavailable desc = stream terminated by RST_STREAM with error "
            "code: REFUSED_STREAM")},
      {"RST CANCEL", responseHeaders() + rstStream(8),
       fail("Canceled desc = stream terminated by RST_STREAM with error "
            "code: CANCEL")},
      {"RST ENHANCE_YOUR_CALM", rstStream(11),
       fail("ResourceExhausted desc = stream terminated by RST_STREAM with "
            "error code: ENHANCE_YOUR_CALM")},
      {"RST INADEQUATE_SECURITY", rstStream(12),
       fail("PermissionDenied desc = stream terminated by RST_STREAM with "
            "error code: INADEQUATE_SECURITY")},
      // the connection goes away
      {"GOAWAY before the stream", goaway(0),
       fail("Unavailable desc = transport is closing")},
      {"EOF mid-call", responseHeaders() + dataFrame(full.substr(0, 3)),
       fail("Unavailable desc = transport is closing")},
      {"not HTTP/2", "HTTP/1.1 400 Bad Request\r\n\r\n",
       fail("Unavailable desc = transport is closing"), false},
  };
  for (const auto& row : rows) {
    // The large chunk hands over the whole script in one read; chunk 1 cuts through frame headers
    // and message prefixes, so partial input has to be kept between reads.
    for (size_t chunk : {size_t{1} << 20, size_t{1}}) {
      if (chunk == 1 && !row.byteByByte) continue;
      SCOPED_TRACE(std::string(row.name) +
                   (chunk == 1 ? ", byte by byte" : ""));
      // A new peer for each run, because a script plays once and several rows end the connection.
      Peer p = connect((row.preface ? settings() : "") + row.script, chunk);
      auto root = base::Context::background().value();
      // Ten seconds is only a backstop against a hang. No row expects a deadline error, and a
      // script that stops early ends in end of file, which the call reports by itself.
      auto ctx = root->withTimeout(10 * base::kSecond);
      EXPECT_EQ(outcome(unaryCall(*p.transport, kOrigin, *ctx, kMethod, "")),
                row.want);
    }
  }
}

// gzip of data, as the server side of these tests sends it.
std::string gz(const std::string& data) {
  auto packed = gzipCompress(data);
  // EXPECT rather than ASSERT, because gtest's fatal assertions only work in functions that return
  // void. A failed compression is recorded and the caller goes on with an empty string.
  EXPECT_TRUE(packed);
  return packed ? *packed : std::string();
}

TEST(UnaryCall, GzipRequest) {
  Peer p = connect(settings() + responseHeaders() +
                       dataFrame(message("\x08\x01")) + trailers("0"),
                   1 << 20);
  auto root = base::Context::background().value();
  auto ctx = root->withTimeout(base::kSecond);
  CallOptions options;
  // One option governs both directions: the request is compressed, and gzip is offered for the
  // answer through grpc-accept-encoding.
  options.gzip = true;
  CallResult r =
      unaryCall(*p.transport, kOrigin, *ctx, kMethod, "\x0a\x03svc", options);
  ASSERT_EQ(outcome(r), "ok \x08\x01");
  ClientBytes got = decodeClientBytes(*p.written);
  ASSERT_TRUE(got.ok);
  // The fixed headers, then the two encodings.
  ASSERT_EQ(got.fields.size(), 10u);
  EXPECT_EQ(got.fields[7].first, "grpc-timeout");
  EXPECT_EQ(got.fields[8],
            (std::pair<std::string, std::string>("grpc-encoding", "gzip")));
  EXPECT_EQ(got.fields[9], (std::pair<std::string, std::string>(
                               "grpc-accept-encoding", "gzip")));
  // Compressed flag 1, the length of the compressed bytes, then them.
  ASSERT_GT(got.body.size(), 5u);
  EXPECT_EQ(got.body[0], '\x01');
  // The casts to uint8_t matter where char is signed: a length byte of 0x80 or more would
  // otherwise turn into a huge size_t. The bytes are big-endian, so 00 00 01 02 would be 258.
  size_t len = (size_t{static_cast<uint8_t>(got.body[1])} << 24) |
               (size_t{static_cast<uint8_t>(got.body[2])} << 16) |
               (size_t{static_cast<uint8_t>(got.body[3])} << 8) |
               size_t{static_cast<uint8_t>(got.body[4])};
  EXPECT_EQ(len, got.body.size() - 5);
  // The payload is checked by decompressing it, so the test does not depend on the exact bytes the
  // compressor produces.
  auto plain = gunzip(got.body.substr(5), 100);
  ASSERT_TRUE(plain) << plain.error().text;
  EXPECT_EQ(*plain, "\x0a\x03svc");
}

// Run with and without gzip, because the two encoding headers must come before the caller's
// metadata, not after it.
TEST(UnaryCall, MetadataFollowsTheFixedHeadersInOrder) {
  for (bool gzip : {false, true}) {
    SCOPED_TRACE(gzip);
    Peer p = connect(settings() + responseHeaders() +
                         dataFrame(message("\x08\x01")) + trailers("0"),
                     1 << 20);
    auto root = base::Context::background().value();
    auto ctx = root->withTimeout(base::kSecond);
    CallOptions options;
    options.gzip = gzip;
    // x-b appears twice with x-a in between, so sorting the entries, merging equal names or
    // keeping just the last value would each change the result.
    const MetadataEntry metadata[] = {{"x-b", "2"}, {"x-a", "1"}, {"x-b", "3"}};
    options.metadata = metadata;
    CallResult r = unaryCall(*p.transport, kOrigin, *ctx, kMethod, "", options);
    ASSERT_EQ(outcome(r), "ok \x08\x01");
    ClientBytes got = decodeClientBytes(*p.written);
    ASSERT_TRUE(got.ok);
    // Eight headers from the plain request, plus grpc-encoding and grpc-accept-encoding with gzip.
    size_t fixed = gzip ? 10 : 8;
    ASSERT_EQ(got.fields.size(), fixed + 3);
    // The last fixed header is checked by name, to show that the metadata starts right behind it.
    EXPECT_EQ(got.fields[fixed - 1].first,
              gzip ? "grpc-accept-encoding" : "grpc-timeout");
    Fields extra(got.fields.begin() + static_cast<long>(fixed),
                 got.fields.end());
    EXPECT_EQ(extra, (Fields{{"x-b", "2"}, {"x-a", "1"}, {"x-b", "3"}}));
  }
}

TEST(UnaryCall, GzipResponses) {
  // The encoding is a parameter so that a row can also name one the client did not offer.
  auto gzipHeaders = [](const char* encoding) {
    return headers({{":status", "200"},
                    {"content-type", "application/grpc"},
                    {"grpc-encoding", encoding}});
  };
  std::string serving = gz("\x08\x01");
  // A compressed message needs both the flag and grpc-encoding, while the header alone allows
  // uncompressed messages. "gzip cut short" drops the last four bytes, which are gzip's length
  // field: the data itself is complete, but the answer must still be refused. The row past the
  // limit compresses 4194305 equal bytes into a small message, so the length prefix passes and the
  // limit has to be enforced while decompressing. The two rows without trailers expect the message
  // to be refused as it arrives.
  struct {
    const char* name;
    std::string script;  // after the server's SETTINGS
    std::string want;
  } rows[] = {
      {"compressed answer",
       gzipHeaders("gzip") + dataFrame(message(serving, 1)) + trailers("0"),
       "ok \x08\x01"},
      {"compressed empty answer",
       gzipHeaders("gzip") + dataFrame(message(gz(""), 1)) + trailers("0"),
       "ok "},
      {"uncompressed answer",
       responseHeaders() + dataFrame(message("\x08\x01")) + trailers("0"),
       "ok \x08\x01"},
      {"grpc-encoding gzip, message not compressed",
       gzipHeaders("gzip") + dataFrame(message("\x08\x01")) + trailers("0"),
       "ok \x08\x01"},
      {"an encoding that was not offered",
       gzipHeaders("deflate") + dataFrame(message(serving, 1)),
       fail("Internal desc = received a message compressed with \"deflate\", "
            "which was not offered")},
      {"compressed flag without grpc-encoding",
       responseHeaders() + dataFrame(message(serving, 1)),
       fail("Internal desc = compressed flag set in a message without "
            "grpc-encoding")},
      {"not gzip",
       gzipHeaders("gzip") + dataFrame(message("\x08\x01", 1)) + trailers("0"),
       fail("Internal desc = failed to decompress the received message: "
            "incorrect header check")},
      {"gzip cut short",
       gzipHeaders("gzip") +
           dataFrame(message(serving.substr(0, serving.size() - 4), 1)) +
           trailers("0"),
       fail("Internal desc = failed to decompress the received message: "
            "unexpected end of gzip data")},
      {"decompresses past the limit",
       gzipHeaders("gzip") +
           dataFrame(
               message(gz(std::string(kMaxReceiveMessageSize + 1, 'a')), 1)) +
           trailers("0"),
       fail("ResourceExhausted desc = received message after decompression "
            "larger than max (4194304)")},
  };
  for (const auto& row : rows) {
    for (size_t chunk : {size_t{1} << 20, size_t{1}}) {
      SCOPED_TRACE(std::string(row.name) +
                   (chunk == 1 ? ", byte by byte" : ""));
      Peer p = connect(settings() + row.script, chunk);
      auto root = base::Context::background().value();
      auto ctx = root->withTimeout(10 * base::kSecond);
      CallOptions options;
      // Without this option even valid gzip answers would be refused as not offered, as the
      // "compression never offered" row of the Responses test shows.
      options.gzip = true;
      EXPECT_EQ(
          outcome(unaryCall(*p.transport, kOrigin, *ctx, kMethod, "", options)),
          row.want);
    }
  }
}

// Whether the deadline passes or another thread cancels, the call must return although the server
// stays silent, and must give up its own stream without giving up the connection.
TEST(UnaryCall, ContextEndsTheCallAndResetsTheStream) {
  struct {
    const char* name;
    bool cancel;
    std::string want;
  } rows[] = {
      {"deadline", false,
       fail("DeadlineExceeded desc = context deadline exceeded")},
      {"cancel", true, fail("Canceled desc = context canceled")},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // The server answers with headers and then nothing at all.
    Peer p = connect(settings() + responseHeaders(), 1 << 20, false);
    auto root = base::Context::background().value();
    // In the cancel row the deadline is 60 s away, so that it cannot come before the cancellation
    // at 50 ms. In the other row the 50 ms deadline is the only thing that can end the call.
    auto ctx = root->withTimeout(row.cancel ? 60 * base::kSecond
                                            : 50 * base::kMillisecond);
    std::thread canceler;
    if (row.cancel)
      canceler = std::thread([root] {
        // The pause lets the call get as far as waiting for the server; a context cancelled
        // earlier would send nothing, which DoneContextSendsNothing covers.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        // This cancels the parent of the context the call was given, so the test also shows that
        // cancellation reaches the child.
        root->cancel();
      });
    CallResult r = unaryCall(*p.transport, kOrigin, *ctx, kMethod, "");
    // Joined before any check, since destroying a std::thread that is still joinable terminates
    // the program. In the deadline row no thread was started and joinable() is false.
    if (canceler.joinable()) canceler.join();
    EXPECT_EQ(outcome(r), row.want);
    ClientBytes got = decodeClientBytes(*p.written);
    // The reset must have been written by the time unaryCall returns, as nothing here flushes the
    // transport afterwards.
    EXPECT_EQ(got.rstCode, NGHTTP2_CANCEL);
    // Only the stream is given up; the transport stays usable for another call.
    EXPECT_FALSE(p.transport->broken());
  }
}

TEST(UnaryCall, DoneContextSendsNothing) {
  Peer p = connect(settings(), 1 << 20, false);
  // connect has already flushed the client's opening bytes, so the count is compared with this
  // value and not with zero.
  size_t before = p.written->size();
  auto root = base::Context::background().value();
  root->cancel();
  // The cancelled root is passed directly, so the call has to look at its context before it writes
  // a frame.
  EXPECT_EQ(outcome(unaryCall(*p.transport, kOrigin, *root, kMethod, "")),
            fail("Canceled desc = context canceled"));
  EXPECT_EQ(p.written->size(), before);
}

TEST(UnaryCall, LostConnectionStaysLost) {
  Peer p = connect(settings(), 1 << 20, true);
  auto root = base::Context::background().value();
  auto ctx = root->withTimeout(10 * base::kSecond);
  // The first call meets the end of file that follows SETTINGS; the second starts on a transport
  // already marked broken. Both must report the same error, and the second must not wait for the
  // ten-second deadline or fail in another way.
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(outcome(unaryCall(*p.transport, kOrigin, *ctx, kMethod, "")),
              fail("Unavailable desc = transport is closing"));
    EXPECT_TRUE(p.transport->broken());
  }
}

}  // namespace
}  // namespace vantrel::rpc
