// The commands in flight on one client: each waits for the reply with its id,
// up to the reply timeout, and learns why when none came.
// Used on the client's I/O thread only.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "common/status.h"
#include "messaging/asio_fwd.h"
#include "messaging/protocol.h"
#include "messaging/waiters.h"

namespace messaging {

// The server's error code for an expired token: a fresh token may pass.
inline constexpr uint32_t kTokenExpiredCode = 109;

// Why a command got no usable reply.
struct CommandError {
  enum Kind { kTimeout, kDisconnected, kNotSent, kWrite, kServer } kind = kTimeout;
  ServerError server;

  static CommandError fromServer(ServerError e) { return CommandError{kServer, std::move(e)}; }
  bool isServer() const { return kind == kServer; }
  // The server refused the token as expired.
  bool tokenExpired() const { return isServer() && server.code == kTokenExpiredCode; }
  // The server refused for good: asking again cannot help.
  bool permanent() const { return isServer() && !server.temporary; }
  // The command never reached the server.
  bool unsent() const { return kind == kNotSent || kind == kWrite; }
  std::string text() const;
};

// Exactly one of the two is set.
using ReplyCallback = std::function<void(const Reply* reply, const CommandError* error)>;

// A command's outcome: its error's text when it failed.
common::Status commandOutcome(const Reply* reply, const CommandError* error);

class Requests {
 public:
  Requests(boost::asio::io_context& io, std::chrono::milliseconds replyTimeout)
      : io_(io), replyTimeout_(replyTimeout) {}

  // Ids run from 1 over the client's life, sent or not.
  uint32_t newId() { return ++lastId_; }
  // `cb` waits for the reply to command `id`.
  void add(uint32_t id, ReplyCallback cb) { table_.put(id, std::move(cb)); }
  // The command's frame was written: its reply is due within the reply timeout.
  // Not written: it fails at once (kWrite).
  void written(uint32_t id, bool ok);
  // Hands a reply to its command; false when none waits for it.
  bool answer(const Reply& reply);
  // The connection is gone: each command fails (kDisconnected) in a turn of its own.
  void failAll();

 private:
  boost::asio::io_context& io_;
  std::chrono::milliseconds replyTimeout_;
  uint32_t lastId_ = 0;
  TimedTable<ReplyCallback> table_;
};

}  // namespace messaging
