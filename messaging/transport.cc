#include "messaging/transport.h"

#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <chrono>
#include <deque>
#include <type_traits>
#include <utility>

#include "common/text.h"
#include "common/tls_name.h"
#include "messaging/happy_eyeballs.h"
#include "messaging/name_lookup.h"
#include "messaging/texts.h"

namespace messaging {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;

// Changes an ASCII capital only: "Connection refused" becomes "connection refused", to read well
// in the middle of a message.
std::string lowerFirst(std::string s) {
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

template <bool Tls>
class WsTransport : public Transport, public std::enable_shared_from_this<WsTransport<Tls>> {
  using Inner = std::conditional_t<Tls, beast::ssl_stream<beast::tcp_stream>, beast::tcp_stream>;

 public:
  WsTransport(asio::io_context& io, std::shared_ptr<ssl::context> tls, const Url& endpoint,
              const std::optional<Url>& proxy, const TransportOptions& options)
      : io_(io),
        tls_(std::move(tls)),
        endpoint_(endpoint),
        proxy_(proxy),
        options_(options),
        writeLimit_(io) {
    if constexpr (Tls) {
      ws_.emplace(io, *tls_);
    } else {
      ws_.emplace(io);
    }
  }

  void open(OpenHandler done) override {
    openDone_ = std::move(done);
    // The lookup has a limit of its own; the opening's limit (TCP, proxy,
    // TLS, upgrade) starts when it has answered.
    const Url& first = proxy_ ? *proxy_ : endpoint_;
    phase_ = Phase::kResolving;
    stageStart_ = std::chrono::steady_clock::now();
    lookup_ = NameLookup::start(
        io_, first.host, stageStart_ + options_.lookupTimeout,
        [self = this->shared_from_this()](std::vector<asio::ip::address> addresses,
                                          std::optional<std::string> error) {
          if (!self->opening()) return;
          self->lookup_.reset();
          if (error) return self->finishOpen(self->lookupFailure(*error));
          self->onResolved(std::move(addresses));
        });
  }

  void setHandlers(FrameHandler onFrame, ClosedHandler onClosed) override {
    onFrame_ = std::move(onFrame);
    onClosed_ = std::move(onClosed);
  }

  bool reading() const override { return reading_; }

  void readNext() override {
    // The stream allows one read at a time, so a second call is ignored. No further frame is read
    // until the caller asks, which lets a slow consumer hold back the peer.
    if (reading_ || phase_ != Phase::kOpen) return;
    reading_ = true;
    auto self = this->shared_from_this();
    ws_->async_read(readBuffer_, [self](error_code ec, size_t) { self->onRead(ec); });
  }

  void write(std::string frame, WriteHandler done) override {
    if (phase_ != Phase::kOpen) {
      // The failure is posted, so done does not run inside the caller's write().
      if (done) asio::post(io_, [done] { done(false); });
      return;
    }
    queue_.push_back({std::move(frame), std::move(done)});
    if (!writing_) writeNext();
  }

  void close(std::function<void()> done) override {
    // Callers add up: each callback given before the close finishes is run by finishClose().
    if (done) closeDone_.push_back(std::move(done));
    switch (phase_) {
      case Phase::kClosed:
        return finishClose();
      case Phase::kDraining:
      case Phase::kClosing:
        return;  // under way
      case Phase::kOpen:
        // From here write() refuses new frames. If one is being written, writeNext() starts the
        // closing handshake once the queue is empty.
        phase_ = Phase::kDraining;
        if (!writing_) startClose();
        return;
      // The opening stages and kEnded come here; neither has a session that could do a closing
      // handshake.
      default:
        break;
    }
    // Still opening: abandon it; the pending step fails and is ignored.
    if (opening()) finishOpen(std::string(texts::kClientClosed));
    lowest().close();
    asio::post(io_, [self = this->shared_from_this()] { self->finishClose(); });
  }

 private:
  // Where the session is. The opening stages come first, in their order.
  enum class Phase {
    kResolving,
    kConnecting,
    kProxying,   // CONNECT through the proxy
    kTls,        // the TLS handshake
    kUpgrading,  // the WebSocket upgrade
    kOpen,       // frames both ways
    kDraining,   // close() called: the queued frames leave, then the closing handshake
    kClosing,    // the closing handshake
    kEnded,      // failed or lost: nothing more is written or reported
    kClosed,     // close() has finished
  };
  struct Outgoing {
    std::string frame;
    WriteHandler done;
  };

  beast::tcp_stream& lowest() { return beast::get_lowest_layer(*ws_); }
  // Depends on the order of Phase: a new opening stage has to stand before kOpen, or its handlers
  // would do nothing.
  bool opening() const { return phase_ < Phase::kOpen; }

  // The completion handler of an opening stage. Once the opening is over
  // (failed, timed out or abandoned) it does nothing; an error ends the opening.
  template <class... Args>
  auto stage(void (WsTransport::*next)(Args...)) {
    // The parameters of next must match what the operation reports after its error code:
    // onResolved() takes the results, upgrade() takes none because a TLS handshake reports only
    // the error.
    return [self = this->shared_from_this(), next](error_code ec, Args... args) {
      if (!self->opening()) return;
      if (ec) return self->finishOpen(self->cause(ec));
      ((*self).*next)(std::move(args)...);
    };
  }

  void onResolved(std::vector<asio::ip::address> addresses) {
    openDeadline_ = std::chrono::steady_clock::now() + options_.openTimeout;
    enterStage(Phase::kConnecting);
    const Url& first = proxy_ ? *proxy_ : endpoint_;
    const auto port = static_cast<unsigned short>(std::stoi(first.port));
    std::vector<tcp::endpoint> endpoints;
    for (const auto& a : addresses) endpoints.emplace_back(a, port);
    race_ = ConnectRace::start(io_, std::move(endpoints), openDeadline_,
                               [self = this->shared_from_this()](error_code ec, tcp::socket s) {
                                 if (!self->opening()) return;
                                 self->race_.reset();
                                 if (ec) return self->finishOpen(self->cause(ec));
                                 self->onConnected(std::move(s));
                               });
  }

  // Reports how long the current stage took.
  void stageDone() {
    auto now = std::chrono::steady_clock::now();
    if (options_.onStage && opening()) {
      options_.onStage(openStage(phase_),
                       std::chrono::duration_cast<std::chrono::microseconds>(now - stageStart_));
    }
    stageStart_ = now;
  }
  void enterStage(Phase next) {
    stageDone();
    phase_ = next;
  }

  static OpenStage openStage(Phase p) {
    switch (p) {
      case Phase::kResolving: return OpenStage::kName;
      case Phase::kConnecting: return OpenStage::kTcp;
      case Phase::kProxying: return OpenStage::kProxy;
      case Phase::kTls: return OpenStage::kTls;
      default: return OpenStage::kUpgrade;
    }
  }

  void onConnected(tcp::socket socket) {
    lowest().socket() = std::move(socket);
    lowest().expires_at(openDeadline_);
    // Small writes (the TLS Finished flight, the upgrade request, commands)
    // leave at once instead of waiting for the peer's delayed ACK.
    error_code ignored;
    lowest().socket().set_option(tcp::no_delay(true), ignored);
    if (proxy_) return proxyConnect();
    startTls();
  }

  void proxyConnect() {
    enterStage(Phase::kProxying);
    std::string target = hostPort(endpoint_);
    proxyRequest_ = "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n";
    if (!proxy_->user.empty() && proxy_->hasPassword) {
      proxyRequest_ +=
          "Proxy-Authorization: Basic " + common::base64(proxy_->user + ":" + proxy_->password) + "\r\n";
    }
    proxyRequest_ += "\r\n";
    asio::async_write(lowest(), asio::buffer(proxyRequest_),
                      stage(&WsTransport::onProxyRequestWritten));
  }

  void onProxyRequestWritten(size_t) {
    proxyParser_.emplace();
    proxyParser_->skip(true);  // a CONNECT answer has no body
    http::async_read_header(lowest(), proxyBuffer_, *proxyParser_,
                            stage(&WsTransport::onProxyAnswer));
  }

  void onProxyAnswer(size_t) {
    const auto& res = proxyParser_->get();
    // Any other status ends the opening with its number and reason, such as "proxy: 407 Proxy
    // Authentication Required".
    if (res.result_int() != 200) {
      return finishOpen("proxy: " + std::to_string(res.result_int()) + " " +
                        std::string(res.reason()));
    }
    startTls();
  }

  void startTls() {
    if constexpr (Tls) {
      enterStage(Phase::kTls);
      SSL* ssl = ws_->next_layer().native_handle();
      // "example.net." is example.net for SNI and the certificate.
      const std::string name = lookupName(endpoint_.host);
      if (!common::expectPeerName(ssl, name))
        return finishOpen("tls: cannot check the certificate against " + name);
      ws_->next_layer().async_handshake(ssl::stream_base::client,
                                        stage(&WsTransport::upgrade));
    } else {
      upgrade();
    }
  }

  void upgrade() {
    enterStage(Phase::kUpgrading);
    ws_->set_option(websocket::stream_base::timeout{websocket::stream_base::none(),
                                                    websocket::stream_base::none(), false});
    ws_->auto_fragment(false);
    ws_->text(true);
    ws_->read_message_max(options_.maxFrame);
    ws_->async_handshake(upgradeResponse_, endpoint_.hostHeader, endpoint_.target,
                         stage(&WsTransport::onUpgraded));
  }

  void onUpgraded() {
    lowest().expires_never();  // from here on each write has its own limit
    stageDone();
    finishOpen(std::nullopt);
  }

  void finishOpen(std::optional<std::string> error) {
    if (!opening()) return;
    const OpenStage failedStage = openStage(phase_);
    if (lookup_) std::exchange(lookup_, nullptr)->cancel();
    if (race_) std::exchange(race_, nullptr)->cancel();
    if (error) {
      phase_ = Phase::kEnded;
      lowest().close();
    } else {
      phase_ = Phase::kOpen;
    }
    std::optional<OpenFailure> failure;
    if (error) failure = OpenFailure{failedStage, std::move(*error)};
    if (auto done = std::move(openDone_)) {
      asio::post(io_, [done, failure] { done(failure); });
    }
  }

  // The race's deadline and the stream's expiry fail a stage with beast's timeout.
  bool timedOut(error_code ec) const { return ec == beast::error::timeout; }

  std::string lookupFailure(const std::string& words) const {
    return "dial tcp: lookup " + lookupName(proxy_ ? proxy_->host : endpoint_.host) + ": " + words;
  }

  std::string cause(error_code ec) {
    std::string where = hostPort(proxy_ ? *proxy_ : endpoint_);
    if (timedOut(ec)) {
      switch (phase_) {
        case Phase::kConnecting:
          return "dial tcp " + where + ": i/o timeout";
        case Phase::kProxying:
          return "proxy " + where + ": i/o timeout";
        case Phase::kTls:
          return "tls: handshake: i/o timeout";
        case Phase::kUpgrading:
          return "websocket: upgrade: i/o timeout";
        default:
          break;
      }
    }
    switch (phase_) {
      case Phase::kConnecting:
        return "dial tcp " + where + ": connect: " + lowerFirst(ec.message());
      case Phase::kProxying:
        return "proxy " + where + ": " + lowerFirst(ec.message());
      case Phase::kTls:
        if constexpr (Tls) {
          long verify = SSL_get_verify_result(ws_->next_layer().native_handle());
          if (verify != X509_V_OK) {
            return std::string("tls: failed to verify certificate: ") +
                   X509_verify_cert_error_string(verify);
          }
        }
        return "tls: " + lowerFirst(ec.message());
      case Phase::kUpgrading:
        if (ec == http::error::end_of_stream || ec == asio::error::eof ||
            ec == asio::ssl::error::stream_truncated) {
          return "EOF";
        }
        if (ec.category() == websocket::make_error_code(websocket::error::closed).category() ||
            ec.category() == http::make_error_code(http::error::end_of_stream).category()) {
          return std::string(texts::kBadHandshake);
        }
        return lowerFirst(ec.message());
      default:
        break;
    }
    return lowerFirst(ec.message());
  }

  void onRead(error_code ec) {
    // Cleared before the handlers run, so that onFrame_ can call readNext() itself.
    reading_ = false;
    if (phase_ != Phase::kOpen) return;
    if (ec) {
      std::optional<Disconnect> d;
      // The server's close frame decides, even when the closing handshake after
      // it fails: servers commonly drop the connection right after that frame,
      // and the read then ends with the drop's error rather than "closed".
      const websocket::close_reason& r = ws_->reason();
      // Without a close frame d stays empty, which tells the handler that the connection simply
      // dropped.
      if (ec == websocket::error::closed || r.code != websocket::close_code::none) {
        d = disconnectFromClose(r.code, std::string_view(r.reason.data(), r.reason.size()));
      }
      // Ends the session before the handler runs, so a write() made from it fails instead of being
      // queued.
      endLost();
      if (onClosed_) onClosed_(d);
      return;
    }
    // The frame is copied out and the buffer emptied before the handler, which may start the next
    // read into the same buffer.
    std::string frame = beast::buffers_to_string(readBuffer_.data());
    readBuffer_.consume(readBuffer_.size());
    if (onFrame_) onFrame_(std::move(frame));
  }

  // Outgoing bytes that do not leave within the write limit end the session.
  // Writes and the closing handshake never overlap, so one timer serves both.
  void armWriteLimit() {
    writeLimit_.expires_after(options_.writeTimeout);
    writeLimit_.async_wait([self = this->shared_from_this()](error_code ec) {
      if (ec) return;
      // An expiry already queued when its write finished finds writing_ false and the phase open,
      // and leaves the socket alone. Otherwise closing the socket makes the pending write or
      // closing handshake fail, and its handler cleans up.
      if (self->writing_ || self->phase_ != Phase::kOpen) self->lowest().close();
    });
  }

  void writeNext() {
    if (queue_.empty()) {
      if (phase_ == Phase::kDraining) startClose();
      return;
    }
    writing_ = true;
    armWriteLimit();
    auto self = this->shared_from_this();
    // The frame stays at the front of the queue until onWritten(), because the stream reads its
    // bytes until then.
    ws_->async_write(asio::buffer(queue_.front().frame),
                     [self](error_code ec, size_t) { self->onWritten(ec); });
  }

  void onWritten(error_code ec) {
    writing_ = false;
    writeLimit_.cancel();
    // Taken out before endLost(), which fails everything still queued; this frame would otherwise
    // be reported twice.
    Outgoing item = std::move(queue_.front());
    queue_.pop_front();
    if (ec) {
      endLost();
      if (item.done) item.done(false);
      return;
    }
    if (item.done) item.done(true);
    writeNext();
  }

  // The session is gone: nothing more is written or reported.
  void endLost() {
    // A read and a write can both fail on one lost connection; the second finds the work done.
    if (phase_ == Phase::kEnded || phase_ == Phase::kClosed) return;
    // Noted before the phase changes: callers of close() still wait, and with no closing handshake
    // to come finishClose() is posted for them.
    const bool closeWanted = phase_ == Phase::kDraining || phase_ == Phase::kClosing;
    phase_ = Phase::kEnded;
    lowest().close();
    // A frame being written stays queued (its bytes are in use) until its
    // write completes and reports; the frames behind it fail now.
    std::deque<Outgoing> pending;
    pending.swap(queue_);
    // With A being written and B and C behind it, A goes back to the queue for onWritten(), and B
    // and C are told false.
    if (writing_ && !pending.empty()) {
      queue_.push_back(std::move(pending.front()));
      pending.pop_front();
    }
    for (auto& item : pending) {
      if (item.done) asio::post(io_, [done = item.done] { done(false); });
    }
    if (closeWanted) asio::post(io_, [self = this->shared_from_this()] { self->finishClose(); });
  }

  void startClose() {
    phase_ = Phase::kClosing;
    armWriteLimit();
    // The result is ignored because the socket is closed either way. A peer that never answers is
    // cut off by the write limit, which makes this handler run.
    ws_->async_close(websocket::close_reason(websocket::close_code::normal),
                     [self = this->shared_from_this()](error_code) {
                       self->writeLimit_.cancel();
                       self->lowest().close();
                       self->finishClose();
                     });
  }

  void finishClose() {
    phase_ = Phase::kClosed;
    std::vector<std::function<void()>> done;
    // Swapped out first, so a callback that calls close() again adds to an empty list and not to
    // the one being walked.
    done.swap(closeDone_);
    for (auto& d : done) d();
  }

  asio::io_context& io_;
  std::shared_ptr<ssl::context> tls_;  // null for ws
  Url endpoint_;
  std::optional<Url> proxy_;
  TransportOptions options_;
  std::optional<websocket::stream<Inner>> ws_;
  std::shared_ptr<NameLookup> lookup_;
  std::shared_ptr<ConnectRace> race_;
  std::chrono::steady_clock::time_point openDeadline_;
  std::chrono::steady_clock::time_point stageStart_;
  asio::steady_timer writeLimit_;
  Phase phase_ = Phase::kResolving;
  OpenHandler openDone_;
  FrameHandler onFrame_;
  ClosedHandler onClosed_;
  std::string proxyRequest_;
  beast::flat_buffer proxyBuffer_;
  std::optional<http::response_parser<http::empty_body>> proxyParser_;
  websocket::response_type upgradeResponse_;
  beast::flat_buffer readBuffer_;
  std::deque<Outgoing> queue_;
  std::vector<std::function<void()>> closeDone_;
  bool reading_ = false;  // a read is in flight
  bool writing_ = false;  // a frame is being written
};

}  // namespace

std::shared_ptr<Transport> Transport::create(asio::io_context& io,
                                             std::shared_ptr<ssl::context> tls,
                                             const Url& endpoint, const std::optional<Url>& proxy,
                                             const TransportOptions& options) {
  // The scheme chooses the variant. A secure endpoint needs a context from the caller; a plain one
  // ignores the context it is given.
  if (endpoint.secure())
    return std::make_shared<WsTransport<true>>(io, std::move(tls), endpoint, proxy, options);
  return std::make_shared<WsTransport<false>>(io, nullptr, endpoint, proxy, options);
}

}  // namespace messaging
