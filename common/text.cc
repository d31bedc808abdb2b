/*
 * Walks, trims, escapes, splits and encodes byte strings that may hold broken UTF-8. The length,
 * Unicode trimming, JSON, control-escaping and Go-quoting functions step through their input with
 * decodeUtf8, advancing by the length it sets, so a bad byte costs one step and the walk still
 * ends. Those that must treat a bad byte apart test for 0xFFFD together with length 1, because a
 * genuine U+FFFD in the text has length 3. No state outlives a call, and the functions that return
 * views point into the caller's text, which must outlive them.
 */
#include "common/text.h"

#include <cstdio>

namespace common {

// The caller must pass i below s.size(), as the first byte is read without a check. Setting len to
// 1 up front makes each early 0xFFFD return step over the lead byte alone, so the bytes after it
// are decoded afresh.
char32_t decodeUtf8(std::string_view s, size_t i, size_t& len) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  len = 1;
  if (c < 0x80) return c;
  size_t need;
  char32_t cp;
  char32_t min;
  // C0 and C1 could only start overlong forms of ASCII, so two-byte leads begin at C2; F5 and up
  // would pass U+10FFFF and fall to the last branch.
  if (c >= 0xC2 && c <= 0xDF) {
    need = 1, cp = c & 0x1F, min = 0x80;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 2, cp = c & 0x0F, min = 0x800;
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 3, cp = c & 0x07, min = 0x10000;
  } else {
    return 0xFFFD;
  }
  for (size_t k = 1; k <= need; ++k) {
    if (i + k >= s.size()) return 0xFFFD;
    unsigned char cc = b(i + k);
    if ((cc & 0xC0) != 0x80) return 0xFFFD;
    cp = (cp << 6) | (cc & 0x3F);
  }
  // Refuses overlong forms, surrogates and values past U+10FFFF. E0 80 AF, for example, assembles
  // to 0x2F, below the three-byte minimum of 0x800.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0xFFFD;
  len = need + 1;
  return cp;
}

// Does not validate cp: a surrogate would be written as three bytes that decodeUtf8 refuses.
// U+00E9 becomes C3 A9.
void appendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

size_t utf8Length(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size();) {
    size_t len;
    decodeUtf8(s, i, len);
    i += len;
    ++n;
  }
  return n;
}

bool isUnicodeSpace(char32_t cp) {
  switch (cp) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

std::string_view trimUnicodeSpace(std::string_view s) {
  // Leading.
  size_t start = 0;
  while (start < s.size()) {
    size_t len;
    char32_t cp = decodeUtf8(s, start, len);
    if (!isUnicodeSpace(cp) || (cp == 0xFFFD && len == 1)) break;
    start += len;
  }
  s.remove_prefix(start);
  // Trailing: step back to the start of each code point.
  size_t end = s.size();
  while (end > 0) {
    size_t begin = end - 1;
    // Steps back over at most three continuation bytes, since a sequence has no more than four
    // bytes.
    while (begin > 0 && end - begin < 4 && (static_cast<unsigned char>(s[begin]) & 0xC0) == 0x80)
      --begin;
    size_t len;
    char32_t cp = decodeUtf8(s, begin, len);
    // In "A" followed by a stray 0x80, begin lands on the A, whose length of 1 does not reach end,
    // so the stray byte is kept.
    if (begin + len != end) {
      // Not a well-formed sequence ending here: a lone byte, never space.
      break;
    }
    if (!isUnicodeSpace(cp)) break;
    end = begin;
  }
  return s.substr(0, end);
}

std::string_view trimAsciiSpace(std::string_view s) {
  auto sp = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
  };
  while (!s.empty() && sp(s.front())) s.remove_prefix(1);
  while (!s.empty() && sp(s.back())) s.remove_suffix(1);
  return s;
}

std::string lowerAscii(std::string_view s) {
  // Bytes of multi-byte UTF-8 sequences are all 0x80 or above, so they pass through unchanged.
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

namespace {

// The two-character escapes that JSON strings and Go's quoted strings share.
const char* commonEscape(char32_t cp) {
  switch (cp) {
    case '"':
      return "\\\"";
    case '\\':
      return "\\\\";
    case '\b':
      return "\\b";
    case '\f':
      return "\\f";
    case '\n':
      return "\\n";
    case '\r':
      return "\\r";
    case '\t':
      return "\\t";
    default:
      // Null tells the caller to choose its own form, as JSON and Go differ for the rest.
      return nullptr;
  }
}

bool isPrintable(char32_t cp) {
  // An approximation of Go's unicode.IsPrint that is exact for ASCII and
  // Latin-1 and treats the format and private ranges as non-printable.
  if (cp < 0x20 || cp == 0x7F) return false;
  if (cp >= 0x80 && cp < 0xA0) return false;
  if (cp == 0xAD) return false;
  if (cp >= 0x2000 && cp <= 0x200F) return false;
  if (cp >= 0x2028 && cp <= 0x202F) return false;
  if (cp >= 0x2060 && cp <= 0x206F) return false;
  if (cp == 0xFEFF) return false;
  if (cp >= 0xE000 && cp <= 0xF8FF) return false;
  if (cp >= 0xFFF0 && cp <= 0xFFFC) return false;
  if (cp >= 0xF0000) return false;
  return true;
}

}  // namespace

std::string jsonStringBody(std::string_view s, bool htmlSafe) {
  static const char* kHex = "0123456789abcdef";
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    size_t len;
    char32_t cp = decodeUtf8(s, i, len);
    if (const char* escape = commonEscape(cp)) {
      out += escape;
    } else if (cp < 0x20 || (htmlSafe && (cp == '<' || cp == '>' || cp == '&'))) {
      out += "\\u00";
      out += kHex[cp >> 4];
      out += kHex[cp & 0xF];
    } else if (htmlSafe && (cp == 0x2028 || cp == 0x2029)) {
      out += cp == 0x2028 ? "\\u2028" : "\\u2029";
    } else if (cp == 0xFFFD && len == 1) {
      // The bad byte itself must not be copied, or the result would not be valid UTF-8.
      appendUtf8(out, 0xFFFD);
    } else {
      out.append(s.substr(i, len));
    }
    i += len;
  }
  return out;
}

std::string escapeControls(std::string_view s, bool keepLineFeeds) {
  static const char* kHex = "0123456789abcdef";
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    size_t len;
    char32_t cp = decodeUtf8(s, i, len);
    const bool invalid = cp == 0xFFFD && len == 1;
    const bool control = cp < 0x20 || cp == 0x7f || (cp >= 0x80 && cp < 0xa0);
    if (!invalid && (!control || (keepLineFeeds && cp == '\n'))) {
      out.append(s.substr(i, len));
    } else if (cp == '\t' || cp == '\n' || cp == '\r') {
      out += cp == '\t' ? "\\t" : cp == '\n' ? "\\n" : "\\r";
    } else {
      // Escapes byte by byte, not by code point: U+0085, stored as C2 85, comes out as \xc2\x85.
      for (size_t k = 0; k < len; ++k) {
        unsigned char b = static_cast<unsigned char>(s[i + k]);
        out += "\\x";
        out += kHex[b >> 4];
        out += kHex[b & 0xF];
      }
    }
    i += len;
  }
  return out;
}

std::string compactJson(std::string_view json) {
  std::string out;
  out.reserve(json.size());
  bool inString = false;
  bool escaped = false;
  for (char c : json) {
    if (inString) {
      out.push_back(c);
      // The flag covers just the one character after a backslash, so an escaped quote does not end
      // the string, while the quote after an escaped backslash does.
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
    if (c == '"') inString = true;
    out.push_back(c);
  }
  return out;
}

std::string goQuote(std::string_view s) {
  static const char* kHex = "0123456789abcdef";
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    size_t len;
    char32_t cp = decodeUtf8(s, i, len);
    // Must come before the printable test, which accepts 0xFFFD and would copy the raw byte.
    if (cp == 0xFFFD && len == 1) {
      unsigned char b = static_cast<unsigned char>(s[i]);
      out += "\\x";
      out += kHex[b >> 4];
      out += kHex[b & 0xF];
      i += 1;
      continue;
    }
    if (const char* escape = commonEscape(cp)) {
      out += escape;
    } else if (cp == '\a' || cp == '\v') {
      out += cp == '\a' ? "\\a" : "\\v";
    } else if (isPrintable(cp) || cp == ' ') {
      out.append(s.substr(i, len));
    } else if (cp < 0x80) {
      out += "\\x";
      out += kHex[cp >> 4];
      out += kHex[cp & 0xF];
    } else {
      // The longest form, \U with eight digits and the terminating null, takes 11 bytes.
      char buf[16];
      if (cp < 0x10000)
        std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(cp));
      else
        std::snprintf(buf, sizeof buf, "\\U%08x", static_cast<unsigned>(cp));
      out += buf;
    }
    i += len;
  }
  out += '"';
  return out;
}

std::string jsonString(std::string_view s, bool htmlSafe) {
  return "\"" + jsonStringBody(s, htmlSafe) + "\"";
}

std::string fillTemplate(std::string_view tmpl, const std::vector<std::string_view>& fillers) {
  std::string out;
  out.reserve(tmpl.size() + 64);
  auto next = fillers.begin();
  for (size_t i = 0; i < tmpl.size(); ++i) {
    if (tmpl[i] == '%' && i + 1 < tmpl.size() && (tmpl[i + 1] == 's' || tmpl[i + 1] == 'd') &&
        next != fillers.end()) {
      // Filler text is never scanned for placeholders, as the loop reads only tmpl. Fillers left
      // over at the end are ignored.
      out.append(*next++);
      ++i;
    } else {
      out += tmpl[i];
    }
  }
  return out;
}

std::string replaceAll(std::string_view s, std::string_view from, std::string_view to) {
  std::string out;
  size_t pos = 0;
  for (size_t at = s.find(from); at != std::string_view::npos; at = s.find(from, pos)) {
    out.append(s.substr(pos, at - pos)).append(to);
    // Resumes after the match in s, so text put in by `to` is not searched again. An empty `from`
    // would leave pos in place and never finish.
    pos = at + from.size();
  }
  return out.append(s.substr(pos));
}

std::vector<std::string_view> splitAll(std::string_view s, std::string_view sep) {
  std::vector<std::string_view> parts;
  size_t pos = 0;
  while (true) {
    size_t at = s.find(sep, pos);
    if (at == std::string_view::npos) {
      // The rest after the last separator is a part even when empty: "a,,b" gives "a", "" and "b",
      // and an empty s gives one empty part. The separator must not be empty, because pos advances
      // by its size.
      parts.push_back(s.substr(pos));
      return parts;
    }
    parts.push_back(s.substr(pos, at - pos));
    pos = at + sep.size();
  }
}

namespace {

std::string base64With(std::string_view bytes, const char* alphabet, bool pad) {
  std::string out;
  // This is the unpadded length, 2, 3 or 4 characters for 1, 2 or 3 bytes; padding may grow the
  // string past it.
  out.reserve((bytes.size() * 4 + 2) / 3);
  size_t i = 0;
  auto byte = [&](size_t k) { return static_cast<unsigned char>(bytes[k]); };
  for (; i + 3 <= bytes.size(); i += 3) {
    uint32_t v = (byte(i) << 16) | (byte(i + 1) << 8) | byte(i + 2);
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    out += alphabet[v & 63];
  }
  size_t rest = bytes.size() - i;
  if (rest == 1) {
    // The missing low bits count as zero: "M" (0x4D) splits into 19 and 16, giving "TQ" and then
    // "==" when padded.
    uint32_t v = byte(i) << 16;
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    if (pad) out += "==";
  } else if (rest == 2) {
    uint32_t v = (byte(i) << 16) | (byte(i + 1) << 8);
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    if (pad) out += '=';
  }
  return out;
}

}  // namespace

std::string base64(std::string_view bytes) {
  return base64With(bytes, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/", true);
}

std::string base64url(std::string_view bytes) {
  return base64With(bytes, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_", false);
}

}  // namespace common
