// One WebSocket session with the realtime server over TCP, optionally through
// an HTTP proxy (CONNECT) and TLS (wss: the trust store of trust_store.h, SNI,
// verification of the endpoint's host name or IP address). Names are looked up
// with name_lookup.h and connected to with happy_eyeballs.h. Text frames, no subprotocol, no
// compression.
//
// A transport lives on the client's I/O thread: create it, call every member
// and receive every callback there.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "messaging/client.h"
#include "messaging/open_failure.h"
#include "messaging/asio_fwd.h"
#include "messaging/protocol.h"
#include "messaging/proxy.h"

namespace messaging {

struct TransportOptions {
  // TCP, proxy CONNECT, TLS and the upgrade together, from the end of the name lookup.
  std::chrono::milliseconds openTimeout{1000};
  // The name lookup, before the opening's limit starts.
  std::chrono::milliseconds lookupTimeout{5000};
  // Each frame, and the closing handshake.
  std::chrono::milliseconds writeTimeout{1000};
  // A server frame past this size ends the session instead of being buffered:
  // the platform's messages are small, and the server itself refuses frames
  // over 64 KiB from clients.
  size_t maxFrame = 1u << 20;
  // Learns how long each stage of the opening took, as it completes (may be empty).
  std::function<void(OpenStage, std::chrono::microseconds)> onStage;
};

class Transport {
 public:
  using OpenHandler = std::function<void(std::optional<OpenFailure> failure)>;
  using FrameHandler = std::function<void(std::string frame)>;
  // How the session ended: from the server's close frame, or nullopt when it was
  // lost without one. Not called after close().
  using ClosedHandler = std::function<void(std::optional<Disconnect>)>;
  using WriteHandler = std::function<void(bool ok)>;

  // `tls` is the context of a wss session (see trust_store.h); ws takes none.
  static std::shared_ptr<Transport> create(boost::asio::io_context& io,
                                           std::shared_ptr<boost::asio::ssl::context> tls,
                                           const Url& endpoint,
                                           const std::optional<Url>& proxy,
                                           const TransportOptions& options);
  virtual ~Transport() = default;

  virtual void open(OpenHandler done) = 0;
  // Frames are read one at a time: after each delivered frame the next read
  // starts only when readNext() is called (the first one too).
  virtual void setHandlers(FrameHandler onFrame, ClosedHandler onClosed) = 0;
  virtual void readNext() = 0;
  virtual bool reading() const = 0;
  // Queues one text frame; `done` (may be empty) learns whether it was written
  // within the write limit. A failed write ends the session.
  virtual void write(std::string frame, WriteHandler done) = 0;
  // Writes what is queued, then a close frame (1000, empty reason) and closes
  // the socket, each step within the write limit. `done` may be empty.
  virtual void close(std::function<void()> done) = 0;
};

}  // namespace messaging
