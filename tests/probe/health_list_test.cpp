// The probe's own readers of Check and List answers against answers that
// protobuf's generated classes write (health_list.proto) or read, and
// against broken ones.
#include <google/protobuf/stubs/logging.h>
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "health_check.h"
#include "health_list.pb.h"

namespace vantrel {
namespace {

using grpc::health::v1::HealthCheckResponse;
using grpc::health::v1::HealthListResponse;

std::string outcome(const std::string& wire) {
  auto got = decodeServiceList(wire);
  if (!got) return "error: " + got.error().message();
  std::string out;
  for (const auto& [name, status] : *got)
    out += "[" + name + "]=" + std::to_string(status) + " ";
  return out;
}

std::string encoded(const std::vector<std::pair<std::string, int>>& entries) {
  HealthListResponse response;
  for (const auto& [name, status] : entries) {
    (*response.mutable_statuses())[name].set_status(
        static_cast<HealthCheckResponse::ServingStatus>(status));
  }
  return response.SerializeAsString();
}

TEST(DecodeServiceList, ReadsWhatProtobufWrites) {
  struct {
    const char* name;
    std::vector<std::pair<std::string, int>> entries;
    const char* want;  // sorted by name, bytewise
  } rows[] = {
      {"empty", {}, ""},
      {"one", {{"", 1}}, "[]=1 "},
      {"sorted bytewise",
       {{"zeta", 1}, {"Mid", 0}, {"alpha", 2}, {"", 1}},
       "[]=1 [Mid]=0 [alpha]=2 [zeta]=1 "},
      // UNKNOWN is the default and is not written for a value; a number
      // beyond the names and a negative one (a ten-byte varint) stay as
      // they are
      {"numbers",
       {{"a", 0}, {"b", 3}, {"c", -1}, {"d", 70000}},
       "[a]=0 [b]=3 [c]=-1 [d]=70000 "},
      {"long name", {{std::string(300, 'n'), 1}}, nullptr},  // checked below
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    std::string wire = encoded(row.entries);
    if (row.want) {
      EXPECT_EQ(outcome(wire), row.want);
    } else {
      EXPECT_EQ(outcome(wire), "[" + std::string(300, 'n') + "]=1 ");
    }
  }
}

TEST(DecodeServiceList, FollowsTheWireRules) {
  // An entry by hand: 0a LEN { 0a LEN name, 12 LEN { 08 status } }.
  auto entry = [](const std::string& name, char status,
                  const std::string& extra = "") {
    std::string value = std::string("\x08", 1) + status;
    std::string body = "\x0a" + std::string(1, char(name.size())) + name +
                       "\x12" + std::string(1, char(value.size())) + value +
                       extra;
    return "\x0a" + std::string(1, char(body.size())) + body;
  };
  const std::string kMalformed =
      "error: rpc error: code = Internal desc = failed to decode the "
      "response message";
  struct {
    const char* name;
    std::string wire;
    std::string want;
  } rows[] = {
      // a name given twice keeps its last status, as protobuf's map does
      {"repeated name", entry("a", 2) + entry("b", 1) + entry("a", 1),
       "[a]=1 [b]=1 "},
      // unknown fields of every wire type are passed over
      {"unknown fields",
       entry("a", 1,
             std::string("\x18\x05\x21", 3) + std::string(8, 'x') +
                 std::string("\x2d", 1) + std::string(4, 'y')) +
           std::string("\x10\x07\x1a\x02hi", 6),
       "[a]=1 "},
      {"entry without a value", "\x0a\x03\x0a\x01z", "[z]=0 "},
      {"entry without a name", std::string("\x0a\x04\x12\x02\x08\x01", 6),
       "[]=1 "},
      {"controls kept for the caller to escape", entry("a\nb", 1), "[a\nb]=1 "},
      // broken answers
      {"truncated entry", entry("abc", 1).substr(0, 5), kMalformed},
      {"length past the end", "\x0a\x7f\x0a", kMalformed},
      {"varint that never ends", std::string(11, '\xff'), kMalformed},
      {"group", "\x0b", kMalformed},
      {"field number 0", std::string("\x02\x00", 2), kMalformed},
      {"name not UTF-8", entry("caf\xe9", 1), kMalformed},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(outcome(row.wire), row.want);
  }
  // Each broken answer is refused by protobuf too.
  for (const auto& row : rows) {
    if (row.want != kMalformed) continue;
    SCOPED_TRACE(std::string(row.name) + ", protobuf");
    HealthListResponse response;
    google::protobuf::LogSilencer quiet;
    EXPECT_FALSE(response.ParseFromString(row.wire));
  }
}

TEST(DecodeServingStatus, AgreesWithProtobuf) {
  auto groups = [](int depth) {
    std::string open, close;
    for (int i = 0; i < depth; ++i) {
      open += "\x1b";  // field 3, start group
      close += "\x1c";
    }
    return open + close;
  };
  const std::string wires[] = {
      "", std::string("\x08\x01", 2), std::string("\x08\x02", 2),
      std::string("\x08\x03", 2),
      std::string("\x08\xff\xff\xff\xff\xff\xff\xff\xff\xff\x01", 11),
      std::string("\x08\x01\x08\x02", 4),  // the last one wins
      // unknown fields of every wire type, a group among them
      std::string("\x10\x07\x1a\x02hi\x21", 7) + std::string(8, 'x') + "\x2d" +
          std::string(4, 'y') + "\x33\x38\x01\x34\x08\x01",
      std::string("\x0a\x01\x05", 3),  // field 1 with another wire type
      groups(3) + "\x08\x01", groups(90),
      // broken
      groups(150),
      "\x0b",                          // a group without its end
      std::string("\x0b\x14", 2),      // ended by another field's end
      "\x0c",                          // an end without a start
      std::string("\x00\x01", 2),      // field number 0
      "\x08",                          // a value missing
      std::string(11, '\xff'),         // a varint that never ends
      std::string("\x0a\x05\x01", 3),  // length past the end
      std::string("\x80\x80\x80\x80\x80\x01\x00", 7),  // a tag over 32 bits
      std::string("\x0e\x00", 2),                      // wire type 6
  };
  int refused = 0;
  for (const auto& wire : wires) {
    SCOPED_TRACE(testing::PrintToString(wire));
    HealthCheckResponse response;
    bool parsed;
    {
      google::protobuf::LogSilencer quiet;
      parsed = response.ParseFromString(wire);
    }
    auto got = decodeServingStatus(wire);
    ASSERT_EQ(got.has_value(), parsed);
    if (parsed) {
      EXPECT_EQ(*got, static_cast<int32_t>(response.status()));
    } else {
      ++refused;
      EXPECT_EQ(got.error().message(),
                "rpc error: code = Internal desc = failed to decode the "
                "response message");
    }
  }
  EXPECT_EQ(refused, 10);
}

}  // namespace
}  // namespace vantrel
