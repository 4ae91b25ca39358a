#include "test_server/http_listener.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>

#include "test_server/http_session.h"
#include "test_server/server.h"

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

constexpr std::chrono::milliseconds kAcceptPause(100);  // after a failed accept
constexpr int kAcceptsPerTurn = 32;                     // beyond the one that woke it

IpAddress FromAsio(const asio::ip::address& address) {
  IpAddress converted;
  if (address.is_v4()) {
    const auto bytes = address.to_v4().to_bytes();
    std::copy(bytes.begin(), bytes.end(), converted.bytes.begin());
    return converted;
  }
  converted.v4 = false;
  const auto bytes = address.to_v6().to_bytes();
  std::copy(bytes.begin(), bytes.end(), converted.bytes.begin());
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
    return !error;
  }

  tcp::endpoint Bound() const { return acceptor_.local_endpoint(); }

  void Accept() {
    acceptor_.async_accept([self = shared_from_this()](error_code error, tcp::socket socket) {
      self->OnAccept(error, std::move(socket));
    });
  }

  void Stop() {
    error_code ignored;
    acceptor_.close(ignored);
    pause_.cancel();
  }

 private:
  void OnAccept(error_code error, tcp::socket socket) {
    if (!acceptor_.is_open() || error == asio::error::operation_aborted) return;
    if (error) {
      // Out of descriptors, most likely: wait a little rather than spin.
      pause_.expires_after(kAcceptPause);
      pause_.async_wait([self = shared_from_this()](error_code waited) {
        if (!waited) self->Accept();
      });
      return;
    }
    Take(std::move(socket));
    // What else waits is taken now, a bounded number at a time: under a
    // flood of connections the listener keeps up with the sessions'
    // work instead of getting one turn in each round of it.
    acceptor_.non_blocking(true, error);
    for (int more = 0; more < kAcceptsPerTurn && !error; ++more) {
      tcp::socket next = acceptor_.accept(error);
      if (!error) Take(std::move(next));
    }
    Accept();
  }

  void Take(tcp::socket socket) {
    error_code ignored;
    const tcp::endpoint remote = socket.remote_endpoint(ignored);
    const IpAddress peer = FromAsio(remote.address());
    // A client past its budget that has had its 429 costs an accept and a
    // reset, nothing more.
    if (!server_->IsBalancer(peer) && server_->RefuseAtOnce(peer)) {
      socket.set_option(asio::socket_base::linger(true, 0), ignored);
      return;
    }
    socket.set_option(tcp::no_delay(true), ignored);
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
