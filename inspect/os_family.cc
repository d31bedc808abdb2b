/*
 * Sorts the host into an operating-system family by searching the lower-cased os-release text for
 * known words, then turns the answer into a decision to go on or stop. detectOsFamily hands the
 * standard path to detectOsFamilyFrom, which reads the file, classifies its text and logs the
 * family only when outcome() lets the run go on. outcome() and stopLine() derive from the same two
 * fields, so the line is empty exactly when the run goes on.
 */
#include "inspect/os_family.h"

#include "common/file_io.h"
#include "common/log.h"
#include "common/text.h"
#include "inspect/texts.h"

namespace inspect {
namespace {

struct FamilyWord {
  std::string_view word;
  std::string_view family;
};

// Order matters: Ubuntu's file also names debian, and the CentOS-like files
// name fedora, so the more specific words come first.
constexpr FamilyWord kFamilyWords[] = {
    {"ubuntu", "ubuntu"},    {"centos", "centos"},      {"fedora", "fedora"},
    {"almalinux", "centos"}, {"opencloudos", "centos"}, {"tencentos", "centos"},
    {"opensuse", "centos"},  {"debian", "debian"},
};

}  // namespace

// An empty family with an empty error would count as going on, so a failed read must leave its
// text in error.
common::Outcome OsDetection::outcome() const {
  return error.empty() && family != texts::kUnsupported ? common::Outcome::kGoOn
                                                         : common::Outcome::kOrderlyEnd;
}

std::string OsDetection::stopLine() const {
  if (!error.empty()) return error;
  if (family == texts::kUnsupported) return std::string(texts::kUnsupportedOs);
  return "";
}

std::string osFamilyFromOsRelease(std::string_view osRelease) {
  const std::string lower = common::lowerAscii(osRelease);
  // A text whose only known word is "opencloudos" fails the first four searches, matches the fifth
  // and gives "centos".
  for (const auto& fw : kFamilyWords)
    if (lower.find(fw.word) != std::string::npos) return std::string(fw.family);
  return std::string(texts::kUnsupported);
}

OsDetection detectOsFamilyFrom(const std::string& path) {
  OsDetection d;
  auto text = common::readFile(path, &d.error);
  if (!text) return d;
  d.family = osFamilyFromOsRelease(*text);
  if (d.outcome() == common::Outcome::kGoOn) common::logInfo(std::string(texts::kOsTypePrefix) + d.family);
  return d;
}

OsDetection detectOsFamily() { return detectOsFamilyFrom(std::string(texts::kOsReleasePath)); }

}  // namespace inspect
