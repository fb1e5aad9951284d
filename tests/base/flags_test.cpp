// The command-line parser: syntax rules, error texts and the usage listing.
#include "base/flags.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace vantrel::base {
namespace {

using Kind = ParseOutcome::Kind;

// Values a parse leaves behind, with the defaults declared below.
struct Values {
  // These initial values must agree with the defaults declared in Probe. A case names just the
  // fields it changes, and the others are compared against these.
  std::string addr = "";
  Duration timeout = kSecond;
  bool tls = false;
  bool v = false;
};

// One option set with the variables it fills. The options keep pointers into got, so a copied
// Probe would go on writing into the original; make a new one for each parse.
struct Probe {
  Values got;
  FlagSet flags{"prog"};
  Probe() {
    flags.stringVar(&got.addr, "addr", "", "address");
    flags.durationVar(&got.timeout, "timeout", kSecond, "time limit");
    flags.boolVar(&got.tls, "tls", false, "use TLS");
    flags.boolVar(&got.v, "v", false, "verbose");
  }
};

// rest is the index of the first argument the parser did not consume. A "--" is consumed, so
// {"-addr=a", "--", "-v"} gives 2, while a plain word is not, so {"-addr=a", "extra", "-v"} gives
// 1. For {"-tls", "false", "-addr=x"} it is 1 as well: "false" is a plain word after a boolean,
// the options end there and addr keeps its default. A string option, by contrast, takes whatever
// follows, even "-v" or "--".
TEST(FlagSet, Parses) {
  struct {
    std::vector<std::string_view> args;
    Values want;
    size_t rest;
  } cases[] = {
      {{}, {}, 0},
      // one or two dashes, "=" or the next argument
      {{"-addr=a"}, {.addr = "a"}, 1},
      {{"--addr=a", "--v"}, {.addr = "a", .v = true}, 2},
      {{"-addr", "a"}, {.addr = "a"}, 2},
      {{"--addr", "a"}, {.addr = "a"}, 2},
      {{"-addr="}, {.addr = ""}, 1},
      {{"-addr=a=b=c"}, {.addr = "a=b=c"}, 1},
      {{"-addr", "-v"}, {.addr = "-v"}, 2},
      {{"-addr", "--"}, {.addr = "--"}, 2},
      {{"-addr", " x "}, {.addr = " x "}, 2},
      {{"-timeout", "90s"}, {.timeout = 90 * kSecond}, 2},
      {{"--timeout=-1s"}, {.timeout = -kSecond}, 1},
      {{"-timeout=0"}, {.timeout = Duration()}, 1},
      // the last occurrence wins
      {{"-addr=a", "-addr=b"}, {.addr = "b"}, 2},
      {{"-tls", "-tls=false"}, {}, 2},
      // booleans never take the next argument
      {{"-tls", "false", "-addr=x"}, {.tls = true}, 1},
      {{"-tls=0"}, {}, 1},
      {{"-v=1", "-tls=T"}, {.tls = true, .v = true}, 2},
      {{"-tls=TRUE", "-v=True"}, {.tls = true, .v = true}, 2},
      {{"-tls=t", "-tls=f"}, {}, 2},
      {{"-v=true", "-v=FALSE"}, {}, 2},
      {{"-v=F", "-tls=False"}, {}, 2},
      // where the options end
      {{"-addr=a", "extra", "-v"}, {.addr = "a"}, 1},
      {{"-addr=a", "--", "-v"}, {.addr = "a"}, 2},
      {{"--", "--"}, {}, 1},
      {{"-", "-v"}, {}, 0},
      {{"", "-v"}, {}, 0},
      {{"v", "-v"}, {}, 0},
  };
  for (const auto& c : cases) {
    std::string trace;
    // An empty argument shows in the trace just as an extra space.
    for (std::string_view a : c.args) trace.append(a).append(" ");
    SCOPED_TRACE(trace);
    // A fresh Probe for each case, so that no value set by an earlier one can pass for a default.
    Probe p;
    ParseOutcome out = p.flags.parse(c.args);
    // After a failed parse the values mean little, so the case stops here with the parser's
    // message.
    ASSERT_EQ(out.kind, Kind::Ok) << out.message;
    EXPECT_EQ(out.rest, c.rest);
    // All four variables are compared, which also catches a parse that touches an option the case
    // does not name.
    EXPECT_EQ(p.got.addr, c.want.addr);
    EXPECT_EQ(p.got.timeout, c.want.timeout);
    EXPECT_EQ(p.got.tls, c.want.tls);
    EXPECT_EQ(p.got.v, c.want.v);
  }
}

// Arguments are taken from left to right and the first one that stops the parse decides: {"-help",
// "-x"} is a help request, {"-addr=a", "-x", "-h"} an error about -x. A value given to an
// undeclared h or help is ignored, so "--h=no" still asks for help. In a refused value the quoted
// part is escaped, but the reason after it comes from parseDuration as it is, which is why one
// message holds both an escaped and a raw newline.
TEST(FlagSet, Refuses) {
  struct {
    std::vector<std::string_view> args;
    Kind kind;
    std::string message;
  } cases[] = {
      // help requests
      {{"-h"}, Kind::Help, ""},
      {{"-help"}, Kind::Help, ""},
      {{"--help"}, Kind::Help, ""},
      {{"-help=1"}, Kind::Help, ""},
      {{"--h=no"}, Kind::Help, ""},
      {{"-help", "-x"}, Kind::Help, ""},
      // bad syntax: the whole argument is shown
      {{"---v"}, Kind::Error, "bad flag syntax: ---v"},
      {{"-=x"}, Kind::Error, "bad flag syntax: -=x"},
      {{"-="}, Kind::Error, "bad flag syntax: -="},
      {{"--=v"}, Kind::Error, "bad flag syntax: --=v"},
      // undefined: one dash, whatever was typed; exact names only
      {{"-x"}, Kind::Error, "flag provided but not defined: -x"},
      {{"-V"}, Kind::Error, "flag provided but not defined: -V"},
      {{"--x=1"}, Kind::Error, "flag provided but not defined: -x"},
      {{"-ad"}, Kind::Error, "flag provided but not defined: -ad"},
      {{"-tls-v"}, Kind::Error, "flag provided but not defined: -tls-v"},
      {{"-addr=a", "-x", "-h"},
       Kind::Error,
       "flag provided but not defined: -x"},
      // missing values
      {{"-addr"}, Kind::Error, "flag needs an argument: -addr"},
      {{"--timeout"}, Kind::Error, "flag needs an argument: -timeout"},
      // refused values, quoted
      {{"-timeout=5"},
       Kind::Error,
       "invalid value \"5\" for flag -timeout: "
       "time: missing unit in duration 5"},
      {{"--timeout", "1d"},
       Kind::Error,
       "invalid value \"1d\" for flag -timeout: "
       "time: unknown unit d in duration 1d"},
      {{"-timeout="},
       Kind::Error,
       "invalid value \"\" for flag -timeout: time: invalid duration "},
      {{"-timeout=a\"\n"},
       Kind::Error,
       "invalid value \"a\\\"\\n\" for flag -timeout: "
       "time: invalid duration a\"\n"},
      {{"-tls=yes"},
       Kind::Error,
       "invalid boolean value \"yes\" for -tls: "
       "parseBool: parsing \"yes\": invalid syntax"},
      {{"--v="},
       Kind::Error,
       "invalid boolean value \"\" for -v: "
       "parseBool: parsing \"\": invalid syntax"},
      {{"-tls=\t"},
       Kind::Error,
       "invalid boolean value \"\\t\" for -tls: "
       "parseBool: parsing \"\\t\": invalid syntax"},
  };
  for (const auto& c : cases) {
    std::string trace;
    for (std::string_view a : c.args) trace.append(a).append(" ");
    SCOPED_TRACE(trace);
    Probe p;
    ParseOutcome out = p.flags.parse(c.args);
    // EXPECT, unlike ASSERT, lets the message be compared even when the kind is wrong, so both
    // show in one run.
    EXPECT_EQ(out.kind, c.kind);
    EXPECT_EQ(out.message, c.message);
  }
}

// A func option sees every value in command-line order, takes the next
// argument like a string option, and stops the parse at the first value it
// refuses, with the refusal in the line.
TEST(FlagSet, FuncValue) {
  // The option is named "h" on purpose: once declared it takes a value, and a bare "-h" is a
  // missing argument instead of a help request. In the last case "c" is absent from seen because
  // the parse ended at the refused value before it.
  struct {
    std::vector<std::string_view> args;
    Kind kind;
    std::string message;
    std::vector<std::string> seen;
  } cases[] = {
      {{"-h=a", "--h", "b", "-h="}, Kind::Ok, "", {"a", "b", ""}},
      {{"-h", "-v"}, Kind::Ok, "", {"-v"}},
      {{"-h"}, Kind::Error, "flag needs an argument: -h", {}},
      {{"-h=a", "-h=bad\n", "-h=c"},
       Kind::Error,
       "invalid value \"bad\\n\" for flag -h: not wanted",
       {"a"}},
  };
  for (const auto& c : cases) {
    std::string trace;
    for (std::string_view a : c.args) trace.append(a).append(" ");
    SCOPED_TRACE(trace);
    // Left over from an earlier parse: the declaration resets it.
    std::vector<std::string> seen = {"stale"};
    // Declared anew for each case, since funcVar ties the set to this round's seen.
    FlagSet flags("prog");
    // The arguments are the variable, the name, its default, the usage text and the function that
    // checks a value and stores it. The function gets the variable by reference, so what to do
    // with repeated values is its own choice; here it appends.
    flags.funcVar(
        &seen, "h", {}, "header",
        [](std::string_view v, std::vector<std::string>& got) -> Result<void> {
          // Returning before the append keeps a refused value out of the variable.
          if (v.starts_with("bad")) return std::unexpected(Error("not wanted"));
          got.emplace_back(v);
          return {};
        });
    ParseOutcome out = flags.parse(c.args);
    EXPECT_EQ(out.kind, c.kind);
    EXPECT_EQ(out.message, c.message);
    // Checked after failed parses too: values accepted before the refusal stay, they are not
    // rolled back.
    EXPECT_EQ(seen, c.seen);
  }
}

// A func option with a stand-in shows the stand-in, quoted, in place of a
// refused value; accepted values reach set unchanged.
TEST(FlagSet, FuncValueShownInstead) {
  std::vector<std::string> seen;
  FlagSet flags("prog");
  // The second function is given the refused value and returns the text to print for it. It does
  // not change the "not wanted" reason, so a set function for such an option must keep the value
  // out of its own error.
  flags.funcVar(
      &seen, "key", {}, "secret",
      [](std::string_view v, std::vector<std::string>& got) -> Result<void> {
        if (v.starts_with("bad")) return std::unexpected(Error("not wanted"));
        got.emplace_back(v);
        return {};
      },
      [](std::string_view v) {
        // The newline is there to show that this text is escaped like an ordinary value. "bad
        // s3cr3t" has 10 characters, so the message shows <10\n> with the newline as a backslash
        // and an n.
        return "<" + std::to_string(v.size()) + "\n>";
      });
  // Both spellings are used, "=" for the accepted value and the next argument for the refused one.
  ParseOutcome out = flags.parse({"-key=ok", "-key", "bad s3cr3t"});
  EXPECT_EQ(out.kind, Kind::Error);
  EXPECT_EQ(out.message, "invalid value \"<10\\n>\" for flag -key: not wanted");
  EXPECT_EQ(seen, std::vector<std::string>{"ok"});
}

// A declared "h" or "help" is an ordinary option.
TEST(FlagSet, DeclaredHelpIsAnOption) {
  bool help = false;
  FlagSet flags("prog");
  flags.boolVar(&help, "help", false, "");
  ParseOutcome out = flags.parse({"--help"});
  EXPECT_EQ(out.kind, Kind::Ok);
  EXPECT_TRUE(help);
  // Each of the two names is looked up by itself: declaring "help" leaves "-h" a help request.
  EXPECT_EQ(flags.parse({"-h"}).kind, Kind::Help);
}

TEST(FlagSet, DeclarationSetsDefault) {
  // The variables start with values other than the defaults, so the checks show that declaring an
  // option writes its default at once, with no parse needed.
  std::string s = "old";
  Duration d;
  bool b = false;
  FlagSet flags("prog");
  flags.stringVar(&s, "s", "new", "");
  flags.durationVar(&d, "d", 5 * kSecond, "");
  flags.boolVar(&b, "b", true, "");
  EXPECT_EQ(s, "new");
  EXPECT_EQ(d, 5 * kSecond);
  EXPECT_TRUE(b);
}

// A name declared again keeps its first declaration: the value goes to the
// first variable and the listing shows the first entry only.
TEST(FlagSet, RepeatedNameKeepsFirstDeclaration) {
  std::string first, second;
  bool b = false;
  FlagSet flags("prog");
  flags.stringVar(&first, "a", "", "first");
  flags.boolVar(&b, "b", false, "a boolean");
  // The repeated declaration still writes its default into second, hence "x" below, but the name
  // stays bound to first. A variable declared this way looks set up and yet gets nothing from the
  // command line.
  flags.stringVar(&second, "a", "x", "second");
  ParseOutcome out = flags.parse({"-a=v", "-b"});
  EXPECT_EQ(out.kind, Kind::Ok);
  EXPECT_EQ(first, "v");
  EXPECT_EQ(second, "x");
  EXPECT_TRUE(b);
  EXPECT_EQ(flags.usage(),
            "Usage of prog:\n"
            "  -a string\n"
            "    \tfirst\n"
            "  -b\ta boolean\n");
}

TEST(FlagSet, Usage) {
  std::string s1, s2;
  Duration d1, d2;
  bool b1 = false, b2 = false, b3 = false;
  // The program name is printed as given, path included.
  FlagSet flags("./bin/prog");
  // Declared out of order: the listing sorts by name in byte order.
  flags.boolVar(&b1, "x", false, "one letter");
  // Empty, zero and false defaults are left out of the listing, as here and for "idle"; the others
  // follow the usage text in parentheses.
  flags.stringVar(&s1, "name", "", "a name");
  flags.durationVar(&d1, "wait", 1500 * kMillisecond, "how long");
  flags.durationVar(&d2, "idle", Duration(), "zero default");
  flags.boolVar(&b2, "on", true, "true default");
  // A string default is printed quoted and escaped, so a quote inside it cannot be taken for its
  // end.
  flags.stringVar(&s2, "Z", "a\"b", "quoted default");
  flags.boolVar(&b3, "ab", false, "two letters");
  int many = 0;
  // The variable can be of any type the function accepts, here a counter. The listing calls its
  // value "string" all the same, since that is what is typed on the command line.
  flags.funcVar(&many, "many", 0, "repeatable",
                [](std::string_view, int& n) -> Result<void> {
                  // Not reached in this test, which lists the options without parsing.
                  ++n;
                  return {};
                });
  // Byte order puts "Z" (0x5a) before "ab" (0x61). A one-letter boolean has its usage text on the
  // same line after a tab; a longer name, or an option with a value such as "-Z string", puts it
  // on the next line. The spaces and tabs are part of what is compared.
  EXPECT_EQ(flags.usage(),
            "Usage of ./bin/prog:\n"
            "  -Z string\n"
            "    \tquoted default (default \"a\\\"b\")\n"
            "  -ab\n"
            "    \ttwo letters\n"
            "  -idle duration\n"
            "    \tzero default\n"
            "  -many string\n"
            "    \trepeatable\n"
            "  -name string\n"
            "    \ta name\n"
            "  -on\n"
            "    \ttrue default (default true)\n"
            "  -wait duration\n"
            "    \thow long (default 1.5s)\n"
            "  -x\tone letter\n");
  // An empty program name drops the "of" as well, and with no options declared the heading is the
  // whole text.
  EXPECT_EQ(FlagSet("").usage(), "Usage:\n");
}

}  // namespace
}  // namespace vantrel::base
