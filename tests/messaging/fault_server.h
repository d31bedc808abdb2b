// A scriptable stand-in for the realtime server, for what a correct server
// never does, and an HTTP CONNECT proxy. Both listen on 127.0.0.1 and run on a
// thread of their own; every member may be called from any thread.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/messaging/link_harness.h"

namespace messaging_test {

// One command line that the client sent.
struct Command {
  std::string method;  // "connect", "subscribe", ...; "" for a pong
  uint32_t id = 0;
  std::string line;
};

class FaultServer {
 public:
  // What it does with an incoming connection.
  enum class Mode {
    kWebSocket,  // accepts the upgrade and answers through the responder
    kAnswer,     // reads the upgrade request and writes the scripted answer instead
    kStall,      // accepts the TCP connection and never says a word
  };
  // The frames to send for a command (each string is one frame).
  using Responder = std::function<std::vector<std::string>(const Command&)>;

  explicit FaultServer(Mode mode = Mode::kWebSocket, std::string answer = "");
  ~FaultServer();
  FaultServer(const FaultServer&) = delete;
  FaultServer& operator=(const FaultServer&) = delete;

  uint16_t port() const { return port_; }
  // ws://HOST:PORT/centrifugo/connection/websocket
  std::string url(const std::string& host = "127.0.0.1") const;

  // Replaces how commands are answered; the default answers like a correct server.
  void setResponder(Responder responder);
  // A correct server's frame for the command; none for a pong.
  static std::vector<std::string> correctReply(const Command& c);

  // The next connection to receive a `method` command answers it and then
  // reads nothing more, so what the client writes piles up.
  void stopReadingAfter(std::string method);

  // Sends a frame on the latest connection.
  void send(std::string frame);
  // Ends the latest connection without a close frame.
  void drop();
  // Writes a close frame with `code` and `reason` on the latest connection,
  // after the frames sent before it, and resets the connection as soon as the
  // client answers it.
  void closeAndReset(uint16_t code, std::string reason);

  // Waits until the client has answered a close sent by closeAndReset: by then
  // it has read everything sent before the close.
  bool waitForCloseAnswer(std::chrono::milliseconds limit = kPatience);

  // Every text frame received, in order, over all connections.
  std::vector<std::string> frames();
  bool waitForFrames(size_t n, std::chrono::milliseconds limit = kPatience);
  // The header block of each upgrade request.
  std::vector<std::string> requests();
  int connections();

  class Session;

 private:
  void accept();
  std::vector<std::string> respond(const std::string& frame, bool* stopReading);
  void record(std::string frame);
  void noteCloseAnswer();

  Mode mode_;
  std::string answer_;
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  uint16_t port_ = 0;
  std::vector<std::shared_ptr<Session>> sessions_;  // I/O thread only
  std::vector<std::unique_ptr<boost::asio::ip::tcp::socket>> silent_;  // I/O thread only

  std::mutex mu_;
  std::condition_variable cv_;
  Responder responder_;
  std::string stopAfter_;
  std::vector<std::string> frames_;
  std::vector<std::string> requests_;
  int connections_ = 0;
  int closeAnswers_ = 0;

  std::thread thread_;
};

// Tunnels every CONNECT to 127.0.0.1:`target`, whatever host it names.
class ConnectProxy {
 public:
  explicit ConnectProxy(uint16_t target);
  ~ConnectProxy();
  uint16_t port() const { return port_; }
  // The header block of each CONNECT request.
  std::vector<std::string> requests();

  class Tunnel;

 private:
  void accept();

  uint16_t target_;
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  uint16_t port_ = 0;
  std::vector<std::shared_ptr<Tunnel>> tunnels_;  // I/O thread only
  std::mutex mu_;
  std::vector<std::string> requests_;
  std::thread thread_;
};

}  // namespace messaging_test
