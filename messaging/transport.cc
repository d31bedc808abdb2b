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
#include <deque>
#include <type_traits>

#include "common/text.h"
#include "common/tls_name.h"
#include "messaging/link_texts.h"

namespace messaging {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;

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
        resolver_(io),
        deadline_(io),
        writeTimer_(io),
        closeTimer_(io) {
    if constexpr (Tls) {
      ws_.emplace(io, *tls_);
    } else {
      ws_.emplace(io);
    }
  }

  void open(OpenHandler done) override {
    openDone_ = std::move(done);
    auto self = this->shared_from_this();
    deadline_.expires_after(options_.openTimeout);
    deadline_.async_wait([self](error_code ec) {
      if (ec || self->openFinished_) return;
      self->timedOut_ = true;
      self->resolver_.cancel();
      self->lowest().close();
    });
    const Url& first = proxy_ ? *proxy_ : endpoint_;
    stage_ = Stage::kResolve;
    resolver_.async_resolve(first.host, first.port,
                            [self](error_code ec, tcp::resolver::results_type results) {
                              self->onResolved(ec, std::move(results));
                            });
  }

  void setHandlers(FrameHandler onFrame, ClosedHandler onClosed) override {
    onFrame_ = std::move(onFrame);
    onClosed_ = std::move(onClosed);
  }

  bool reading() const override { return reading_; }

  void readNext() override {
    if (reading_ || ended_ || closeRequested_ || !opened_) return;
    reading_ = true;
    auto self = this->shared_from_this();
    ws_->async_read(readBuffer_, [self](error_code ec, size_t) { self->onRead(ec); });
  }

  void write(std::string frame, WriteHandler done) override {
    if (ended_ || closeRequested_ || !opened_) {
      if (done) asio::post(io_, [done] { done(false); });
      return;
    }
    queue_.push_back({std::move(frame), std::move(done)});
    if (!writing_) writeNext();
  }

  void close(std::function<void()> done) override {
    if (done) closeDone_.push_back(std::move(done));
    if (closeFinished_) {
      finishClose();
      return;
    }
    if (closeRequested_) return;
    closeRequested_ = true;
    if (!openFinished_) {
      // Still opening: abandon it; the pending step fails and reports.
      finishOpen(std::string(texts::kClientClosed));
    }
    if (ended_ || !opened_) {
      lowest().close();
      asio::post(io_, [self = this->shared_from_this()] { self->finishClose(); });
      return;
    }
    if (!writing_) startClose();
  }

 private:
  enum class Stage { kResolve, kConnect, kProxy, kTls, kUpgrade };
  struct Outgoing {
    std::string frame;
    WriteHandler done;
  };

  beast::tcp_stream& lowest() { return beast::get_lowest_layer(*ws_); }

  void onResolved(error_code ec, tcp::resolver::results_type results) {
    if (openFinished_) return;
    if (ec) return finishOpen(cause(ec));
    stage_ = Stage::kConnect;
    auto self = this->shared_from_this();
    lowest().async_connect(results, [self](error_code e, const tcp::endpoint&) {
      if (self->openFinished_) return;
      if (e) return self->finishOpen(self->cause(e));
      // Small writes (the TLS Finished flight, the upgrade request, commands)
      // leave at once instead of waiting for the peer's delayed ACK.
      error_code ignored;
      self->lowest().socket().set_option(tcp::no_delay(true), ignored);
      if (self->proxy_) {
        self->proxyConnect();
      } else {
        self->startTls();
      }
    });
  }

  void proxyConnect() {
    stage_ = Stage::kProxy;
    std::string target = hostPort(endpoint_);
    proxyRequest_ = "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n";
    if (!proxy_->user.empty() && proxy_->hasPassword) {
      proxyRequest_ +=
          "Proxy-Authorization: Basic " + common::base64(proxy_->user + ":" + proxy_->password) + "\r\n";
    }
    proxyRequest_ += "\r\n";
    auto self = this->shared_from_this();
    asio::async_write(lowest(), asio::buffer(proxyRequest_), [self](error_code ec, size_t) {
      if (self->openFinished_) return;
      if (ec) return self->finishOpen(self->cause(ec));
      self->proxyParser_.emplace();
      self->proxyParser_->skip(true);  // a CONNECT answer has no body
      http::async_read_header(
          self->lowest(), self->proxyBuffer_, *self->proxyParser_, [self](error_code e, size_t) {
            if (self->openFinished_) return;
            if (e) return self->finishOpen(self->cause(e));
            const auto& res = self->proxyParser_->get();
            if (res.result_int() != 200) {
              return self->finishOpen("proxy: " + std::to_string(res.result_int()) + " " +
                                      std::string(res.reason()));
            }
            self->startTls();
          });
    });
  }

  void startTls() {
    if constexpr (Tls) {
      stage_ = Stage::kTls;
      SSL* ssl = ws_->next_layer().native_handle();
      if (!common::expectPeerName(ssl, endpoint_.host))
        return finishOpen("tls: cannot check the certificate against " + endpoint_.host);
      auto self = this->shared_from_this();
      ws_->next_layer().async_handshake(ssl::stream_base::client, [self](error_code ec) {
        if (self->openFinished_) return;
        if (ec) return self->finishOpen(self->cause(ec));
        self->upgrade();
      });
    } else {
      upgrade();
    }
  }

  void upgrade() {
    stage_ = Stage::kUpgrade;
    ws_->set_option(websocket::stream_base::timeout{websocket::stream_base::none(),
                                                    websocket::stream_base::none(), false});
    ws_->auto_fragment(false);
    ws_->text(true);
    ws_->read_message_max(options_.maxFrame);
    auto self = this->shared_from_this();
    ws_->async_handshake(upgradeResponse_, endpoint_.hostHeader, endpoint_.target,
                         [self](error_code ec) {
                           if (self->openFinished_) return;
                           if (ec) return self->finishOpen(self->cause(ec));
                           self->opened_ = true;
                           self->finishOpen(std::nullopt);
                         });
  }

  void finishOpen(std::optional<std::string> error) {
    if (openFinished_) return;
    openFinished_ = true;
    deadline_.cancel();
    if (error) {
      ended_ = true;
      lowest().close();
    }
    if (auto done = std::move(openDone_)) {
      asio::post(io_, [done, error] { done(error); });
    }
  }

  std::string cause(error_code ec) {
    std::string where = hostPort(proxy_ ? *proxy_ : endpoint_);
    if (timedOut_) {
      switch (stage_) {
        case Stage::kResolve:
        case Stage::kConnect:
          return "dial tcp " + where + ": i/o timeout";
        case Stage::kProxy:
          return "proxy " + where + ": i/o timeout";
        case Stage::kTls:
          return "tls: handshake: i/o timeout";
        case Stage::kUpgrade:
          return "websocket: upgrade: i/o timeout";
      }
    }
    switch (stage_) {
      case Stage::kResolve: {
        bool noHost =
            ec == asio::error::host_not_found || ec == asio::error::host_not_found_try_again;
        return "dial tcp: lookup " + (proxy_ ? proxy_->host : endpoint_.host) + ": " +
               (noHost ? std::string("no such host") : lowerFirst(ec.message()));
      }
      case Stage::kConnect:
        return "dial tcp " + where + ": connect: " + lowerFirst(ec.message());
      case Stage::kProxy:
        return "proxy " + where + ": " + lowerFirst(ec.message());
      case Stage::kTls:
        if constexpr (Tls) {
          long verify = SSL_get_verify_result(ws_->next_layer().native_handle());
          if (verify != X509_V_OK) {
            return std::string("tls: failed to verify certificate: ") +
                   X509_verify_cert_error_string(verify);
          }
        }
        return "tls: " + lowerFirst(ec.message());
      case Stage::kUpgrade:
        if (ec == http::error::end_of_stream || ec == asio::error::eof ||
            ec == asio::ssl::error::stream_truncated) {
          return "EOF";
        }
        if (ec.category() == websocket::make_error_code(websocket::error::closed).category() ||
            ec.category() == http::make_error_code(http::error::end_of_stream).category()) {
          return std::string(texts::kBadHandshake);
        }
        return lowerFirst(ec.message());
    }
    return lowerFirst(ec.message());
  }

  void onRead(error_code ec) {
    reading_ = false;
    if (ended_ || closeRequested_) return;
    if (ec) {
      std::optional<Disconnect> d;
      // The server's close frame decides, even when the closing handshake after
      // it fails: servers commonly drop the connection right after that frame,
      // and the read then ends with the drop's error rather than "closed".
      const websocket::close_reason& r = ws_->reason();
      if (ec == websocket::error::closed || r.code != websocket::close_code::none) {
        d = disconnectFromClose(r.code, std::string_view(r.reason.data(), r.reason.size()));
      }
      endLost();
      if (onClosed_) onClosed_(d);
      return;
    }
    std::string frame = beast::buffers_to_string(readBuffer_.data());
    readBuffer_.consume(readBuffer_.size());
    if (onFrame_) onFrame_(std::move(frame));
  }

  void writeNext() {
    if (queue_.empty()) {
      if (closeRequested_ && !closing_ && !closeFinished_) startClose();
      return;
    }
    writing_ = true;
    auto self = this->shared_from_this();
    writeTimer_.expires_after(options_.writeTimeout);
    writeTimer_.async_wait([self](error_code ec) {
      if (ec || !self->writing_) return;
      self->lowest().close();  // a frame that cannot leave in time ends the session
    });
    ws_->async_write(asio::buffer(queue_.front().frame), [self](error_code ec, size_t) {
      self->writing_ = false;
      self->writeTimer_.cancel();
      Outgoing item = std::move(self->queue_.front());
      self->queue_.pop_front();
      if (ec) {
        self->endLost();
        if (item.done) item.done(false);
        return;
      }
      if (item.done) item.done(true);
      self->writeNext();
    });
  }

  // The session is gone: nothing more is written or reported.
  void endLost() {
    if (ended_) return;
    ended_ = true;
    lowest().close();
    // A frame being written stays queued (its bytes are in use) until its
    // write completes and reports; the frames behind it fail now.
    std::deque<Outgoing> pending;
    pending.swap(queue_);
    if (writing_ && !pending.empty()) {
      queue_.push_back(std::move(pending.front()));
      pending.pop_front();
    }
    for (auto& item : pending) {
      if (item.done) asio::post(io_, [done = item.done] { done(false); });
    }
    if (closeRequested_ && !closeFinished_) {
      asio::post(io_, [self = this->shared_from_this()] { self->finishClose(); });
    }
  }

  void startClose() {
    if (ended_) {
      lowest().close();
      finishClose();
      return;
    }
    closing_ = true;
    auto self = this->shared_from_this();
    closeTimer_.expires_after(options_.writeTimeout);
    closeTimer_.async_wait([self](error_code ec) {
      if (ec) return;
      self->lowest().close();
    });
    ws_->async_close(websocket::close_reason(websocket::close_code::normal), [self](error_code) {
      self->closeTimer_.cancel();
      self->lowest().close();
      self->finishClose();
    });
  }

  void finishClose() {
    closeFinished_ = true;
    ended_ = true;
    std::vector<std::function<void()>> done;
    done.swap(closeDone_);
    for (auto& d : done) d();
  }

  asio::io_context& io_;
  std::shared_ptr<ssl::context> tls_;  // null for ws
  Url endpoint_;
  std::optional<Url> proxy_;
  TransportOptions options_;
  std::optional<websocket::stream<Inner>> ws_;
  tcp::resolver resolver_;
  asio::steady_timer deadline_;
  asio::steady_timer writeTimer_;
  asio::steady_timer closeTimer_;
  Stage stage_ = Stage::kResolve;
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
  bool timedOut_ = false;
  bool openFinished_ = false;
  bool opened_ = false;
  bool reading_ = false;
  bool writing_ = false;
  bool ended_ = false;
  bool closeRequested_ = false;
  bool closing_ = false;
  bool closeFinished_ = false;
};

}  // namespace

std::shared_ptr<Transport> Transport::create(asio::io_context& io,
                                             std::shared_ptr<ssl::context> tls,
                                             const Url& endpoint, const std::optional<Url>& proxy,
                                             const TransportOptions& options) {
  if (endpoint.secure())
    return std::make_shared<WsTransport<true>>(io, std::move(tls), endpoint, proxy, options);
  return std::make_shared<WsTransport<false>>(io, nullptr, endpoint, proxy, options);
}

}  // namespace messaging
