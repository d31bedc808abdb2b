// The agent's two logs, both on standard error.
//
// The plain log writes "YYYY/MM/DD HH:MM:SS message\n" in local time. The leveled
// log writes info lines in one of two forms, chosen once at its first line: a
// coloured form when standard error is a terminal, a key=value form otherwise.
// Both are safe to call from any thread; each line is one write.
#pragma once

#include <ctime>
#include <functional>
#include <string>
#include <string_view>

namespace common {

void plainLog(std::string_view message);
void logInfo(std::string_view message);

// A transient status line at the foot of standard error, shown only when
// standard error is a terminal (elsewhere these do nothing). Every log line
// erases it first and draws it again after itself; "" erases it for good.
// Whoever writes to standard output clears it first.
bool statusLineAvailable();
void setStatusLine(std::string_view text);

// RFC 3339 in UTC to the second: "2026-01-02T03:04:05Z".
std::string utcTimestamp(std::time_t t);

// Pure formatters, for tests.
std::string formatPlainLine(std::string_view message, const std::tm& local);
std::string formatLeveledTerminal(std::string_view message, long secondsSinceStart);
// `utcOffsetSeconds` is the local zone's offset east of UTC.
std::string formatLeveledText(std::string_view message, const std::tm& local,
                              long utcOffsetSeconds);
// The msg= value: bare when made only of letters, digits and -._/@^+, else quoted.
std::string leveledValue(std::string_view message);

// Redirects both logs' finished lines (tests). An empty function restores stderr.
void setLogWriterForTesting(std::function<void(std::string_view)> writer);
// Forces the leveled form (tests): true terminal, false text.
void setLeveledTerminalForTesting(bool terminal);

}  // namespace common
