// What an action reports: that it worked, or the text of what went wrong.
// Parsers return std::optional or a value together with a Status instead.
#pragma once

#include <string>
#include <utility>

namespace common {

class [[nodiscard]] Status {
 public:
  Status() = default;  // worked
  static Status failure(std::string error) { return Status(std::move(error)); }

  bool ok() const { return !failed_; }
  // The error's text; "" when ok().
  const std::string& error() const { return error_; }

 private:
  explicit Status(std::string error) : failed_(true), error_(std::move(error)) {}
  bool failed_ = false;
  std::string error_;
};

}  // namespace common
