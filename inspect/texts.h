// Every text of host inspection that reaches the operator, the logs or the
// platform, in one place.
#pragma once

#include <string_view>

namespace inspect::texts {

// Operating-system family.
inline constexpr std::string_view kOsReleasePath = "/etc/os-release";
// Info line on the leveled log, followed by the family.
inline constexpr std::string_view kOsTypePrefix = "osType: ";
// Printed by the driver on standard output when no family word is found.
inline constexpr std::string_view kUnsupportedOs = "Unsupported OS";
// The result of detection when no family word is found (not a family).
inline constexpr std::string_view kUnsupported = "unsupported";

// One GPU as sent to the platform. Each %s takes one value, in member order;
// the "id" value is written bare, every other value is a JSON string body.
inline constexpr std::string_view kGpuRecordTemplate =
    R"({"id":%s,"name":"%s","uuid":"%s","fan":"%s","temperature":"%s",)"
    R"("power_usage":"%s","power_consumption":"%s","memory_usage":"%s",)"
    R"("memory":"%s","serialno":"%s"})";
// "serialno" when the full query shows no serial number.
inline constexpr std::string_view kNoSerial = "N/A";

}  // namespace inspect::texts
