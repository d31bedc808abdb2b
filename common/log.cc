/*
 * Formats log lines and writes them to standard error around an optional status line. plainLog()
 * and logInfo() each build one finished line and pass it to writeLine(), which gives it to a
 * test's writer or, when a status line is showing, wraps it in an erase and a redraw. One mutex
 * guards the chosen leveled form, the writer and the status text, so writeLine() must be entered
 * with it held. The formatters take the time as an argument and touch none of that state.
 */
#include "common/log.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>

#include "common/text.h"

namespace common {
namespace {

std::mutex& logMutex() {
  static std::mutex m;
  return m;
}

std::function<void(std::string_view)>& writerOverride() {
  static std::function<void(std::string_view)> w;
  return w;
}

// Taken while the program's statics are initialised. The steady clock keeps the elapsed seconds
// right when the wall clock is set.
const auto kProcessStart = std::chrono::steady_clock::now();

// -1 undecided, 0 text, 1 terminal.
int leveledForm = -1;

// The status line on the terminal, as drawn; empty when none is shown.
std::string statusLine;
// Back to column 0, then erase to the end of the row. This clears one row only, so the status must
// not wrap.
constexpr std::string_view kEraseLine = "\r\x1b[K";

void writeRaw(std::string_view line) {
  const char* p = line.data();
  size_t left = line.size();
  while (left > 0) {
    ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      // The rest of the line is dropped: a log that cannot write has nowhere to report it.
      return;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
}

void writeLine(std::string_view line) {
  // Called with logMutex held.
  if (writerOverride()) {
    // Runs with the mutex held, so a writer must not log or set the status line itself; the mutex
    // is not recursive.
    writerOverride()(line);
    return;
  }
  if (statusLine.empty()) {
    writeRaw(line);
    return;
  }
  // Joined into one buffer so that erase, line and status normally go out in a single write. The
  // line has to end in a line feed for the status to land on its own row.
  std::string framed(kEraseLine);
  framed += line;
  framed += statusLine;
  writeRaw(framed);
}

// Fits `text` on one terminal row, so a carriage return gets back to its start.
std::string fitStatus(std::string_view text) {
  winsize ws{};
  // Falls back to 80 columns when the size cannot be read or is reported as 0.
  size_t width = ::ioctl(STDERR_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0 ? ws.ws_col : 80;
  std::string out;
  size_t shown = 0;
  // Stops one short of the width, 79 characters on 80 columns, so the cursor does not reach the
  // wrapping edge.
  for (size_t i = 0; i < text.size() && shown + 1 < width;) {
    size_t len = 0;
    char32_t cp = decodeUtf8(text, i, len);
    // Control characters, DEL and the 0x80 to 0x9f range become spaces; a line feed or escape here
    // would move the cursor off the row that is erased later.
    if (cp < 0x20 || cp == 0x7f || (cp >= 0x80 && cp < 0xa0))
      out += ' ';
    else
      appendUtf8(out, cp);
    ++shown;
    i += len;
  }
  return out;
}

std::tm localNow(std::time_t* out = nullptr) {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  if (out) *out = t;
  return tm;
}

std::string twoDigits(int v) {
  char b[8];
  std::snprintf(b, sizeof b, "%02d", v);
  return b;
}

bool isBareChar(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '/' || c == '@' || c == '^' || c == '+';
}

}  // namespace

std::string formatPlainLine(std::string_view message, const std::tm& local) {
  char prefix[64];
  std::snprintf(prefix, sizeof prefix, "%04d/%02d/%02d %02d:%02d:%02d ", local.tm_year + 1900,
                local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  std::string line = prefix;
  // One line, whatever outside text the message carries (a server's reason, a
  // token from a file name): its own line feed at most, at the end.
  if (!message.empty() && message.back() == '\n') message.remove_suffix(1);
  line += escapeControls(message);
  line += '\n';
  return line;
}

std::string formatLeveledTerminal(std::string_view message, long secondsSinceStart) {
  if (!message.empty() && message.back() == '\n') message.remove_suffix(1);
  char stamp[48];
  // Seconds padded to four digits: 7 shows as [0007]. Larger numbers simply take more room.
  std::snprintf(stamp, sizeof stamp, "[%04ld] ", secondsSinceStart);
  std::string line = "\x1b[36mINFO\x1b[0m";
  line += stamp;
  // Nothing in a message may drive the terminal; line feeds are the messages'
  // own layout (outside text has its line feeds escaped where it enters).
  const std::string shown = escapeControls(message, true);
  line += shown;
  // Padding counts characters, not bytes.
  size_t width = utf8Length(shown);
  // A 10-character message gets 34 spaces, one of 44 or more gets none.
  if (width < 44) line.append(44 - width, ' ');
  line += " \n";
  return line;
}

std::string leveledValue(std::string_view message) {
  bool bare = true;
  // Read as unsigned, so bytes from 0x80 up fail the test and the message is quoted.
  for (unsigned char c : message) {
    if (!isBareChar(c)) {
      bare = false;
      break;
    }
  }
  if (bare) return std::string(message);
  return goQuote(message);
}

std::string formatLeveledText(std::string_view message, const std::tm& local,
                              long utcOffsetSeconds) {
  char stamp[80];
  std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02dT%02d:%02d:%02d", local.tm_year + 1900,
                local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  std::string line = "time=\"";
  line += stamp;
  if (utcOffsetSeconds == 0) {
    line += 'Z';
  } else {
    // The sign is written first and the rest works on the magnitude: -12600 gives "-", 12600 /
    // 3600 = 03 and 1800 / 60 = 30, so "-03:30".
    long off = utcOffsetSeconds;
    line += off < 0 ? '-' : '+';
    if (off < 0) off = -off;
    line += twoDigits(static_cast<int>(off / 3600));
    line += ':';
    line += twoDigits(static_cast<int>((off % 3600) / 60));
  }
  line += "\" level=info";
  // An empty message leaves the msg key out altogether.
  if (!message.empty()) {
    line += " msg=";
    line += leveledValue(message);
  }
  line += '\n';
  return line;
}

void plainLog(std::string_view message) {
  std::tm tm = localNow();
  std::string line = formatPlainLine(message, tm);
  // Only the writing is locked. The time was taken earlier, so two threads' lines can appear in
  // the other order than their stamps.
  std::lock_guard lock(logMutex());
  writeLine(line);
}

void logInfo(std::string_view message) {
  // Locked before formatting, unlike plainLog(), because the form is decided and read under the
  // mutex.
  std::lock_guard lock(logMutex());
  if (leveledForm < 0) leveledForm = ::isatty(STDERR_FILENO) ? 1 : 0;
  std::string line;
  if (leveledForm == 1) {
    auto elapsed = std::chrono::steady_clock::now() - kProcessStart;
    line = formatLeveledTerminal(
        message,
        static_cast<long>(std::chrono::duration_cast<std::chrono::seconds>(elapsed).count()));
  } else {
    std::time_t t;
    std::tm tm = localNow(&t);
    line = formatLeveledText(message, tm, tm.tm_gmtoff);
  }
  writeLine(line);
}

std::string utcTimestamp(std::time_t t) {
  std::tm tm{};
  gmtime_r(&t, &tm);
  char b[32];
  std::strftime(b, sizeof b, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return b;
}

bool statusLineAvailable() {
  // Asked once and kept. It is separate from `leveledForm`, so forcing the leveled form in a test
  // does not change it.
  static const bool terminal = ::isatty(STDERR_FILENO) == 1;
  return terminal;
}

void setStatusLine(std::string_view text) {
  if (!statusLineAvailable()) return;
  std::lock_guard lock(logMutex());
  // Nothing shown and nothing to show: skips a needless erase.
  if (text.empty() && statusLine.empty()) return;
  statusLine = fitStatus(text);
  // For an empty text the frame is the erase sequence alone, which clears the row.
  std::string frame(kEraseLine);
  frame += statusLine;
  writeRaw(frame);
}

void setLogWriterForTesting(std::function<void(std::string_view)> writer) {
  std::lock_guard lock(logMutex());
  writerOverride() = std::move(writer);
}

void setLeveledTerminalForTesting(bool terminal) {
  std::lock_guard lock(logMutex());
  leveledForm = terminal ? 1 : 0;
}

}  // namespace common
