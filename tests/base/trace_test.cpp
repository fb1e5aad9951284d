#include "base/trace.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "base/clock.h"

namespace vantrel::base {
namespace {

TEST(FormatTraceTime, MillisecondsWithThreeDecimals) {
  struct {
    Duration in;
    const char* want;
  } cases[] = {
      {Duration::nanoseconds(0), "+0.000ms"},
      {Duration::nanoseconds(999), "+0.000ms"},  // below a microsecond
      {1203 * kMicrosecond, "+1.203ms"},
      {1203 * kMicrosecond + Duration::nanoseconds(999),
       "+1.203ms"},  // truncated, not rounded
      {20 * kSecond, "+20000.000ms"},
      {Duration::nanoseconds(-5), "+0.000ms"},  // never negative
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in.count());
    EXPECT_EQ(formatTraceTime(c.in), c.want);
  }
}

// captured returns what write() writes to standard error.
std::string captured(const std::function<void()>& write) {
  testing::internal::CaptureStderr();
  write();
  return testing::internal::GetCapturedStderr();
}

TEST(Tracef, WritesNothingWhenOff) {
  { TraceSession session; }  // on, and off again at its end
  EXPECT_FALSE(tracing());
  EXPECT_EQ(captured([] { tracef("x %d", 1); }), "");
}

TEST(Tracef, OneLineWithPrefixAndTime) {
  std::string line;
  {
    TraceSession session;
    line = captured([] { tracef("resolve %s: %s", "a.example", "127.0.0.1"); });
  }
  ASSERT_TRUE(line.starts_with("trace: +")) << line;
  size_t ms = line.find("ms ");
  ASSERT_NE(ms, std::string::npos) << line;
  EXPECT_EQ(line.substr(ms), "ms resolve a.example: 127.0.0.1\n");
}

TEST(Tracef, PeerTextCannotSplitOrForgeALine) {
  // A proxy's status line with a forged verdict, raw and through peerText:
  // both stay on the one trace line, escaped as a status description is.
  const char* forged = "407 no\r\nstatus: SERVING\x01\xff";
  std::string raw, marked;
  {
    TraceSession session;
    raw = captured([&] { tracef("proxy said %s", forged); });
    marked =
        captured([&] { tracef("proxy said %s", peerText(forged).c_str()); });
  }
  for (const std::string& line : {raw, marked}) {
    SCOPED_TRACE(line);
    EXPECT_EQ(line.find('\n'), line.size() - 1);
    EXPECT_NE(line.find("proxy said 407 no\\r\\nstatus: SERVING\\x01\\xff\n"),
              std::string::npos);
  }
  EXPECT_EQ(peerText("a.example"), "a.example");
}

}  // namespace
}  // namespace vantrel::base
