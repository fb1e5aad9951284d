// Tests of the lenient PEM decoder.
#include "tls/pem.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <string>
#include <vector>

namespace vantrel::tls {
namespace {

// A comparable copy of a decoded block, so that whole result lists can be checked with one
// EXPECT_EQ. It keeps only the number of headers; their text is checked in
// KeepsHeaderKeysAndValues.
struct Seen {
  std::string type;
  size_t headers;
  std::string bytes;
  bool operator==(const Seen&) const = default;
};

// Collects blocks until nextPEMBlock finds no more. Each call moves data past the block it
// returned; data is this function's own view, so the caller's is unchanged.
std::vector<Seen> decodeAll(std::string_view data) {
  std::vector<Seen> out;
  // The limit turns a decoder that stops advancing into a wrong result instead of an endless loop.
  // A row may therefore expect at most 100 blocks.
  for (int guard = 0; guard < 100; ++guard) {
    std::optional<PEMBlock> block = nextPEMBlock(data);
    if (!block) break;
    out.push_back({block->type, block->headers.size(), block->bytes});
  }
  return out;
}

// The long line has 1132 characters, which are 283 groups of four and decode to 849 bytes. "A"
// stands for six zero bits, so all of them are zero.
TEST(NextPEMBlock, Table) {
  // "aGk=" is "hi", "eW8=" is "yo".
  std::string longLine(1132, 'A');
  struct {
    const char* why;
    std::string in;
    // An empty list means that no block is found. That differs from {{"A", 0, ""}}, a valid block
    // with an empty body.
    std::vector<Seen> want;
  } rows[] = {
      {"plain", "-----BEGIN A-----\naGk=\n-----END A-----\n", {{"A", 0, "hi"}}},
      {"text around blocks",
       "junk\n-----BEGIN A-----\naGk=\n-----END A-----\nmore junk\n"
       "-----BEGIN B C-----\neW8=\n-----END B C-----\ntail",
       {{"A", 0, "hi"}, {"B C", 0, "yo"}}},
      {"no final newline",
       "-----BEGIN A-----\naGk=\n-----END A-----",
       {{"A", 0, "hi"}}},
      {"CRLF",
       "-----BEGIN A-----\r\naGk=\r\n-----END A-----\r\n",
       {{"A", 0, "hi"}}},
      {"trailing blanks after BEGIN and END",
       "-----BEGIN A----- \t\naGk=\n-----END A-----  \n",
       {{"A", 0, "hi"}}},
      {"headers with blank line",
       "-----BEGIN A-----\nProc-Type: 4,ENCRYPTED\nDEK-Info: x\n\naGk=\n"
       "-----END A-----\n",
       {{"A", 2, "hi"}}},
      {"header without blank line",
       "-----BEGIN A-----\nFoo: bar\naGk=\n-----END A-----\n",
       {{"A", 1, "hi"}}},
      {"empty block", "-----BEGIN A-----\n-----END A-----\n", {{"A", 0, ""}}},
      {"base64 split over lines with spaces",
       "-----BEGIN A-----\naG\n k=\n-----END A-----\n",
       {{"A", 0, "hi"}}},
      {"one long line",
       "-----BEGIN A-----\n" + longLine + "\n-----END A-----\n",
       {{"A", 0, std::string(849, '\0')}}},
      // Malformed blocks are passed over; scanning resumes after BEGIN.
      {"bad base64 then good",
       "-----BEGIN A-----\na*k=\n-----END A-----\n"
       "-----BEGIN B-----\neW8=\n-----END B-----\n",
       {{"B", 0, "yo"}}},
      {"unpadded base64", "-----BEGIN A-----\naGk\n-----END A-----\n", {}},
      {"data after padding",
       "-----BEGIN A-----\naG==aGk=\n-----END A-----\n",
       {}},
      {"wrong END label then good",
       "-----BEGIN A-----\naGk=\n-----END B-----\n"
       "-----BEGIN C-----\neW8=\n-----END C-----\n",
       {{"C", 0, "yo"}}},
      {"BEGIN without END, then a good block",
       "-----BEGIN A-----\naGk=\n"
       "-----BEGIN B-----\neW8=\n-----END B-----\n",
       {{"B", 0, "yo"}}},
      {"BEGIN line without closing dashes",
       "-----BEGIN A\naGk=\n-----END A-----\n",
       {}},
      {"BEGIN not at a line start",
       "x-----BEGIN A-----\naGk=\n-----END A-----\n",
       {}},
      {"nothing", "", {}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.why);
    EXPECT_EQ(decodeAll(row.in), row.want);
  }
}

// Blanks around the value are removed: "  4,ENCRYPTED " is returned as "4,ENCRYPTED".
TEST(NextPEMBlock, KeepsHeaderKeysAndValues) {
  std::string_view in =
      "-----BEGIN A-----\nProc-Type:  4,ENCRYPTED \n\naGk=\n-----END A-----\n";
  std::optional<PEMBlock> block = nextPEMBlock(in);
  ASSERT_TRUE(block);
  ASSERT_EQ(block->headers.size(), 1u);
  EXPECT_EQ(block->headers[0].first, "Proc-Type");
  EXPECT_EQ(block->headers[0].second, "4,ENCRYPTED");
}

TEST(Base64Reader, ReadsInParts) {
  std::string bytes;
  // The products run up to 693 and wrap at 256. As 7 is odd, the 100 bytes all differ, so a lost
  // or repeated byte shows up in the comparison.
  for (int i = 0; i < 100; ++i) bytes.push_back(static_cast<char>(i * 7));
  // OpenSSL's encoding, in lines of 64 characters as in PEM.
  std::string flat(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  // For 100 bytes the buffer has 4 * 34 + 1 = 137 characters. EVP_EncodeBlock writes 136 and a
  // terminating null but returns 136, so the resize cuts the null off.
  flat.resize(static_cast<size_t>(
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(flat.data()),
                      reinterpret_cast<const unsigned char*>(bytes.data()),
                      static_cast<int>(bytes.size()))));
  std::string text;
  // The 136 characters become lines of 64, 64 and 8.
  for (size_t i = 0; i < flat.size(); i += 64)
    text += flat.substr(i, 64) + "\n";
  std::string whole;
  ASSERT_TRUE(decodeBase64(text, whole));
  ASSERT_EQ(whole, bytes);
  // The steps cover single bytes, sizes that do not fall on three-byte group boundaries, and one
  // request larger than the whole input.
  for (size_t step : {1, 2, 5, 64, 1000}) {
    SCOPED_TRACE(step);
    Base64Reader reader(text);
    std::string out;
    // want is the total size out should reach, not the amount to add: step 5 asks for 5, 10, 15
    // and so on. Step 1 needs about 100 rounds, so the cap of 200 leaves room and still ends the
    // loop if the reader stalls.
    for (size_t want = step, round = 0; !reader.done() && round < 200;
         want += step, ++round) {
      ASSERT_TRUE(reader.readTo(want, out));
      // The reader may deliver more than asked but not less, except at the end: with step 64 the
      // second request is for 128 bytes and only 100 exist.
      ASSERT_GE(out.size(), std::min(want, bytes.size()));
      ASSERT_EQ(out, bytes.substr(0, out.size()));
    }
    EXPECT_TRUE(reader.done());
    EXPECT_EQ(out, bytes);
  }
  // A bad character is found only once reading reaches it, and then for
  // good.
  Base64Reader bad("aGk9aGk9*Gk9");
  std::string out;
  EXPECT_TRUE(bad.readTo(3, out));
  EXPECT_FALSE(bad.readTo(100, out));
  EXPECT_FALSE(bad.readTo(200, out));
}

// A span is reported without its body being decoded, so even "aG-k=", which is not base64, yields
// one. An empty body counts as free of dashes. In the last row the span starts at the first BEGIN
// line, so the second one is part of its body and supplies the dashes.
TEST(NextPEMSpan, TellsWhetherTheBodyHoldsADash) {
  struct {
    const char* in;
    bool dashFree;
  } rows[] = {
      {"-----BEGIN A-----\naGk=\n-----END A-----\n", true},
      {"-----BEGIN A-----\n-----END A-----\n", true},
      {"-----BEGIN A-----\naG-k=\n-----END A-----\n", false},
      {"-----BEGIN A-----\n-----BEGIN A-----\naGk=\n-----END A-----\n", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.in);
    std::optional<PEMSpan> span = nextPEMSpan(row.in);
    ASSERT_TRUE(span);
    EXPECT_EQ(span->dashFree, row.dashFree);
  }
}

}  // namespace
}  // namespace vantrel::tls
