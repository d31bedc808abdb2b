#include "common/file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace common {

std::string errnoText(int err) {
  std::string text = std::strerror(err);
  // Only a capital that starts a word: acronyms ("EOF") stay as they are.
  if (text.size() > 1 && text[0] >= 'A' && text[0] <= 'Z' && text[1] >= 'a' && text[1] <= 'z')
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return text;
}

int writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    // A write that takes nothing would otherwise repeat forever.
    if (n == 0) return ENOSPC;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return 0;
}

std::optional<std::string> readFile(const std::string& path, std::string* error) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    if (error) *error = "open " + path + ": " + errnoText(errno);
    return std::nullopt;
  }
  std::string content;
  char buf[8192];
  while (true) {
    ssize_t got = ::read(fd, buf, sizeof buf);
    if (got > 0) {
      content.append(buf, static_cast<size_t>(got));
    } else if (got == 0) {
      break;
    } else if (errno != EINTR) {
      // The text is made before close(), which may change errno.
      if (error) *error = "read " + path + ": " + errnoText(errno);
      ::close(fd);
      return std::nullopt;
    }
  }
  ::close(fd);
  return content;
}

namespace {

// What an lstat found, for an error text: "a character device".
const char* kindOf(mode_t mode) {
  if (S_ISLNK(mode)) return "a symbolic link";
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISSOCK(mode)) return "a socket";
  return "not a file";
}

}  // namespace

Status checkReplaceable(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return Status::failure("inspect " + path + ": " + errnoText(errno));
  }
  if (S_ISREG(st.st_mode)) return {};
  return Status::failure(path + " is " + kindOf(st.st_mode) + ", not a regular file: left as it is");
}

Status replaceFile(const std::string& path, std::string_view text, mode_t mode,
                   std::string_view tempSuffix) {
  const std::string temporary = path + std::string(tempSuffix);
  if (Status usable = checkReplaceable(path); !usable.ok()) return usable;
  // A link left at the temporary name is removed; anything else but a regular
  // file stays, and so does the file at `path`.
  struct stat st;
  if (::lstat(temporary.c_str(), &st) == 0 && !S_ISLNK(st.st_mode)) {
    if (Status usable = checkReplaceable(temporary); !usable.ok()) return usable;
  }
  ::unlink(temporary.c_str());
  int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return Status::failure("create " + temporary + ": " + errnoText(errno));
  ::fchmod(fd, mode);  // the umask may have taken bits
  if (int err = writeAll(fd, text); err != 0) {
    ::close(fd);
    ::unlink(temporary.c_str());
    return Status::failure("write " + temporary + ": " + errnoText(err));
  }
  ::close(fd);
  // Once more just before: the name may have been taken meanwhile.
  if (Status usable = checkReplaceable(path); !usable.ok()) {
    ::unlink(temporary.c_str());
    return usable;
  }
  if (::rename(temporary.c_str(), path.c_str()) != 0) {
    Status failed =
        Status::failure("rename " + temporary + " to " + path + ": " + errnoText(errno));
    ::unlink(temporary.c_str());
    return failed;
  }
  return {};
}

}  // namespace common
