/*
 * Cuts the input into lines. readLine serves a line from buffer_ if it can and reads another block
 * if not; dropping_ carries an unfinished skip over to the next call, and a filled error_ ends
 * every later call at once.
 */
#include "agent/line_reader.h"

#include "common/file_io.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace agent {

LineReader::LineReader(int fd)
    : read_([fd](char* buf, size_t size) { return ::read(fd, buf, size); }) {}

LineReader::LineReader(ReadFn read) : read_(std::move(read)) {}

bool LineReader::readLine(std::string& line, std::string& error) {
  size_t scanned = 0;
  tooLong_ = false;
  while (error_.empty()) {
    size_t eol = buffer_.find('\n', scanned);
    if (dropping_) {
      buffer_.erase(0, eol == std::string::npos ? std::string::npos : eol + 1);
      dropping_ = eol == std::string::npos;
      scanned = 0;
      // The bytes left may already hold the next line, so they are searched before a read that
      // could block.
      if (!dropping_) continue;
    } else if (eol != std::string::npos && eol < kMaxLine) {
      // The longest line kept has its line feed at index 4095, which makes 4096 bytes.
      line = buffer_.substr(0, eol + 1);
      buffer_.erase(0, eol + 1);
      return true;
    } else if (buffer_.size() >= kMaxLine) {
      // Input that never ends its line must not grow without bound.
      line = buffer_.substr(0, kMaxLine);
      buffer_.erase(0, kMaxLine);
      tooLong_ = true;
      dropping_ = true;
      return true;
    } else {
      // These bytes hold no line feed, so the next search starts after them.
      scanned = buffer_.size();
    }
    char block[kBlock];
    ssize_t n = read_(block, sizeof block);
    if (n > 0) {
      buffer_.append(block, static_cast<size_t>(n));
    } else if (n == 0) {
      // An unfinished last line is not an answer.
      error_ = "EOF";
    } else if (errno != EINTR) {
      error_ = "read standard input: " + common::errnoText(errno);
    }
  }
  error = error_;
  return false;
}

}  // namespace agent
