// Reading and writing the duration text form.
#include "base/duration.h"

#include <cstdint>

#include "base/ascii.h"

namespace vantrel::base {
namespace {

constexpr uint64_t kMaxDuration = 9223372036854775807ull;  // 2^63 - 1

// unitNanos maps a unit text to its length in nanoseconds, or 0.
uint64_t unitNanos(std::string_view unit) {
  struct Unit {
    std::string_view name;
    uint64_t nanos;
  };
  static constexpr Unit kUnits[] = {
      {"ns", 1},           {"us", 1000},
      {"\xc2\xb5s", 1000},  // U+00B5 MICRO SIGN
      {"\xce\xbcs", 1000},  // U+03BC GREEK SMALL LETTER MU
      {"ms", 1000000},     {"s", 1000000000},
      {"m", 60000000000},  {"h", 3600000000000},
  };
  for (const Unit& u : kUnits) {
    if (u.name == unit) return u.nanos;
  }
  return 0;
}

// leadingInt consumes [0-9]* from s into *value. It fails when the number
// exceeds kMaxDuration.
bool leadingInt(std::string_view& s, uint64_t* value) {
  uint64_t x = 0;
  size_t i = 0;
  for (; i < s.size() && isDigitASCII(s[i]); ++i) {
    uint64_t digit = static_cast<uint64_t>(s[i] - '0');
    if (x > (kMaxDuration - digit) / 10) return false;
    x = x * 10 + digit;
  }
  *value = x;
  s.remove_prefix(i);
  return true;
}

// leadingFraction consumes [0-9]* from s. *value gets the digits read as an
// integer and *scale ten to the number of digits used; digits that would
// take the value past kMaxDuration are skipped.
void leadingFraction(std::string_view& s, uint64_t* value, double* scale) {
  uint64_t x = 0;
  double sc = 1;
  bool overflow = false;
  size_t i = 0;
  for (; i < s.size() && isDigitASCII(s[i]); ++i) {
    if (overflow) continue;
    uint64_t digit = static_cast<uint64_t>(s[i] - '0');
    if (x > (kMaxDuration - digit) / 10) {
      overflow = true;
      continue;
    }
    x = x * 10 + digit;
    sc *= 10;
  }
  *value = x;
  *scale = sc;
  s.remove_prefix(i);
}

// fmtInt writes v in decimal leftwards, ending at buf[w], and returns the
// new start.
size_t fmtInt(char* buf, size_t w, uint64_t v) {
  if (v == 0) {
    buf[--w] = '0';
    return w;
  }
  while (v > 0) {
    buf[--w] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  return w;
}

// fmtFrac writes the fraction of v / 10^prec (".125") leftwards ending at
// w, without trailing zeros and without the point when the fraction is
// zero. It returns the new start and sets *v to v / 10^prec.
size_t fmtFrac(char* buf, size_t w, uint64_t* v, int prec) {
  bool print = false;
  uint64_t x = *v;
  for (int i = 0; i < prec; ++i) {
    char digit = static_cast<char>(x % 10);
    print = print || digit != 0;
    if (print) buf[--w] = static_cast<char>('0' + digit);
    x /= 10;
  }
  if (print) buf[--w] = '.';
  *v = x;
  return w;
}

}  // namespace

Result<Duration> parseDuration(std::string_view text) {
  auto invalid = [text] {
    return std::unexpected(
        Error("time: invalid duration " + std::string(text)));
  };
  std::string_view s = text;
  bool negative = false;

  // Consume [-+]?
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  // A lone "0" is the only number that needs no unit.
  if (s == "0") return Duration();
  if (s.empty()) return invalid();

  uint64_t total = 0;
  while (!s.empty()) {
    // The next character must be [0-9.]
    if (!(s[0] == '.' || isDigitASCII(s[0]))) return invalid();

    // Consume [0-9]*
    size_t before = s.size();
    uint64_t whole = 0;
    if (!leadingInt(s, &whole)) return invalid();
    bool pre = before != s.size();

    // Consume (\.[0-9]*)?
    bool post = false;
    uint64_t frac = 0;
    double scale = 1;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      size_t atPoint = s.size();
      leadingFraction(s, &frac, &scale);
      post = atPoint != s.size();
    }
    if (!pre && !post) return invalid();  // ".s", "-."

    // Consume the unit: everything up to the next digit or point.
    size_t i = 0;
    while (i < s.size() && s[i] != '.' && !isDigitASCII(s[i])) ++i;
    if (i == 0) {
      return std::unexpected(
          Error("time: missing unit in duration " + std::string(text)));
    }
    std::string_view unitText = s.substr(0, i);
    s.remove_prefix(i);
    uint64_t unit = unitNanos(unitText);
    if (unit == 0) {
      return std::unexpected(Error("time: unknown unit " +
                                   std::string(unitText) + " in duration " +
                                   std::string(text)));
    }

    if (whole > kMaxDuration / unit) return invalid();
    uint64_t term = whole * unit;
    if (frac > 0) {
      // Double precision keeps a fraction of an hour exact to the
      // nanosecond; the result is below one unit (3.6e12 ns at most).
      double part =
          static_cast<double>(frac) * (static_cast<double>(unit) / scale);
      term += static_cast<uint64_t>(part);
      if (term > kMaxDuration) return invalid();
    }
    if (term > kMaxDuration - total) return invalid();
    total += term;
  }
  Duration d = Duration::nanoseconds(static_cast<int64_t>(total));
  return negative ? -d : d;
}

std::string formatDuration(Duration d) {
  // The longest text is "-2562047h47m16.854775808s", 25 bytes.
  char buf[32];
  size_t w = sizeof buf;

  // Work on the magnitude in unsigned arithmetic, so the minimum int64
  // negates without overflow.
  uint64_t u = static_cast<uint64_t>(d.count());
  bool negative = d < Duration();
  if (negative) u = 0 - u;

  if (u < static_cast<uint64_t>(kSecond.count())) {
    // Below one second: a smaller unit ("1.2ms").
    int prec = 0;
    buf[--w] = 's';
    if (u == 0) {
      buf[--w] = '0';
      return std::string(buf + w, sizeof buf - w);
    }
    if (u < static_cast<uint64_t>(kMicrosecond.count())) {
      buf[--w] = 'n';
    } else if (u < static_cast<uint64_t>(kMillisecond.count())) {
      prec = 3;
      buf[--w] = '\xb5';  // U+00B5 MICRO SIGN is 0xC2 0xB5
      buf[--w] = '\xc2';
    } else {
      prec = 6;
      buf[--w] = 'm';
    }
    w = fmtFrac(buf, w, &u, prec);
    w = fmtInt(buf, w, u);
  } else {
    buf[--w] = 's';
    w = fmtFrac(buf, w, &u, 9);
    // u is now whole seconds.
    w = fmtInt(buf, w, u % 60);
    u /= 60;
    if (u > 0) {
      // Whole minutes.
      buf[--w] = 'm';
      w = fmtInt(buf, w, u % 60);
      u /= 60;
      // Whole hours; larger units have no fixed length.
      if (u > 0) {
        buf[--w] = 'h';
        w = fmtInt(buf, w, u);
      }
    }
  }
  if (negative) buf[--w] = '-';
  return std::string(buf + w, sizeof buf - w);
}

}  // namespace vantrel::base
