// A small command-line parser: named options of string, duration and
// boolean kind with one or two leading dashes, and a generated usage
// listing, in the syntax and wording of Go's flag package.
#ifndef VANTREL_BASE_FLAGS_H_
#define VANTREL_BASE_FLAGS_H_

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "base/clock.h"
#include "base/error.h"

namespace vantrel::base {

// ParseOutcome is what FlagSet::parse found.
struct ParseOutcome {
  enum class Kind {
    Ok,     // the options parsed; the rest of the arguments is left over
    Help,   // -h or -help (one or two dashes, any value) was met
    Error,  // the command line is malformed; message says how
  };
  // kind says how the parse ended.
  Kind kind = Kind::Ok;
  // message is the error line without its newline (Kind::Error only).
  std::string message;
  // rest is the index, into the parsed arguments, of the first one left
  // over (Kind::Ok only).
  size_t rest = 0;
};

// FlagSet holds the declared options and parses a command line into the
// variables bound to them. Names are declared without their dash; a name
// declared twice keeps its first declaration. The names and usage texts
// are kept as views, not copies: they must outlive the set (string
// literals, as every declaration in this program is).
class FlagSet {
 public:
  // FlagSet creates an empty set. program is shown in the usage header
  // ("Usage of PROGRAM:"); when empty the header is "Usage:".
  explicit FlagSet(std::string program);

  // stringVar declares a string option bound to *var and sets *var to
  // value at once.
  void stringVar(std::string* var, std::string_view name, std::string value,
                 std::string_view usage);
  // durationVar declares a duration option (read with parseDuration) bound
  // to *var and sets *var to value at once.
  void durationVar(Duration* var, std::string_view name, Duration value,
                   std::string_view usage);
  // boolVar declares a boolean option bound to *var and sets *var to value
  // at once.
  void boolVar(bool* var, std::string_view name, bool value,
               std::string_view usage);

  // funcVar declares an option bound to *var whose value is handed to set,
  // with *var, each time the option is met (Go's flag.Func): it takes its
  // value like a string option and may be given many times. *var is set to
  // value at once, as every declaration sets its default, so that each
  // parse starts from it. set refuses a value by returning an error; the
  // parse then fails with "invalid value \"V\" for flag -NAME: TEXT",
  // TEXT being the error's message. When shown is given, V is what it
  // returns for the value instead of the value itself (for an option whose
  // values may be secrets). The usage listing shows the option as
  // "-NAME string" and shows no default.
  template <typename T, typename Set>
  void funcVar(T* var, std::string_view name, std::type_identity_t<T> value,
               std::string_view usage, Set set,
               std::function<std::string(std::string_view)> shown = {}) {
    static_assert(
        std::is_invocable_r_v<Result<void>, Set, std::string_view, T&>,
        "set takes the value's text and the bound variable");
    *var = std::move(value);
    declare({name, usage,
             Func{[var, set = std::move(set)](std::string_view text) {
                    return Result<void>(set(text, *var));
                  },
                  std::move(shown)},
             true, ""});
  }

  // parse examines args (the command line without argument zero) from left
  // to right, storing each option's value as it is met. Options end at
  // "--" (consumed), at a lone "-" or at the first argument that does not
  // begin with "-"; later arguments are left alone. The texts of
  // Kind::Error:
  //   "bad flag syntax: ARG" (the name begins with "-" or "=");
  //   "flag provided but not defined: -NAME";
  //   "flag needs an argument: -NAME" (a string or duration option last);
  //   "invalid value \"V\" for flag -NAME: REASON" (a refused duration or
  //   func value; see funcVar for what V is);
  //   "invalid boolean value \"V\" for -NAME: parseBool: parsing \"V\":
  //   invalid syntax".
  // The value in those texts is quoted with quote().
  ParseOutcome parse(const std::vector<std::string_view>& args);

  // usage returns the usage listing: the header line, then one entry per
  // option sorted by name, each ending with a newline.
  std::string usage() const;

 private:
  // Func takes the values of a function-bound option; shown, if set,
  // stands in for a refused value in the message.
  struct Func {
    std::function<Result<void>(std::string_view)> set;
    std::function<std::string(std::string_view)> shown;
  };
  // Flag is one declared option; var is the variable it is bound to, whose
  // type is the kind of value it takes, or the function a function-bound
  // option hands its values to.
  struct Flag {
    std::string_view name;
    std::string_view usage;
    std::variant<std::string*, Duration*, bool*, Func> var;
    bool zeroDefault;         // the default is the kind's zero value
    std::string defaultText;  // the default as the usage listing shows it
  };

  // store sets flag, a string, duration or function-bound option, to
  // value; it returns the error line when the value is refused.
  std::optional<std::string> store(const Flag& flag, std::string_view value);
  // find returns the option first declared as name, or nullptr.
  Flag* find(std::string_view name);
  // declare adds flag. A repeated name is kept too, behind the first: find
  // and usage() see only the first, so declaring costs no look-up.
  void declare(Flag flag);

  std::string program_;
  std::vector<Flag> flags_;  // in declaration order
};

// parseBool reads the boolean values 1 t T TRUE true True and 0 f F FALSE
// false False. Any other text fails with
// "parseBool: parsing \"TEXT\": invalid syntax" (TEXT quoted with quote()).
Result<bool> parseBool(std::string_view text);

}  // namespace vantrel::base

#endif  // VANTREL_BASE_FLAGS_H_
