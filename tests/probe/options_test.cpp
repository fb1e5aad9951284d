// Tests of parseOptions: the start-up step returns what it would write and
// the status it would end with, and leaves writing and exiting to
// initOptions.
#include "options.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace vantrel {
namespace {

OptionsOutcome parse(std::vector<std::string> args) {
  args.insert(args.begin(), "vantrel");
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  return parseOptions(static_cast<int>(args.size()), argv.data());
}

TEST(ParseOptions, Outcomes) {
  struct {
    std::vector<std::string> args;
    std::optional<int> status;
    std::string outputStart;  // the output begins with this
  } rows[] = {
      {{"-h"}, 2, "Usage of vantrel:\n  -addr string\n"},
      {{"-nope"},
       2,
       "flag provided but not defined: -nope\nUsage of vantrel:\n"},
      {{"-addr=x:1", "-rpc-timeout=5"},
       2,
       "invalid value \"5\" for flag -rpc-timeout: time: missing unit in "
       "duration 5\nUsage of vantrel:\n"},
      {{}, 1, "error: -addr not specified\n"},
      {{"-addr=x:1", "-connect-timeout=-1s"},
       1,
       "error: -connect-timeout must be greater than zero (specified: -1s)\n"},
      {{"-addr=x:1"}, std::nullopt, ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(::testing::PrintToString(row.args));
    OptionsOutcome got = parse(row.args);
    EXPECT_EQ(got.exitStatus, row.status);
    EXPECT_EQ(got.output.substr(0, row.outputStart.size()), row.outputStart);
    if (row.outputStart.empty()) {
      EXPECT_EQ(got.output, "");
    }
  }
}

TEST(ParseOptions, VerboseEchoIsReturnedLineByLine) {
  // A value that ends in a newline gets no second one, as the logger
  // writes it.
  OptionsOutcome got = parse(
      {"-addr=x:1", "-tls", "-tls-server-name=a\n", "-v", "-rpc-timeout=1.5s"});
  EXPECT_EQ(got.exitStatus, std::nullopt);
  EXPECT_EQ(got.output,
            "parsed options:\n"
            "> addr=x:1 conn_timeout=1s rpc_timeout=1.5s\n"
            "> tls=true\n"
            "  > no-verify=false \n"
            "  > ca-cert=\n"
            "  > client-cert=\n"
            "  > client-key=\n"
            "  > server-name=a\n");
}

}  // namespace
}  // namespace vantrel
