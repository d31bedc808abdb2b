// Who this node is (the worker token) and where the platform reaches it (its
// address). Runs once, on the main thread, before anything is connected.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/outcome.h"

namespace agent {

// One interface address as the kernel lists it: 4 bytes (IPv4) or 16 bytes (IPv6).
struct InterfaceAddress {
  std::vector<uint8_t> bytes;
};

// The edges identity reads through; tests replace them.
struct IdentityEnv {
  // The running executable's path with links resolved; nullopt with `error` set
  // when it cannot be determined.
  std::function<std::optional<std::string>(std::string* error)> executablePath;
  // All interface addresses in kernel order; nullopt when the list cannot be read.
  std::function<std::optional<std::vector<InterfaceAddress>>()> interfaceAddresses;
  // Asks the public-address service; nullopt when curl cannot be run or fails.
  std::function<std::optional<std::string>(const std::string& service)> askPublicAddress;
};

IdentityEnv systemIdentityEnv();

struct Identity {
  std::string tokenWorker;
  std::string ip_address;
};

struct IdentityResult {
  Identity identity;
  common::Outcome outcome = common::Outcome::kGoOn;  // else kStop
  std::string stopMessage;  // with kStop: the line for standard error
};

// The token after the first "__" of the path's file name, up to the next "__";
// nullopt when the name has no "__". Writes nothing.
std::optional<std::string> tokenInFileName(const std::string& executablePath);
// The same, "" for none, then writing "Filename does not contain expected token format".
std::string extractTokenFromFilename(const std::string& executablePath);
// The first non-loopback IPv4 (or IPv4-mapped) address as dotted decimal, or "".
std::string resolveHostIp(const std::optional<std::vector<InterfaceAddress>>& addresses);
// The service's answer trimmed, or "" when it cannot be asked.
std::string resolvePublicIP(const IdentityEnv& env, const std::string& service);

// The address a run reports when no argument gives one: the interfaces' first
// usable IPv4 address, else the public-address service's answer (then
// *askedService is set).
std::string nodeAddress(const std::string& publicAddressService, const IdentityEnv& env,
                        bool* askedService = nullptr);

// The whole step: file name, addresses, argument overrides, the three info lines.
// `args` are the positional arguments without the program name.
IdentityResult resolveIdentity(const std::vector<std::string>& args,
                               const std::string& publicAddressService, const IdentityEnv& env);

}  // namespace agent
