// Host name lookups for the realtime link: /etc/hosts, then DNS as resolv.conf
// sets it up (search, ndots, timeout, attempts, rotate), through c-ares on the
// caller's io_context, so that a lookup can be given up at a deadline. No
// name-service module of the host is ever loaded.
//
// A lookup lives on one io_context's thread: start it, cancel it and receive
// its outcome there.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace messaging {

// The name that is looked up, sent as SNI and checked in the certificate: the
// host with one trailing dot removed ("example.net." is "example.net").
std::string lookupName(std::string_view host);

// "localhost" and the names under it: loopback, never asked of a name server.
bool isLocalhostName(std::string_view host);

// The name servers to ask when resolv.conf names none or cannot be read:
// systemd-resolved's stub when it runs, else the loopback addresses.
// `resolvConf` is the file's text (nullopt: unreadable).
std::vector<std::string> fallbackNameServers(const std::optional<std::string>& resolvConf,
                                             bool resolvedRuns);

// The time each name server is given for its first try. resolv.conf's
// "timeout:N" counts whole seconds from 1 (5 when not given); one second is
// its floor, so it stands for every value: a dead first server then leaves
// time for the next within the lookup's limit. Later rounds double it.
inline constexpr std::chrono::milliseconds kFirstTryTimeout{1000};

class NameLookup {
 public:
  // Addresses in the order to try them (RFC 6724, as sorted by the resolver),
  // or the words of the failure.
  using Handler = std::function<void(std::vector<boost::asio::ip::address> addresses,
                                     std::optional<std::string> error)>;

  // Starts looking `host` up; `done` runs once, on the io_context's thread,
  // never inside start(). An address literal or a localhost name is answered
  // without asking anyone.
  static std::shared_ptr<NameLookup> start(boost::asio::io_context& io, const std::string& host,
                                           std::chrono::steady_clock::time_point deadline,
                                           Handler done);
  virtual ~NameLookup() = default;
  // Gives the lookup up; `done` is not called afterwards.
  virtual void cancel() = 0;
};

}  // namespace messaging
