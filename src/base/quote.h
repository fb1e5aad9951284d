// Quoting text for messages (the %q form): the result is one line whatever
// bytes the text holds, so a value can never forge or split a log line.
#ifndef VANTREL_BASE_QUOTE_H_
#define VANTREL_BASE_QUOTE_H_

#include <string>
#include <string_view>

namespace vantrel::base {

// quote returns text between double quotes. A backslash goes before each
// `"` and `\`; the controls BEL, BS, FF, LF, CR, TAB and VT are written
// \a \b \f \n \r \t \v; other bytes below 0x20 and DEL as \xNN; each byte
// that is not part of valid UTF-8 (stray continuation bytes, truncated or
// overlong sequences, surrogates, values past U+10FFFF) as \xNN; code
// points that are not printable as \uNNNN or \UNNNNNNNN. Printable code
// points (letters, marks, numbers, punctuation, symbols and the ASCII
// space) are kept as they are. Hex digits are lower case.
std::string quote(std::string_view text);

// escapeControls writes the control characters of text as quote() writes
// them, without adding quotes and leaving everything else as it is: C0
// controls and DEL as \a \b \f \n \r \t \v or \xNN, C1 controls as
// \u00NN, and bytes that are not valid UTF-8 as \xNN. Text from outside
// (a server's message) so always stays on the one line it is written in.
std::string escapeControls(std::string_view text);

// isValidUTF8 reports whether text is valid UTF-8 (RFC 3629: no overlong
// forms, no surrogates, nothing past U+10FFFF).
bool isValidUTF8(std::string_view text);

// isPrintable reports whether code point r is a letter, mark, number,
// punctuation, symbol (Unicode general categories L, M, N, P, S) or the
// ASCII space.
bool isPrintable(char32_t r);

}  // namespace vantrel::base

#endif  // VANTREL_BASE_QUOTE_H_
