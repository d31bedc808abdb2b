#include "install/engine_check.h"

#include <unistd.h>

#include <cerrno>

#include "common/tls_name.h"
#include "install/host_state.h"

#include <openssl/ssl.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <optional>
#include <utility>
#include <vector>

namespace install {

namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = boost::asio::ip::tcp;

struct EngineResponse::Connection {
  net::io_context ioc;
  ssl::context ctx{ssl::context::tls_client};
  // Made once `ctx` is complete: a stream takes the context's settings when made.
  std::optional<beast::ssl_stream<beast::tcp_stream>> stream;
};

EngineResponse::EngineResponse() = default;
EngineResponse::EngineResponse(std::unique_ptr<Connection> connection)
    : connection_(std::move(connection)) {}
EngineResponse::EngineResponse(EngineResponse&&) noexcept = default;
EngineResponse& EngineResponse::operator=(EngineResponse&&) noexcept = default;
EngineResponse::~EngineResponse() = default;

// Closes the connection without a TLS goodbye: nothing more is read from it.
void EngineResponse::close() { connection_.reset(); }

namespace {

// Starts one asynchronous operation and runs the context until it completes;
// the stream's deadline or a timer bounds it.
template <class Start>
beast::error_code runOne(net::io_context& ioc, Start&& start) {
  beast::error_code result;
  start([&result](beast::error_code ec, auto&&...) { result = ec; });
  ioc.restart();
  ioc.run();
  return result;
}

std::string sslFailure(const beast::error_code& ec, SSL* ssl) {
  std::string text = ec.message();
  long verify = SSL_get_verify_result(ssl);
  if (verify != X509_V_OK) text += ": " + std::string(X509_verify_cert_error_string(verify));
  return text;
}

}  // namespace

void readCheckMaterialAsRoot(const EngineTlsFiles& files, EngineCheckSettings* settings) {
  if (::geteuid() == 0) return;
  const std::pair<const std::string*, std::string*> material[] = {
      {&files.caCert, &settings->caCertPem},
      {&files.clientCert, &settings->clientCertPem},
      {&files.clientKey, &settings->clientKeyPem}};
  for (const auto& [path, pem] : material) {
    if (::access(path->c_str(), R_OK) == 0 || errno != EACCES) continue;
    std::string text;
    if (readThroughSudo(*path, &text).ok()) *pem = std::move(text);
  }
}

EngineCheckResult checkEnginePort(const std::string& ipAddress, const EngineTlsFiles& files,
                                  const EngineCheckSettings& settings) {
  EngineCheckResult result;
  const std::string port = std::to_string(settings.port);
  beast::error_code ec;
  auto address = net::ip::make_address(ipAddress, ec);
  const bool isIp = !ec;
  const std::string authority =
      (isIp && address.is_v6() ? "[" + ipAddress + "]" : ipAddress) + ":" + port;
  auto failed = [&](const std::string& stage, const std::string& why) {
    result.error = "GET https://" + authority + "/info: " + stage + ": " + why;
    return std::move(result);
  };

  // With no address there is no name to check the certificate against, and the
  // lookup of "" reaches this machine's loopback: that proves nothing.
  if (ipAddress.empty()) return failed("address", "the node address is empty");

  auto conn = std::make_unique<EngineResponse::Connection>();
  ssl::context& ctx = conn->ctx;
  SSL_CTX_set_min_proto_version(ctx.native_handle(), TLS1_2_VERSION);
  ctx.set_verify_mode(ssl::verify_peer, ec);
  // Only the configured CA: the system's store is never loaded here.
  if (settings.caCertPem.empty() ? ctx.load_verify_file(files.caCert, ec)
                                 : ctx.add_certificate_authority(net::buffer(settings.caCertPem), ec);
      ec)
    return failed("CA certificate " + files.caCert, ec.message());
  if (settings.clientCertPem.empty()
          ? ctx.use_certificate_chain_file(files.clientCert, ec)
          : ctx.use_certificate_chain(net::buffer(settings.clientCertPem), ec);
      ec)
    return failed("client certificate " + files.clientCert, ec.message());
  if (settings.clientKeyPem.empty()
          ? ctx.use_private_key_file(files.clientKey, ssl::context::pem, ec)
          : ctx.use_private_key(net::buffer(settings.clientKeyPem), ssl::context::pem, ec);
      ec)
    return failed("client key " + files.clientKey, ec.message());
  if (SSL_CTX_check_private_key(ctx.native_handle()) != 1)
    return failed("client key " + files.clientKey, "does not match the client certificate");

  const auto connectDeadline = std::chrono::steady_clock::now() + settings.connectTimeout;
  std::vector<tcp::endpoint> endpoints;
  if (isIp) {
    endpoints.emplace_back(address, settings.port);
  } else {
    tcp::resolver resolver(conn->ioc);
    net::steady_timer timer(conn->ioc, connectDeadline);
    timer.async_wait([&resolver](beast::error_code e) {
      if (!e) resolver.cancel();
    });
    tcp::resolver::results_type found;
    ec = runOne(conn->ioc, [&](auto handler) {
      resolver.async_resolve(ipAddress, port,
                             [&, handler](beast::error_code e, tcp::resolver::results_type r) {
                               timer.cancel();
                               found = std::move(r);
                               handler(e);
                             });
    });
    if (ec == net::error::operation_aborted) ec = beast::error::timeout;
    if (ec) return failed("lookup " + ipAddress, ec.message());
    for (const auto& entry : found) endpoints.push_back(entry.endpoint());
  }

  auto& stream = conn->stream.emplace(conn->ioc, ctx);
  auto& tcpStream = beast::get_lowest_layer(stream);
  tcpStream.expires_at(connectDeadline);
  ec = runOne(conn->ioc, [&](auto handler) { tcpStream.async_connect(endpoints, handler); });
  if (ec) return failed("connect", ec.message());
  beast::error_code ignored;
  tcpStream.socket().set_option(tcp::no_delay(true), ignored);  // no delayed-ACK stalls

  SSL* ssl = stream.native_handle();
  // A name the certificate cannot be checked against (an address with a zone,
  // say) fails the check; it never turns the name check off.
  if (!common::expectPeerName(ssl, ipAddress)) return failed("TLS handshake", "cannot check the certificate against " + ipAddress);
  ec = runOne(conn->ioc,
              [&](auto handler) { stream.async_handshake(ssl::stream_base::client, handler); });
  if (ec) return failed("TLS handshake", sslFailure(ec, ssl));

  http::request<http::empty_body> request{http::verb::get, "/info", 11};
  request.set(http::field::host, authority);
  request.set(http::field::user_agent, "gpu-node-agent");
  tcpStream.expires_after(settings.answerTimeout);
  ec = runOne(conn->ioc, [&](auto handler) { http::async_write(stream, request, handler); });
  if (ec) return failed("request", sslFailure(ec, ssl));

  // Only the status line and headers: the body is never used.
  beast::flat_buffer buffer;
  http::response_parser<http::empty_body> parser;
  ec = runOne(conn->ioc,
              [&](auto handler) { http::async_read_header(stream, buffer, parser, handler); });
  if (ec) return failed("response", sslFailure(ec, ssl));
  tcpStream.expires_never();

  result.status = static_cast<int>(parser.get().result_int());
  result.response = EngineResponse(std::move(conn));
  if (result.status != 200) return failed("response", "status " + std::to_string(result.status));
  result.ok = true;
  return result;
}

}  // namespace install
