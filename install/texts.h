// Every line of environment installation that reaches the operator, in one place.
#pragma once

namespace install {

// Info line on the leveled log, written just before the installer runs.
inline constexpr const char* kInstallingDocker = "installing docker ...";
// Fatal line when the installer cannot be started or does not end with status 0;
// the run's error text follows it.
inline constexpr const char* kInstallerFailedPrefix = "Failed to run install-system.sh: ";
// Fatal line after a failed engine port check (the Fail message goes first).
inline constexpr const char* kEnginePortFatal =
    "Please open port 4243 on the website where you purchased the server.";
// The installer file's name, relative to the working directory.
inline constexpr const char* kInstallerFileName = "install-system.sh";
// The installer's output, beside it.
inline constexpr const char* kInstallerLogName = "install-system.log";

}  // namespace install
