#include "test_server/http_listener.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "test_server/http_session.h"
#include "test_server/server.h"

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

constexpr std::chrono::milliseconds kAcceptPause(100);  // after a failed accept
constexpr int kAcceptsPerTurn = 33;                     // beyond the one that woke the listener

IpAddress FromSockaddr(const sockaddr_storage& address) {
  IpAddress converted;
  if (address.ss_family == AF_INET) {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
    std::memcpy(converted.bytes.data(), &v4.sin_addr, 4);
    return converted;
  }
  converted.v4 = false;
  const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
  std::memcpy(converted.bytes.data(), &v6.sin6_addr, 16);
  return Unmapped(converted);
}

class Listener : public std::enable_shared_from_this<Listener> {
 public:
  Listener(asio::io_context& io, std::shared_ptr<TestServer> server)
      : acceptor_(io), pause_(io), server_(std::move(server)) {}

  bool Open(const tcp::endpoint& endpoint, error_code& error) {
    acceptor_.open(endpoint.protocol(), error);
    if (!error) acceptor_.set_option(asio::socket_base::reuse_address(true), error);
    if (!error && endpoint.address().is_v6()) acceptor_.set_option(asio::ip::v6_only(false), error);
    if (!error) acceptor_.bind(endpoint, error);
    if (!error) acceptor_.listen(asio::socket_base::max_listen_connections, error);
    // Taken with accept4 when woken: an empty queue answers at once.
    if (!error) acceptor_.non_blocking(true, error);
    return !error;
  }

  tcp::endpoint Bound() const { return acceptor_.local_endpoint(); }

  // Woken when connections wait, then takes them with accept4 itself:
  // the peer's address comes with each, and a connection refused at once
  // never becomes a socket of the event loop.
  void Accept() {
    acceptor_.async_wait(tcp::acceptor::wait_read,
                         [self = shared_from_this()](error_code error) { self->OnReady(error); });
  }

  void Stop() {
    error_code ignored;
    acceptor_.close(ignored);
    pause_.cancel();
  }

 private:
  void OnReady(error_code error) {
    if (!acceptor_.is_open() || error == asio::error::operation_aborted) return;
    // What waits is taken now, a bounded number at a time: under a flood
    // of connections the listener keeps up with the sessions' work
    // instead of getting one turn in each round of it.
    for (int taken = 0; !error && taken < kAcceptsPerTurn; ++taken) {
      sockaddr_storage address{};
      socklen_t length = sizeof(address);
      const int fd = ::accept4(acceptor_.native_handle(), reinterpret_cast<sockaddr*>(&address),
                               &length, SOCK_CLOEXEC);
      if (fd >= 0) {
        Take(fd, address);
      } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
        break;
      } else if (errno != EINTR && errno != ECONNABORTED && errno != EPROTO) {
        // (ECONNABORTED, EPROTO: that connection failed, not the listener.)
        error.assign(errno, boost::system::system_category());
      }
    }
    if (error) {
      // Out of descriptors, most likely: wait a little rather than spin.
      pause_.expires_after(kAcceptPause);
      pause_.async_wait([self = shared_from_this()](error_code waited) {
        if (!waited) self->Accept();
      });
      return;
    }
    Accept();
  }

  void Take(int fd, const sockaddr_storage& address) {
    const IpAddress peer = FromSockaddr(address);
    // A client past its budget that has had its 429 costs an accept and a
    // reset, nothing more.
    if (!server_->IsBalancer(peer) && server_->RefuseAtOnce(peer)) {
      const linger reset{1, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof(reset));
      ::close(fd);
      return;
    }
    error_code error;
    tcp::socket socket(acceptor_.get_executor());
    socket.assign(address.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), fd, error);
    if (error) {
      ::close(fd);
      return;
    }
    socket.set_option(tcp::no_delay(true), error);
    std::unique_ptr<ConnectionTicket> ticket = server_->Admit(peer);
    if (!ticket) {
      // Closed at once: the socket goes with this function.
    } else if (server_->IsBalancer(peer) || server_->Claim(*ticket, peer)) {
      // From a balancer the client is known only from the PROXY header.
      StartHttpSession(std::move(socket), server_, peer, std::move(ticket));
    }
  }

  tcp::acceptor acceptor_;
  asio::steady_timer pause_;
  std::shared_ptr<TestServer> server_;
};

}  // namespace

std::string StartHttpListener(asio::io_context& io, const std::shared_ptr<TestServer>& server,
                              std::string& error) {
  const ServerSettings& settings = server->settings();
  error_code failure;
  const auto address = asio::ip::make_address(settings.listenAddress, failure);
  if (failure) {
    error = failure.message();
    return "";
  }
  auto listener = std::make_shared<Listener>(io, server);
  if (!listener->Open(tcp::endpoint(address, settings.listenPort), failure)) {
    error = failure.message();
    return "";
  }
  server->SetOnDrain([weak = std::weak_ptr<Listener>(listener)] {
    if (auto listener = weak.lock()) listener->Stop();
  });
  listener->Accept();
  const tcp::endpoint bound = listener->Bound();
  const std::string host = bound.address().to_string();
  return (bound.address().is_v6() ? "[" + host + "]" : host) + ":" + std::to_string(bound.port());
}
