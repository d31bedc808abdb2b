// Every text of environment installation that reaches the operator, in one
// place, with the names of the files the agent leaves in the working directory.
#pragma once

#include <string_view>

namespace install::texts {

// Info line on the leveled log, written just before the installer runs.
inline constexpr std::string_view kInstallingDocker = "installing docker ...";
// Fatal line when the installer cannot be started or does not end with status 0;
// the run's error text follows it.
inline constexpr std::string_view kInstallerFailedPrefix = "Failed to run install-system.sh: ";
// Fatal line after a failed engine port check (the Fail message goes first).
inline constexpr std::string_view kEnginePortFatal =
    "Please open port 4243 on the website where you purchased the server.";

}  // namespace install::texts

namespace install {

// The installer file's name, relative to the working directory.
inline constexpr const char* kInstallerFileName = "install-system.sh";
// The installer's output, beside it.
inline constexpr const char* kInstallerLogName = "install-system.log";

}  // namespace install
