// Small text helpers shared by the subsystems: UTF-8 walking, white space,
// JSON string bodies and Go-style quoting.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace common {

// Decodes one UTF-8 sequence at s[i]. Returns the code point and sets `len`;
// an invalid or truncated sequence yields 0xFFFD with len 1.
char32_t decodeUtf8(std::string_view s, size_t i, size_t& len);
void appendUtf8(std::string& out, char32_t cp);
// Number of code points (invalid bytes count one each).
size_t utf8Length(std::string_view s);

// Unicode white space: \t \n \v \f \r, space, U+0085, U+00A0 and the Zs/Zl/Zp characters.
bool isUnicodeSpace(char32_t cp);
// Removes Unicode white space at both ends.
std::string_view trimUnicodeSpace(std::string_view s);
// Removes ASCII white space (space, \t, \n, \v, \f, \r) at both ends.
std::string_view trimAsciiSpace(std::string_view s);
std::string lowerAscii(std::string_view s);

// The body of a JSON string (no surrounding quotes): " and \ escaped, control
// characters as \b \f \n \r \t or \u00XX, valid UTF-8 kept, invalid bytes as U+FFFD.
// With `htmlSafe`, also <, >, & and U+2028/U+2029 as \u escapes.
std::string jsonStringBody(std::string_view s, bool htmlSafe = false);
// The same body in double quotes: a whole JSON string.
std::string jsonString(std::string_view s, bool htmlSafe = false);

// `tmpl` with each %s or %d, left to right, replaced by the next filler as it
// stands; placeholders past the last filler stay as they are.
std::string fillTemplate(std::string_view tmpl, const std::vector<std::string_view>& fillers);

// Text fit for a terminal or a log line: C0 and C1 control characters, DEL and
// bytes that are not UTF-8 become \t-style or \xNN escapes, so outside text can
// neither drive the terminal (colours, titles, clearing) nor start a line of
// its own. With `keepLineFeeds`, line feeds stay as they are. Text without such
// characters is returned unchanged.
std::string escapeControls(std::string_view s, bool keepLineFeeds = false);

// A JSON text without its insignificant white space (outside strings). The text
// must already be known to be valid JSON; strings and numbers stay byte-exact.
std::string compactJson(std::string_view json);

// Double-quoted form with Go's escapes (\a \b \f \n \r \t \v \\ \", \xXX for
// invalid bytes, \u/\U for non-printable code points).
std::string goQuote(std::string_view s);

// Every occurrence of a non-empty `from` (non-overlapping, from the left) replaced by `to`.
std::string replaceAll(std::string_view s, std::string_view from, std::string_view to);

// Base64 (RFC 4648 section 4) with '=' padding.
std::string base64(std::string_view bytes);
// Base64url (RFC 4648 section 5) without trailing '='.
std::string base64url(std::string_view bytes);

// Splits at every occurrence of `sep` (non-overlapping, from the left).
std::vector<std::string_view> splitAll(std::string_view s, std::string_view sep);

}  // namespace common
