// The command-line parser: syntax, messages and the usage listing.
#include "base/flags.h"

#include <algorithm>
#include <utility>

#include "base/duration.h"
#include "base/quote.h"

namespace vantrel::base {

Result<bool> parseBool(std::string_view text) {
  static constexpr std::string_view kTrue[] = {"1",    "t",    "T",
                                               "TRUE", "true", "True"};
  static constexpr std::string_view kFalse[] = {"0",     "f",     "F",
                                                "FALSE", "false", "False"};
  for (std::string_view t : kTrue) {
    if (text == t) return true;
  }
  for (std::string_view f : kFalse) {
    if (text == f) return false;
  }
  return std::unexpected(
      Error("parseBool: parsing " + quote(text) + ": invalid syntax"));
}

// kExpectedFlags is room for the probe's options (about twenty), so that
// declaring them allocates once.
constexpr size_t kExpectedFlags = 32;

FlagSet::FlagSet(std::string program) : program_(std::move(program)) {
  flags_.reserve(kExpectedFlags);
}

FlagSet::Flag* FlagSet::find(std::string_view name) {
  for (Flag& flag : flags_) {
    if (flag.name == name) return &flag;
  }
  return nullptr;
}

void FlagSet::declare(Flag flag) { flags_.push_back(std::move(flag)); }

void FlagSet::stringVar(std::string* var, std::string_view name,
                        std::string value, std::string_view usage) {
  bool zero = value.empty();
  std::string shown = zero ? std::string() : quote(value);
  *var = std::move(value);
  declare({name, usage, var, zero, std::move(shown)});
}

void FlagSet::durationVar(Duration* var, std::string_view name, Duration value,
                          std::string_view usage) {
  *var = value;
  declare({name, usage, var, value == Duration(), formatDuration(value)});
}

void FlagSet::boolVar(bool* var, std::string_view name, bool value,
                      std::string_view usage) {
  *var = value;
  declare({name, usage, var, !value, value ? "true" : "false"});
}

std::optional<std::string> FlagSet::store(const Flag& flag,
                                          std::string_view value) {
  auto refused = [&](std::string_view shown, const Error& err) {
    return "invalid value " + quote(shown) + " for flag -" +
           std::string(flag.name) + ": " + err.message();
  };
  if (std::string* const* s = std::get_if<std::string*>(&flag.var)) {
    **s = std::string(value);
    return std::nullopt;
  }
  if (const Func* func = std::get_if<Func>(&flag.var)) {
    if (Result<void> set = func->set(value); !set)
      return refused(func->shown ? func->shown(value) : std::string(value),
                     set.error());
    return std::nullopt;
  }
  Result<Duration> d = parseDuration(value);
  if (!d) return refused(value, d.error());
  *std::get<Duration*>(flag.var) = *d;
  return std::nullopt;
}

ParseOutcome FlagSet::parse(const std::vector<std::string_view>& args) {
  auto fail = [](std::string message) {
    return ParseOutcome{ParseOutcome::Kind::Error, std::move(message), 0};
  };
  size_t i = 0;
  while (i < args.size()) {
    std::string_view arg = args[i];
    // An option is at least two characters long and begins with "-"; a
    // lone "-" and anything else end the options.
    if (arg.size() < 2 || arg[0] != '-') break;
    size_t dashes = 1;
    if (arg[1] == '-') {
      dashes = 2;
      if (arg.size() == 2) {  // "--" ends the options and is consumed
        ++i;
        break;
      }
    }
    std::string_view name = arg.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return fail("bad flag syntax: " + std::string(arg));
    }
    ++i;

    // Split at the first "=" (never the first character, checked above).
    bool hasValue = false;
    std::string_view value;
    if (size_t eq = name.find('='); eq != std::string_view::npos) {
      hasValue = true;
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }

    Flag* flag = find(name);
    if (flag == nullptr) {
      if (name == "h" || name == "help") {
        return ParseOutcome{ParseOutcome::Kind::Help, {}, 0};
      }
      return fail("flag provided but not defined: -" + std::string(name));
    }

    if (bool* const* b = std::get_if<bool*>(&flag->var)) {
      // A boolean never takes the next argument as its value.
      if (!hasValue) {
        **b = true;
        continue;
      }
      Result<bool> parsed = parseBool(value);
      if (!parsed) {
        return fail("invalid boolean value " + quote(value) + " for -" +
                    std::string(name) + ": " + parsed.error().message());
      }
      **b = *parsed;
      continue;
    }

    // A string, duration or func value takes the next argument, whatever
    // it looks like.
    if (!hasValue) {
      if (i == args.size()) {
        return fail("flag needs an argument: -" + std::string(name));
      }
      value = args[i++];
    }
    if (std::optional<std::string> refused = store(*flag, value))
      return fail(*refused);
  }
  return ParseOutcome{ParseOutcome::Kind::Ok, {}, i};
}

std::string FlagSet::usage() const {
  std::string out = program_.empty() ? std::string("Usage:\n")
                                     : "Usage of " + program_ + ":\n";
  std::vector<const Flag*> sorted;
  sorted.reserve(flags_.size());
  for (const Flag& flag : flags_) sorted.push_back(&flag);
  // A stable sort keeps a repeated name's first declaration first; the
  // later ones are skipped.
  std::stable_sort(
      sorted.begin(), sorted.end(),
      [](const Flag* a, const Flag* b) { return a->name < b->name; });
  std::string_view previous;
  for (const Flag* flag : sorted) {
    if (flag != sorted.front() && flag->name == previous) continue;
    previous = flag->name;
    std::string entry = "  -" + std::string(flag->name);
    if (std::holds_alternative<std::string*>(flag->var) ||
        std::holds_alternative<Func>(flag->var))
      entry += " string";
    if (std::holds_alternative<Duration*>(flag->var)) entry += " duration";
    // A short entry (a one-letter boolean) keeps its usage on its line;
    // four spaces before the tab align with both 4- and 8-column tab stops.
    entry += entry.size() <= 4 ? "\t" : "\n    \t";
    entry += flag->usage;
    if (!flag->zeroDefault) entry += " (default " + flag->defaultText + ")";
    entry += '\n';
    out += entry;
  }
  return out;
}

}  // namespace vantrel::base
