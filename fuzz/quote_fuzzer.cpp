// The quoting functions against a small reference written here:
//  - quote(text) is one quoted line of valid UTF-8 with no control
//    character, and undoing its escapes gives text back byte for byte;
//  - escapeControls(text) is valid UTF-8 with no control character, and
//    leaves text unchanged when it had none and was valid already;
//  - isValidUTF8 agrees with the reference decoder.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "base/quote.h"
#include "fuzz_target.h"

namespace {

[[noreturn]] void fail(const char* what, std::string_view in,
                       std::string_view out) {
  std::fprintf(stderr, "%s\n  input:  ", what);
  for (unsigned char c : in) std::fprintf(stderr, "%02x", c);
  std::fprintf(stderr, "\n  output: ");
  for (unsigned char c : out) std::fprintf(stderr, "%02x", c);
  std::fprintf(stderr, "\n");
  std::abort();
}

// nextRune decodes the UTF-8 sequence at s[i] by RFC 3629's table (the
// shortest form only, no surrogates, at most U+10FFFF); it returns the code
// point and advances i, or returns nothing for a byte that begins no valid
// sequence.
std::optional<char32_t> nextRune(std::string_view s, size_t& i) {
  unsigned char b0 = static_cast<unsigned char>(s[i]);
  size_t len;
  char32_t r;
  if (b0 < 0x80) {
    len = 1, r = b0;
  } else if ((b0 & 0xe0) == 0xc0) {
    len = 2, r = b0 & 0x1f;
  } else if ((b0 & 0xf0) == 0xe0) {
    len = 3, r = b0 & 0x0f;
  } else if ((b0 & 0xf8) == 0xf0) {
    len = 4, r = b0 & 0x07;
  } else {
    return std::nullopt;
  }
  if (i + len > s.size()) return std::nullopt;
  for (size_t k = 1; k < len; ++k) {
    unsigned char b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xc0) != 0x80) return std::nullopt;
    r = (r << 6) | (b & 0x3f);
  }
  static constexpr char32_t kShortest[] = {0, 0, 0x80, 0x800, 0x10000};
  if (r < kShortest[len] || (r >= 0xd800 && r <= 0xdfff) || r > 0x10ffff) {
    return std::nullopt;
  }
  i += len;
  return r;
}

bool isControl(char32_t r) { return r < 0x20 || (r >= 0x7f && r < 0xa0); }

// cleanText reports whether s is valid UTF-8 without control characters;
// *valid gets whether it is valid UTF-8 at all.
bool cleanText(std::string_view s, bool* valid) {
  bool clean = true;
  *valid = true;
  for (size_t i = 0; i < s.size();) {
    auto r = nextRune(s, i);
    if (!r) {
      *valid = false;
      return false;
    }
    if (isControl(*r)) clean = false;
  }
  return clean;
}

void appendUTF8(std::string& out, char32_t r) {
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out.push_back(static_cast<char>(0xc0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3f)));
  } else if (r < 0x10000) {
    out.push_back(static_cast<char>(0xe0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3f)));
  } else {
    out.push_back(static_cast<char>(0xf0 | (r >> 18)));
    out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3f)));
  }
}

std::optional<char32_t> hexValue(std::string_view s, size_t at, size_t n) {
  if (at + n > s.size()) return std::nullopt;
  char32_t v = 0;
  for (size_t k = 0; k < n; ++k) {
    char c = s[at + k];
    int d = c >= '0' && c <= '9'   ? c - '0'
            : c >= 'a' && c <= 'f' ? c - 'a' + 10
                                   : -1;  // quote writes lower case only
    if (d < 0) return std::nullopt;
    v = v * 16 + static_cast<char32_t>(d);
  }
  return v;
}

// unquote undoes quote's escapes; nothing when q is not of its form.
std::optional<std::string> unquote(std::string_view q) {
  if (q.size() < 2 || q.front() != '"' || q.back() != '"') return std::nullopt;
  q = q.substr(1, q.size() - 2);
  std::string out;
  for (size_t i = 0; i < q.size();) {
    char c = q[i];
    if (c == '"') return std::nullopt;  // an unescaped quote inside
    if (c != '\\') {
      out.push_back(c);
      ++i;
      continue;
    }
    if (i + 1 == q.size()) return std::nullopt;
    char e = q[i + 1];
    i += 2;
    static constexpr std::string_view kSimple = "abfnrtv\\\"";
    static constexpr std::string_view kValues = "\a\b\f\n\r\t\v\\\"";
    if (size_t k = kSimple.find(e); k != std::string_view::npos) {
      out.push_back(kValues[k]);
      continue;
    }
    size_t digits = e == 'x' ? 2 : e == 'u' ? 4 : e == 'U' ? 8 : 0;
    if (digits == 0) return std::nullopt;
    auto v = hexValue(q, i, digits);
    if (!v) return std::nullopt;
    i += digits;
    if (e == 'x') {
      out.push_back(static_cast<char>(*v));  // one raw byte
    } else {
      if (*v > 0x10ffff || (*v >= 0xd800 && *v <= 0xdfff)) return std::nullopt;
      appendUTF8(out, *v);
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  bool valid = false;
  bool clean = cleanText(text, &valid);

  if (vantrel::base::isValidUTF8(text) != valid) {
    fail("isValidUTF8 disagrees with the reference", text, "");
  }

  std::string quoted = vantrel::base::quote(text);
  bool quotedValid = false;
  if (!cleanText(quoted, &quotedValid)) {
    fail("quote wrote a control character or invalid UTF-8", text, quoted);
  }
  auto back = unquote(quoted);
  if (!back || *back != text) {
    fail("quote does not read back", text, quoted);
  }

  std::string escaped = vantrel::base::escapeControls(text);
  bool escapedValid = false;
  if (!cleanText(escaped, &escapedValid)) {
    fail("escapeControls left a control character or invalid UTF-8", text,
         escaped);
  }
  if (clean && escaped != text) {
    fail("escapeControls changed clean text", text, escaped);
  }
  return 0;
}
