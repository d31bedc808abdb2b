#include "messaging/name_lookup.h"

#include <ares.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cstring>
#include <map>
#include <mutex>
#include <netinet/in.h>

#include "common/file_io.h"
#include "common/text.h"
#include "messaging/texts.h"

namespace messaging {
namespace {

namespace asio = boost::asio;
using boost::system::error_code;

constexpr const char* kResolvConf = "/etc/resolv.conf";
constexpr const char* kResolvedDir = "/run/systemd/resolve";

std::string failureWords(int status) {
  switch (status) {
    case ARES_ENOTFOUND:
    case ARES_ENODATA:
    case ARES_ENONAME:
    case ARES_EBADNAME:
      return std::string(texts::kNoSuchHost);
    case ARES_ETIMEOUT:
      return std::string(texts::kLookupTimedOut);
    case ARES_ESERVFAIL:
    case ARES_EREFUSED:
    case ARES_ECONNREFUSED:
    case ARES_EFORMERR:
    case ARES_ENOTIMP:
    case ARES_EBADRESP:
    case ARES_EOF:
      return std::string(texts::kTemporaryLookupFailure);
    default:
      return common::lowerAscii(ares_strerror(status));
  }
}

std::vector<std::string_view> words(std::string_view line) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

// Lines of resolv.conf without comments.
std::vector<std::vector<std::string_view>> resolvLines(std::string_view text) {
  std::vector<std::vector<std::string_view>> out;
  for (std::string_view line : common::splitAll(text, "\n")) {
    size_t comment = line.find_first_of("#;");
    if (comment != std::string_view::npos) line = line.substr(0, comment);
    auto w = words(line);
    if (!w.empty()) out.push_back(std::move(w));
  }
  return out;
}

void initLibrary() {
  static std::once_flag once;
  std::call_once(once, [] { ares_library_init(ARES_LIB_INIT_ALL); });
}

// A lookup answered at once (an address literal, localhost).
class Answered final : public NameLookup, public std::enable_shared_from_this<Answered> {
 public:
  void post(asio::io_context& io, std::vector<asio::ip::address> addresses, Handler done) {
    done_ = std::move(done);
    asio::post(io, [self = shared_from_this(), addresses] {
      if (auto handler = std::move(self->done_)) handler(addresses, std::nullopt);
    });
  }
  void cancel() override { done_ = nullptr; }

 private:
  Handler done_;
};

// One c-ares channel driven by the io_context: its sockets are watched with
// stream descriptors, its retransmissions by a timer.
class AresLookup final : public NameLookup, public std::enable_shared_from_this<AresLookup> {
 public:
  AresLookup(asio::io_context& io, Handler done)
      : io_(io), done_(std::move(done)), deadline_(io), retry_(io) {}

  ~AresLookup() override {
    if (!channel_) return;
    // Only when the io_context goes away mid-lookup: c-ares closes its own sockets.
    destroying_ = true;
    for (auto& [fd, w] : watches_) w->sd.release();
    ares_destroy(channel_);
  }

  void begin(const std::string& name, std::chrono::steady_clock::time_point deadline) {
    std::optional<std::string> conf = common::readFile(kResolvConf);
    struct stat st;
    bool resolved = ::stat(kResolvedDir, &st) == 0 && S_ISDIR(st.st_mode);
    std::vector<std::string> fallback = fallbackNameServers(conf, resolved);

    ares_options options{};
    std::string lookups = "fb";  // /etc/hosts, then DNS: whatever nsswitch.conf says
    options.lookups = lookups.data();
    options.timeout = static_cast<int>(kFirstTryTimeout.count());
    options.sock_state_cb = &AresLookup::sockStateThunk;
    options.sock_state_cb_data = this;
    int mask = ARES_OPT_LOOKUPS | ARES_OPT_TIMEOUTMS | ARES_OPT_SOCK_STATE_CB;
    int rc = ares_init_options(&channel_, &options, mask);
    if (rc == ARES_SUCCESS && !fallback.empty()) {
      std::string csv;
      for (const std::string& s : fallback) csv += (csv.empty() ? "" : ",") + s;
      rc = ares_set_servers_csv(channel_, csv.c_str());
    }
    if (rc != ARES_SUCCESS) {
      auto self = shared_from_this();
      asio::post(io_, [self, rc] { self->finish({}, failureWords(rc)); });
      return;
    }
    deadline_.expires_at(deadline);
    deadline_.async_wait([weak = weak_from_this()](error_code ec) {
      auto self = weak.lock();
      if (ec || !self || self->finished_) return;
      self->timedOut_ = true;
      ares_cancel(self->channel_);
    });
    ares_addrinfo_hints hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    ares_getaddrinfo(channel_, name.c_str(), nullptr, &hints, &AresLookup::answerThunk, this);
    afterProcess();
  }

  void cancel() override {
    done_ = nullptr;
    if (!finished_ && channel_) ares_cancel(channel_);
  }

 private:
  struct Watch {
    explicit Watch(asio::io_context& io, int fd) : sd(io, fd) {}
    asio::posix::stream_descriptor sd;
    bool wantRead = false, wantWrite = false;
    bool reading = false, writing = false;
    bool gone = false;
  };

  static void sockStateThunk(void* data, ares_socket_t fd, int readable, int writable) {
    static_cast<AresLookup*>(data)->sockState(fd, readable != 0, writable != 0);
  }
  static void answerThunk(void* arg, int status, int, ares_addrinfo* result) {
    static_cast<AresLookup*>(arg)->answered(status, result);
  }

  void sockState(int fd, bool readable, bool writable) {
    if (destroying_) return;
    auto it = watches_.find(fd);
    if (!readable && !writable) {
      // c-ares closes the socket right after this: stop watching it first.
      if (it == watches_.end()) return;
      error_code ignored;
      it->second->gone = true;
      it->second->sd.cancel(ignored);
      it->second->sd.release();
      watches_.erase(it);
      return;
    }
    if (it == watches_.end()) it = watches_.emplace(fd, std::make_shared<Watch>(io_, fd)).first;
    it->second->wantRead = readable;
    it->second->wantWrite = writable;
    arm(fd, it->second);
  }

  void arm(int fd, const std::shared_ptr<Watch>& w) {
    auto self = shared_from_this();
    if (w->wantRead && !w->reading) {
      w->reading = true;
      w->sd.async_wait(asio::posix::stream_descriptor::wait_read, [self, fd, w](error_code ec) {
        w->reading = false;
        if (ec || w->gone || self->finished_) return;
        ares_process_fd(self->channel_, fd, ARES_SOCKET_BAD);
        self->afterProcess();
        if (!w->gone) self->arm(fd, w);
      });
    }
    if (w->wantWrite && !w->writing) {
      w->writing = true;
      w->sd.async_wait(asio::posix::stream_descriptor::wait_write, [self, fd, w](error_code ec) {
        w->writing = false;
        if (ec || w->gone || self->finished_) return;
        ares_process_fd(self->channel_, ARES_SOCKET_BAD, fd);
        self->afterProcess();
        if (!w->gone) self->arm(fd, w);
      });
    }
  }

  // Retransmissions and per-try timeouts: c-ares says when it next needs a turn.
  void afterProcess() {
    if (finished_) return;
    timeval buffer{};
    timeval* next = ares_timeout(channel_, nullptr, &buffer);
    if (!next) return;
    retry_.expires_after(std::chrono::seconds(next->tv_sec) +
                         std::chrono::microseconds(next->tv_usec));
    retry_.async_wait([weak = weak_from_this()](error_code ec) {
      auto self = weak.lock();
      if (ec || !self || self->finished_) return;
      ares_process_fd(self->channel_, ARES_SOCKET_BAD, ARES_SOCKET_BAD);
      self->afterProcess();
    });
  }

  void answered(int status, ares_addrinfo* result) {
    std::vector<asio::ip::address> addresses;
    if (status == ARES_SUCCESS && result) {
      for (ares_addrinfo_node* n = result->nodes; n; n = n->ai_next) {
        if (n->ai_family == AF_INET) {
          auto* sin = reinterpret_cast<const sockaddr_in*>(n->ai_addr);
          asio::ip::address_v4::bytes_type b;
          std::memcpy(b.data(), &sin->sin_addr, 4);
          addresses.push_back(asio::ip::address_v4(b));
        } else if (n->ai_family == AF_INET6) {
          auto* sin6 = reinterpret_cast<const sockaddr_in6*>(n->ai_addr);
          asio::ip::address_v6::bytes_type b;
          std::memcpy(b.data(), &sin6->sin6_addr, 16);
          addresses.push_back(asio::ip::address_v6(b, sin6->sin6_scope_id));
        }
      }
    }
    if (result) ares_freeaddrinfo(result);
    std::optional<std::string> error;
    if (timedOut_)
      error = std::string(texts::kLookupTimedOut);
    else if (status != ARES_SUCCESS)
      error = failureWords(status);
    else if (addresses.empty())
      error = std::string(texts::kNoSuchHost);
    // Inside a c-ares call: the channel is torn down and the caller told later.
    auto self = shared_from_this();
    finished_ = true;
    asio::post(io_, [self, addresses, error] { self->finish(addresses, error); });
  }

  void finish(std::vector<asio::ip::address> addresses, std::optional<std::string> error) {
    finished_ = true;
    deadline_.cancel();
    retry_.cancel();
    if (channel_) {
      ares_destroy(channel_);  // releases the watched sockets through sockState
      channel_ = nullptr;
    }
    watches_.clear();
    if (auto done = std::move(done_)) done(std::move(addresses), std::move(error));
  }

  asio::io_context& io_;
  Handler done_;
  ares_channel channel_ = nullptr;
  asio::steady_timer deadline_;
  asio::steady_timer retry_;
  std::map<int, std::shared_ptr<Watch>> watches_;
  bool finished_ = false;
  bool timedOut_ = false;
  bool destroying_ = false;
};

}  // namespace

std::string lookupName(std::string_view host) {
  if (host.size() > 1 && host.back() == '.') host.remove_suffix(1);
  return std::string(host);
}

bool isLocalhostName(std::string_view host) {
  std::string name = common::lowerAscii(lookupName(host));
  constexpr std::string_view kLocal = "localhost";
  if (name == kLocal) return true;
  return name.size() > kLocal.size() + 1 &&
         name.compare(name.size() - kLocal.size() - 1, std::string::npos, ".localhost") == 0;
}

std::vector<std::string> fallbackNameServers(const std::optional<std::string>& resolvConf,
                                             bool resolvedRuns) {
  if (resolvConf) {
    for (const auto& line : resolvLines(*resolvConf))
      if (line[0] == "nameserver" && line.size() > 1) return {};
  }
  if (resolvedRuns) return {"127.0.0.53"};
  return {"127.0.0.1", "::1"};
}

std::shared_ptr<NameLookup> NameLookup::start(asio::io_context& io, const std::string& host,
                                              std::chrono::steady_clock::time_point deadline,
                                              Handler done) {
  std::string name = lookupName(host);
  error_code ec;
  asio::ip::address literal = asio::ip::make_address(name, ec);
  if (!ec || isLocalhostName(name)) {
    std::vector<asio::ip::address> addresses;
    if (!ec) {
      addresses.push_back(literal);
    } else {
      addresses.push_back(asio::ip::address_v4::loopback());
      addresses.push_back(asio::ip::address_v6::loopback());
    }
    auto answered = std::make_shared<Answered>();
    answered->post(io, std::move(addresses), std::move(done));
    return answered;
  }
  initLibrary();
  auto lookup = std::make_shared<AresLookup>(io, std::move(done));
  lookup->begin(name, deadline);
  return lookup;
}

}  // namespace messaging
