// One buffered reader of the console's input for the whole run. Bytes that
// arrive after a line feed stay in the buffer for the next line, so answers
// piped in one block are read one per question, as typed answers are.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <string>

namespace agent {

class LineReader {
 public:
  // Fills `buf` with up to `size` bytes; returns the count, 0 at the end of
  // input, or -1 with errno set.
  using ReadFn = std::function<ssize_t(char* buf, size_t size)>;

  // Reads the file descriptor `fd` (not owned).
  explicit LineReader(int fd);
  explicit LineReader(ReadFn read);

  // Sets `line` to the next line, its line feed included, and returns true.
  // Returns false with `error` set to "EOF" at the end of input, also when a
  // line was started but not finished, or to the text of a failed read; the
  // reader stays failed from then on. Main thread only.
  //
  // A line longer than kMaxLine is not kept: `line` gets its first kMaxLine
  // bytes, lastLineTooLong() is true, and the rest up to its line feed is read
  // and dropped before the next line.
  bool readLine(std::string& line, std::string& error);
  bool lastLineTooLong() const { return tooLong_; }

  static constexpr size_t kMaxLine = 4096;

 private:
  static constexpr size_t kBlock = 4096;

  ReadFn read_;
  std::string buffer_;
  std::string error_;
  bool tooLong_ = false;
  bool dropping_ = false;  // inside the rest of a line that was too long
};

}  // namespace agent
