/*
 * Works out the worker token and the node address of a run, reaching the system only through the
 * callables in IdentityEnv. resolveIdentity takes the token from the executable's file name and
 * the address from nodeAddress, which looks at the local interfaces and asks the web service when
 * they give nothing reachable. Positional arguments are applied after that, with a different
 * precedence for each value. An unknown executable path or an empty token ends in kStop with a
 * message; an empty address does not.
 */
#include "agent/identity.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "agent/texts.h"
#include "common/file_io.h"
#include "common/ip.h"
#include "common/log.h"
#include "common/process.h"
#include "common/text.h"

namespace agent {
namespace {

// A silent service would otherwise hold the run forever.
constexpr const char* kPublicAddressMaxSeconds = "15";
// Backstop for curl's own limit of 15 s: runProcess gets this one, 5 s longer, in case curl does
// not end by itself.
constexpr std::chrono::seconds kPublicAddressHardLimit{20};

std::optional<std::array<uint8_t, 4>> asIPv4(const InterfaceAddress& a) {
  if (a.bytes.size() == 4)
    return std::array<uint8_t, 4>{a.bytes[0], a.bytes[1], a.bytes[2], a.bytes[3]};
  if (a.bytes.size() == 16) {
    for (int i = 0; i < 10; ++i)
      if (a.bytes[i] != 0) return std::nullopt;
    if (a.bytes[10] != 0xff || a.bytes[11] != 0xff) return std::nullopt;
    return std::array<uint8_t, 4>{a.bytes[12], a.bytes[13], a.bytes[14], a.bytes[15]};
  }
  return std::nullopt;
}

bool isIPv6Loopback(const InterfaceAddress& a) {
  if (a.bytes.size() != 16) return false;
  for (int i = 0; i < 15; ++i)
    if (a.bytes[i] != 0) return false;
  return a.bytes[15] == 1;
}

// Private (10/8, 172.16/12, 192.168/16), loopback (127/8) or multicast (224/4):
// addresses the platform cannot reach the node at.
bool needsPublicLookup(const std::array<uint8_t, 4>& b) {
  // The mask 0xF0 keeps the upper four bits, so second bytes 16 to 31 after 172 match 16, and
  // first bytes 224 to 239 match 224.
  return b[0] == 10 || (b[0] == 172 && (b[1] & 0xF0) == 16) || (b[0] == 192 && b[1] == 168) ||
         b[0] == 127 || (b[0] & 0xF0) == 224;
}

}  // namespace

std::optional<std::string> tokenInFileName(const std::string& executablePath) {
  std::string path = executablePath;
  const std::string deleted = " (deleted)";
  // Linux adds this suffix to the target of /proc/self/exe once the file is unlinked. Left on, it
  // would end up in the token: "agent__abc (deleted)" must give abc.
  if (path.size() >= deleted.size() &&
      path.compare(path.size() - deleted.size(), deleted.size(), deleted) == 0)
    path.resize(path.size() - deleted.size());
  size_t slash = path.rfind('/');
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  auto pieces = common::splitAll(name, "__");
  if (pieces.size() >= 2) return std::string(pieces[1]);
  return std::nullopt;
}

std::string extractTokenFromFilename(const std::string& executablePath) {
  if (auto token = tokenInFileName(executablePath)) return *token;
  common::logInfo(texts::kNoTokenInFileName);
  return "";
}

std::string resolveHostIp(const std::optional<std::vector<InterfaceAddress>>& addresses) {
  if (!addresses) return "";
  for (const auto& a : *addresses) {
    if (isIPv6Loopback(a)) continue;
    auto v4 = asIPv4(a);
    if (!v4) continue;
    // Covers 127.x.x.x in its mapped form too, since asIPv4 has reduced both to four bytes.
    // Private addresses pass here; nodeAddress decides what to do with them.
    if ((*v4)[0] == 127) continue;
    return std::to_string((*v4)[0]) + "." + std::to_string((*v4)[1]) + "." +
           std::to_string((*v4)[2]) + "." + std::to_string((*v4)[3]);
  }
  return "";
}

std::string resolvePublicIP(const IdentityEnv& env, const std::string& service) {
  auto answer = env.askPublicAddress(service);
  if (!answer) return "";
  return std::string(common::trimUnicodeSpace(*answer));
}

std::string nodeAddress(const std::string& publicAddressService, const IdentityEnv& env,
                        bool* askedService) {
  std::string hostAddress = resolveHostIp(env.interfaceAddresses());
  auto parsed = common::parseIp(hostAddress);
  if (parsed && !parsed->writtenAsV4) parsed.reset();
  bool ask = !parsed || needsPublicLookup(parsed->v4Bytes());
  if (askedService) *askedService = ask;
  return ask ? resolvePublicIP(env, publicAddressService) : hostAddress;
}

IdentityResult resolveIdentity(const std::vector<std::string>& args,
                               const std::string& publicAddressService, const IdentityEnv& env) {
  IdentityResult result;
  std::string error;
  auto exe = env.executablePath(&error);
  if (!exe) {
    result.outcome = common::Outcome::kStop;
    result.stopMessage = std::string(texts::kNoExecutablePathPrefix) + error;
    return result;
  }
  std::string tokenWorker = extractTokenFromFilename(*exe);
  // The token and the address come from outside (a file name, a web service):
  // a line feed in them must not start a line of its own.
  common::logInfo(std::string(texts::kTokenWorkerPrefix) + common::escapeControls(tokenWorker));

  std::string ip_address = nodeAddress(publicAddressService, env);

  // The file name's token wins over args[0], but args[1] replaces the address found. An address
  // can therefore only be given together with a first argument, even when that one is ignored.
  if (!args.empty() && tokenWorker.empty()) tokenWorker = args[0];
  if (args.size() >= 2) ip_address = args[1];

  common::logInfo(std::string(texts::kIpAddressPrefix) + common::escapeControls(ip_address));
  if (tokenWorker.empty()) {
    result.outcome = common::Outcome::kStop;
    result.stopMessage = std::string(texts::kNoTokenWorker);
    return result;
  }
  common::logInfo(std::string(texts::kTokenWorkerColonPrefix) + common::escapeControls(tokenWorker));
  // Only the log lines are escaped; the identity keeps the values unchanged.
  result.identity = {tokenWorker, ip_address};
  return result;
}

IdentityEnv systemIdentityEnv() {
  IdentityEnv env;
  env.executablePath = [](std::string* error) -> std::optional<std::string> {
    std::string buf(4096, '\0');
    ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
    if (n < 0) {
      *error = "readlink /proc/self/exe: " + common::errnoText(errno);
      return std::nullopt;
    }
    // readlink writes no ending zero byte and returns the count, so the buffer is cut to that
    // length.
    buf.resize(static_cast<size_t>(n));
    return buf;
  };
  env.interfaceAddresses = []() -> std::optional<std::vector<InterfaceAddress>> {
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return std::nullopt;
    std::vector<InterfaceAddress> out;
    for (ifaddrs* it = list; it; it = it->ifa_next) {
      // getifaddrs may list an interface that has no address, with a null pointer here.
      if (!it->ifa_addr) continue;
      if (it->ifa_addr->sa_family == AF_INET) {
        auto* sin = reinterpret_cast<sockaddr_in*>(it->ifa_addr);
        const auto* p = reinterpret_cast<const uint8_t*>(&sin->sin_addr);
        out.push_back({std::vector<uint8_t>(p, p + 4)});
      } else if (it->ifa_addr->sa_family == AF_INET6) {
        auto* sin6 = reinterpret_cast<sockaddr_in6*>(it->ifa_addr);
        const auto* p = reinterpret_cast<const uint8_t*>(&sin6->sin6_addr);
        out.push_back({std::vector<uint8_t>(p, p + 16)});
      }
    }
    ::freeifaddrs(list);
    return out;
  };
  env.askPublicAddress = [](const std::string& service) -> std::optional<std::string> {
    common::ProcessRequest request;
    // "--" keeps a service value from being read as an option.
    request.argv = {"curl", "-s", "--max-time", kPublicAddressMaxSeconds, "--", service};
    request.err = common::Stream::kNull;
    request.timeout = kPublicAddressHardLimit;
    auto r = common::runProcess(request);
    // A curl that fails gives nullopt, which resolvePublicIP turns into "".
    if (!r.ok()) return std::nullopt;
    return r.out;
  };
  return env;
}

}  // namespace agent
