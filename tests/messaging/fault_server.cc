/*
 * Runs two small loopback servers for messaging tests: a websocket server that answers, stalls or
 * breaks off as told, and a CONNECT proxy. Each has an io_context run by one thread, and its
 * connections, kept in a vector until the server goes, are touched only there. Calls from other
 * threads are posted to that thread, or read and change the records under mu_, with cv_ waking
 * those who wait. A websocket frame goes from Session::read through respond, which records it and
 * asks the responder, and the replies go back through the session's write queue.
 */
#include "tests/messaging/fault_server.h"

#include <boost/asio/buffers_iterator.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/json.hpp>

#include <array>
#include <deque>
#include <sstream>
#include <utility>

namespace messaging_test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace json = boost::json;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

// Expects an object with an id and one more member whose key is the method: {"id":1,"connect":{}}
// gives id 1 and "connect". An empty object gives method "" and id 0, which stands for a pong.
// Anything that is not a JSON object gets the method "?".
Command parseCommand(std::string_view line) {
  Command c;
  c.line = std::string(line);
  error_code ec;
  json::value v = json::parse(line, ec);
  if (ec || !v.is_object()) {
    c.method = "?";
    return c;
  }
  for (const auto& member : v.as_object()) {
    if (member.key() == "id") {
      // Boost.JSON stores a whole number as int64 when it fits and as uint64 only above that, so
      // both kinds are looked at.
      if (member.value().is_uint64()) c.id = static_cast<uint32_t>(member.value().as_uint64());
      if (member.value().is_int64()) c.id = static_cast<uint32_t>(member.value().as_int64());
    } else {
      c.method = std::string(member.key());
    }
  }
  return c;
}

}  // namespace

// One accepted connection, used on the I/O thread alone and therefore without a lock. Each pending
// handler holds a shared_ptr to the session, so its buffers outlive the operation. The pointer to
// the server is plain: the server's destructor joins the thread before the server goes.
class FaultServer::Session : public std::enable_shared_from_this<Session> {
 public:
  Session(FaultServer* server, tcp::socket socket) : server_(server), ws_(std::move(socket)) {}

  void start() {
    auto self = shared_from_this();
    // The upgrade request is read here and not by the websocket layer, so its head can be recorded
    // and kAnswer can reply with something else.
    http::async_read(ws_.next_layer(), buffer_, request_,
                     [self](error_code ec, size_t) { self->onRequest(ec); });
  }

  // Frames queue up because a websocket stream allows one write at a time. The frame being written
  // stays at the front of the deque, where push_back does not move it.
  void send(std::string frame) {
    if (closed_) return;
    out_.push_back(std::move(frame));
    if (!writing_) writeNext();
  }

  // Closes the TCP socket below the websocket layer, so no close frame goes out. With closed_ set,
  // later sends do nothing.
  void drop() {
    closed_ = true;
    error_code ec;
    ws_.next_layer().close(ec);
  }

  void closeAndReset(uint16_t code, const std::string& reason) {
    if (closed_) return;
    // writeNext calls this again once the queue is empty. A second request made in the meantime
    // replaces the first.
    if (writing_) {  // after the frames asked for before it, the one being written first
      pendingClose_.emplace(code, reason);
      return;
    }
    closed_ = true;
    // An unmasked close frame, written past the websocket layer.
    auto frame = std::make_shared<std::string>();
    // 0x88 is the final-fragment bit together with opcode 8, a close frame.
    frame->push_back(static_cast<char>(0x88));
    // The payload is the two code bytes and the reason. A length fits in this one byte up to 125,
    // so the reason may have at most 123 bytes.
    frame->push_back(static_cast<char>(2 + reason.size()));
    // The code goes high byte first: 3000 is 0x0BB8 and is sent as 0x0B, 0xB8.
    frame->push_back(static_cast<char>(code >> 8));
    frame->push_back(static_cast<char>(code & 0xff));
    *frame += reason;
    // The websocket layer must not answer the client's close frame itself.
    error_code ignored;
    // Cancelling ends the read that the websocket layer has pending, so the client's answer is
    // left for the plain read below.
    ws_.next_layer().cancel(ignored);
    auto self = shared_from_this();
    asio::async_write(ws_.next_layer(), asio::buffer(*frame), [self, frame](error_code, size_t) {
      // Reset once the client's answer arrives: its closing handshake then fails.
      auto answer = std::make_shared<std::array<char, 256>>();
      self->ws_.next_layer().async_read_some(asio::buffer(*answer), [self, answer](error_code e, size_t) {
        if (!e) self->server_->noteCloseAnswer();
        error_code ec;
        // With linger on and a time of zero, close sends a reset in place of the normal end of the
        // connection.
        self->ws_.next_layer().set_option(asio::socket_base::linger(true, 0), ec);
        self->ws_.next_layer().close(ec);
      });
    });
  }

 private:
  void onRequest(error_code ec) {
    if (ec) return;
    std::ostringstream head;
    head << request_.base();
    {
      // Recorded before the mode is looked at, so requests() also covers connections that get the
      // scripted answer.
      std::lock_guard<std::mutex> lock(server_->mu_);
      server_->requests_.push_back(head.str());
    }
    auto self = shared_from_this();
    if (server_->mode_ == Mode::kAnswer) {
      // Left open: the client decides what to make of the answer.
      asio::async_write(ws_.next_layer(), asio::buffer(server_->answer_), [self](error_code, size_t) {});
      return;
    }
    ws_.text(true);
    ws_.async_accept(request_, [self](error_code e) {
      if (!e) self->read();
    });
  }

  void read() {
    auto self = shared_from_this();
    ws_.async_read(in_, [self](error_code ec, size_t) {
      if (ec) {
        self->closed_ = true;
        return;
      }
      // Copied out and then consumed, because async_read appends to in_ and the next frame would
      // otherwise come after this one.
      std::string frame = beast::buffers_to_string(self->in_.data());
      self->in_.consume(self->in_.size());
      bool stop = false;
      for (std::string& reply : self->server_->respond(frame, &stop)) self->send(std::move(reply));
      // With no further read, the socket's receive buffer fills up and the client's writes begin
      // to stall. The replies to this frame are still sent.
      if (!stop) self->read();
    });
  }

  void writeNext() {
    writing_ = true;
    auto self = shared_from_this();
    ws_.async_write(asio::buffer(out_.front()), [self](error_code ec, size_t) {
      // The front may go only now, as the write was using its memory. writing_ has to be cleared
      // before closeAndReset is called below, or that call would put the close off again and it
      // would never be sent.
      self->out_.pop_front();
      self->writing_ = false;
      if (ec) {
        self->closed_ = true;
        return;
      }
      if (self->closed_) return;
      // Queued frames go before the close, so the client receives all of them first.
      if (!self->out_.empty()) {
        self->writeNext();
      } else if (self->pendingClose_) {
        auto [code, reason] = *std::exchange(self->pendingClose_, std::nullopt);
        self->closeAndReset(code, reason);
      }
    });
  }

  FaultServer* server_;
  websocket::stream<tcp::socket> ws_;
  beast::flat_buffer buffer_;
  http::request<http::empty_body> request_;
  beast::flat_buffer in_;
  std::deque<std::string> out_;
  bool writing_ = false;
  bool closed_ = false;
  std::optional<std::pair<uint16_t, std::string>> pendingClose_;
};

FaultServer::FaultServer(Mode mode, std::string answer)
    : mode_(mode), answer_(std::move(answer)), acceptor_(io_) {
  // Port 0 lets the system pick a free port, which is read back after bind.
  tcp::endpoint at(asio::ip::address_v4::loopback(), 0);
  acceptor_.open(at.protocol());
  acceptor_.set_option(tcp::acceptor::reuse_address(true));
  acceptor_.bind(at);
  acceptor_.listen();
  port_ = acceptor_.local_endpoint().port();
  // The responder and the first accept are in place before the thread starts. Without pending
  // work, io_.run() would return at once and nothing would be served.
  responder_ = correctReply;
  accept();
  thread_ = std::thread([this] { io_.run(); });
}

FaultServer::~FaultServer() {
  // The sockets belong to the I/O thread, so they are closed there. Once the thread is joined, no
  // handler can run against a server that is being destroyed.
  asio::post(io_, [this] {
    error_code ec;
    acceptor_.close(ec);
    for (auto& s : sessions_) s->drop();
    for (auto& s : silent_) s->close(ec);
    io_.stop();
  });
  thread_.join();
}

std::string FaultServer::url(const std::string& host) const {
  return "ws://" + host + ":" + std::to_string(port_) + "/centrifugo/connection/websocket";
}

void FaultServer::accept() {
  acceptor_.async_accept([this](error_code ec, tcp::socket socket) {
    // Closing the acceptor in the destructor ends up here, and the chain of accepts stops.
    if (ec) return;
    {
      std::lock_guard<std::mutex> lock(mu_);
      ++connections_;
    }
    cv_.notify_all();
    if (mode_ == Mode::kStall) {
      // The socket has to be kept, since destroying it would close the connection and the client
      // would see an end where it should see silence.
      silent_.push_back(std::make_unique<tcp::socket>(std::move(socket)));
    } else {
      auto s = std::make_shared<Session>(this, std::move(socket));
      sessions_.push_back(s);
      s->start();
    }
    accept();
  });
}

void FaultServer::setResponder(Responder responder) {
  std::lock_guard<std::mutex> lock(mu_);
  responder_ = std::move(responder);
}

// The reply repeats the id and uses the method as its key: subscribe with id 2 gives
// {"id":2,"subscribe":{}}. A pong and a line that could not be parsed get no reply.
std::vector<std::string> FaultServer::correctReply(const Command& c) {
  std::string id = std::to_string(c.id);
  if (c.method.empty() || c.method == "?") return {};
  if (c.method == "connect") {
    return {R"({"id":)" + id + R"(,"connect":{"client":"fault-client","version":"0.0.0 OSS","ping":25,"pong":true}})"};
  }
  return {R"({"id":)" + id + R"(,")" + c.method + R"(":{}})"};
}

std::vector<std::string> FaultServer::respond(const std::string& frame, bool* stopReading) {
  record(frame);
  // The responder is copied and then called without the lock, so it may itself use members such as
  // frames() or setResponder(); mu_ is not recursive and would deadlock.
  Responder responder;
  std::string stopAfter;
  {
    std::lock_guard<std::mutex> lock(mu_);
    responder = responder_;
    stopAfter = stopAfter_;
  }
  std::vector<std::string> out;
  size_t start = 0;
  // A frame may hold several commands, one to a line, and empty lines are skipped. For "a\n\nb"
  // the pieces start at 0, 2 and 3; the one at 2 is empty, and start then becomes 5, past the size
  // of 4.
  while (start <= frame.size()) {
    size_t end = frame.find('\n', start);
    if (end == std::string::npos) end = frame.size();
    if (end > start) {
      Command c = parseCommand(std::string_view(frame).substr(start, end - start));
      // Works once: the stored method is cleared, so later connections are read as usual. Commands
      // further on in the same frame are still answered.
      if (!stopAfter.empty() && c.method == stopAfter) {
        std::lock_guard<std::mutex> lock(mu_);
        stopAfter_.clear();
        *stopReading = true;
      }
      for (auto& f : responder(c)) out.push_back(std::move(f));
    }
    start = end + 1;
  }
  return out;
}

void FaultServer::stopReadingAfter(std::string method) {
  std::lock_guard<std::mutex> lock(mu_);
  stopAfter_ = std::move(method);
}

void FaultServer::record(std::string frame) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    frames_.push_back(std::move(frame));
  }
  cv_.notify_all();
}

void FaultServer::send(std::string frame) {
  // Posted calls run in the order they were made, so a send followed by closeAndReset keeps that
  // order. Without a connection so far, the frame is dropped silently.
  asio::post(io_, [this, frame = std::move(frame)] {
    if (!sessions_.empty()) sessions_.back()->send(frame);
  });
}

void FaultServer::drop() {
  asio::post(io_, [this] {
    if (!sessions_.empty()) sessions_.back()->drop();
  });
}

void FaultServer::closeAndReset(uint16_t code, std::string reason) {
  asio::post(io_, [this, code, reason = std::move(reason)] {
    if (!sessions_.empty()) sessions_.back()->closeAndReset(code, reason);
  });
}

std::vector<std::string> FaultServer::frames() {
  std::lock_guard<std::mutex> lock(mu_);
  return frames_;
}

// Counts from the server's start over all connections, so n is a total and not a number of new
// frames. Gives false when the limit passes first.
bool FaultServer::waitForFrames(size_t n, std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_for(lock, limit, [&] { return frames_.size() >= n; });
}

void FaultServer::noteCloseAnswer() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    ++closeAnswers_;
  }
  cv_.notify_all();
}

// The count is never set back: after one answered close, further calls return true at once.
bool FaultServer::waitForCloseAnswer(std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_for(lock, limit, [&] { return closeAnswers_ > 0; });
}

std::vector<std::string> FaultServer::requests() {
  std::lock_guard<std::mutex> lock(mu_);
  return requests_;
}

int FaultServer::connections() {
  std::lock_guard<std::mutex> lock(mu_);
  return connections_;
}

// ---- proxy

class ConnectProxy::Tunnel : public std::enable_shared_from_this<Tunnel> {
 public:
  Tunnel(ConnectProxy* proxy, tcp::socket client)
      : proxy_(proxy), client_(std::move(client)), upstream_(client_.get_executor()) {}

  void start() {
    auto self = shared_from_this();
    // The read may take in bytes beyond the blank line; n counts only up to and including it.
    asio::async_read_until(client_, head_, "\r\n\r\n",
                           [self](error_code ec, size_t n) { self->onHead(ec, n); });
  }

  void close() {
    error_code ec;
    client_.close(ec);
    upstream_.close(ec);
  }

 private:
  void onHead(error_code ec, size_t n) {
    if (ec) return close();
    auto begin = asio::buffers_begin(head_.data());
    {
      std::lock_guard<std::mutex> lock(proxy_->mu_);
      // Copies just the head; what the client sent after it stays in head_ for the target.
      proxy_->requests_.emplace_back(begin, begin + static_cast<std::ptrdiff_t>(n));
    }
    head_.consume(n);
    auto self = shared_from_this();
    tcp::endpoint target(asio::ip::address_v4::loopback(), proxy_->target_);
    upstream_.async_connect(target, [self](error_code e) {
      // The target is connected before the client is told 200, so a target that cannot be reached
      // gives 502 and then a close. The text is a member because it must last until it is written.
      self->answer_ = e ? "HTTP/1.1 502 Bad Gateway\r\n\r\n" : "HTTP/1.1 200 Connection established\r\n\r\n";
      asio::async_write(self->client_, asio::buffer(self->answer_), [self, e](error_code w, size_t) {
        if (e || w) return self->close();
        // Whatever came after the request head goes first.
        asio::async_write(self->upstream_, self->head_.data(), [self](error_code x, size_t) {
          if (x) return self->close();
          self->head_.consume(self->head_.size());
          // Both directions start only after the early bytes are written, since two writes on
          // upstream_ at once could mix their data.
          self->pump(self->client_, self->upstream_, self->up_);
          self->pump(self->upstream_, self->client_, self->down_);
        });
      });
    });
  }

  // Copies one way, one block at a time: the next read waits for the write, so buf is not
  // overwritten while in use and a slow receiver slows the sender. An end or error on either side
  // closes both sockets. The references stay valid because they name members of the tunnel that
  // self holds.
  void pump(tcp::socket& from, tcp::socket& to, std::array<char, 16384>& buf) {
    auto self = shared_from_this();
    from.async_read_some(asio::buffer(buf), [self, &from, &to, &buf](error_code ec, size_t n) {
      if (ec) return self->close();
      asio::async_write(to, asio::buffer(buf.data(), n), [self, &from, &to, &buf](error_code w, size_t) {
        if (w) return self->close();
        self->pump(from, to, buf);
      });
    });
  }

  ConnectProxy* proxy_;
  tcp::socket client_;
  tcp::socket upstream_;
  asio::streambuf head_;
  std::string answer_;
  std::array<char, 16384> up_{};
  std::array<char, 16384> down_{};
};

ConnectProxy::ConnectProxy(uint16_t target) : target_(target), acceptor_(io_) {
  tcp::endpoint at(asio::ip::address_v4::loopback(), 0);
  acceptor_.open(at.protocol());
  acceptor_.set_option(tcp::acceptor::reuse_address(true));
  acceptor_.bind(at);
  acceptor_.listen();
  port_ = acceptor_.local_endpoint().port();
  // As in FaultServer, the accept comes before the thread so that io_.run() has work to wait for.
  accept();
  thread_ = std::thread([this] { io_.run(); });
}

ConnectProxy::~ConnectProxy() {
  // Tunnels are closed on the thread that uses them, and the join makes sure that none of them
  // still reaches for the proxy.
  asio::post(io_, [this] {
    error_code ec;
    acceptor_.close(ec);
    for (auto& t : tunnels_) t->close();
    io_.stop();
  });
  thread_.join();
}

void ConnectProxy::accept() {
  acceptor_.async_accept([this](error_code ec, tcp::socket socket) {
    if (ec) return;
    auto t = std::make_shared<Tunnel>(this, std::move(socket));
    tunnels_.push_back(t);
    t->start();
    accept();
  });
}

std::vector<std::string> ConnectProxy::requests() {
  std::lock_guard<std::mutex> lock(mu_);
  return requests_;
}

}  // namespace messaging_test
