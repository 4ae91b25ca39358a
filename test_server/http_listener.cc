#include "test_server/http_listener.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <array>
#include <chrono>
#include <cstring>
#include <optional>

#include "test_server/proxy_header.h"
#include "test_server/request_head.h"
#include "test_server/server.h"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

constexpr std::chrono::milliseconds kAcceptPause(100);  // after a failed accept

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

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket socket, std::shared_ptr<TestServer> server, const IpAddress& peer)
      : stream_(std::move(socket)), server_(std::move(server)), peer_(peer), client_(peer) {}

  ~Session() {
    if (counted_) server_->CloseConnection(client_);
    server_->ConnectionClosed();
  }

  /// `counted`: the connection already holds a slot of its client.
  void Run(bool counted) {
    counted_ = counted;
    headDeadline_ = std::chrono::steady_clock::now() + HeadTime();
    stream_.expires_at(headDeadline_);
    if (server_->IsBalancer(peer_)) {
      ReadProxyHeader();
    } else {
      ReadFirstBytes(false);
    }
  }

 private:
  void ReadProxyHeader() {
    stream_.async_read_some(buffer_.prepare(kLongestProxyHeader - buffer_.size()),
                            [self = shared_from_this()](error_code error, size_t bytes) {
                              if (error) return;
                              self->buffer_.commit(bytes);
                              self->OnProxyBytes();
                            });
  }

  void OnProxyBytes() {
    const auto data = buffer_.cdata();
    const std::string_view bytes(static_cast<const char*>(data.data()), data.size());
    const ProxyHeader header = ParseProxyHeader(bytes);
    if (header.state == ProxyHeaderState::kNeedMore) {
      if (buffer_.size() < kLongestProxyHeader) ReadProxyHeader();
      return;
    }
    if (header.state == ProxyHeaderState::kBad) {
      server_->ConnectionRefused(peer_, "proxy_header");
      Send(server_->HandleBadHead(peer_, HeadProblem::kMalformed, "bad PROXY header"), false);
      return;
    }
    buffer_.consume(header.length);
    if (header.source) client_ = *header.source;
    if (!server_->OpenConnection(client_, peer_)) return;
    counted_ = true;
    ReadHead();
  }

  // The time-outs of the settings in force (a reload applies to the next
  // wait).
  std::chrono::seconds HeadTime() const {
    return std::chrono::seconds(server_->settings().headTimeoutSeconds);
  }
  std::chrono::seconds IdleTime() const {
    return std::chrono::seconds(server_->settings().idleTimeoutSeconds);
  }
  std::chrono::seconds WriteTime() const {
    return std::chrono::seconds(server_->settings().writeTimeoutSeconds);
  }

  void ReadHead() {
    parser_ = std::make_unique<http::request_parser<http::empty_body>>();
    parser_->header_limit(kHeadLimit);
    stream_.expires_at(headDeadline_);
    http::async_read_header(
        stream_, buffer_, *parser_,
        [self = shared_from_this()](error_code error, size_t) { self->OnHead(error); });
  }

  // An idle connection holds no parser and no buffer: the first bytes of
  // a request go into a small array of the session, then the parser reads
  // on. `headClockFromHere`: the head's time starts with these bytes (a
  // kept connection's next request), not with the connect.
  void ReadFirstBytes(bool headClockFromHere) {
    stream_.async_read_some(
        asio::buffer(firstBytes_),
        [self = shared_from_this(), headClockFromHere](error_code error, size_t bytes) {
          if (error) return;
          auto room = self->buffer_.prepare(bytes);
          std::memcpy(room.data(), self->firstBytes_.data(), bytes);
          self->buffer_.commit(bytes);
          if (headClockFromHere) {
            self->headDeadline_ = std::chrono::steady_clock::now() + self->HeadTime();
          }
          self->ReadHead();
        });
  }

  // Between requests of a kept connection: the next head's time starts
  // with its first byte.
  void AwaitNextRequest() {
    parser_.reset();
    if (buffer_.size() > 0) {
      headDeadline_ = std::chrono::steady_clock::now() + HeadTime();
      ReadHead();
      return;
    }
    buffer_.shrink_to_fit();
    stream_.expires_after(IdleTime());
    ReadFirstBytes(true);
  }

  void OnHead(error_code error) {
    if (error) {
      const auto data = buffer_.cdata();
      const std::string_view bytes(static_cast<const char*>(data.data()), data.size());
      std::optional<HeadProblem> problem = HeadProblemOf(error);
      if (!problem) return;  // the peer went, or the time ran out: just close
      if (StartsLikeProxyHeader(bytes)) {
        server_->ConnectionRefused(peer_, "proxy_header");
      }
      Send(server_->HandleBadHead(client_, *problem, error.message()), false);
      return;
    }
    const auto& head = parser_->get();
    const std::string method(head.method_string());
    const std::string target(head.target());
    const RequestFacts facts{method, target, client_};
    Answer answer = server_->Handle(facts);
    // A body the server does not read would be taken for the next request.
    const bool keepAlive = parser_->keep_alive() && parser_->is_done() && !answer.close;
    if (answer.action == RequestAction::kSendFollowUp) {
      SendFile(facts, std::move(answer), keepAlive);
    } else {
      Send(std::move(answer), keepAlive);
    }
  }

  template <typename Body>
  void Fill(http::response<Body>& response, const Answer& answer, bool keepAlive) {
    response.result(answer.status);
    response.version(11);
    for (const auto& [name, value] : answer.fields) response.insert(name, value);
    response.keep_alive(keepAlive);
  }

  void Send(Answer answer, bool keepAlive) {
    auto response = std::make_shared<http::response<http::string_body>>();
    Fill(*response, answer, keepAlive);
    response->content_length(answer.body.size());
    if (!answer.headOnly) response->body() = std::move(answer.body);
    Write(response, keepAlive);
  }

  void SendFile(const RequestFacts& facts, Answer answer, bool keepAlive) {
    http::file_body::value_type file;
    error_code error;
    file.open(server_->settings().followUp.c_str(), beast::file_mode::scan, error);
    if (error) {
      Send(server_->FollowUpMissing(facts, error.message()), keepAlive);
      return;
    }
    auto response = std::make_shared<http::response<http::file_body>>();
    Fill(*response, answer, keepAlive);
    response->content_length(file.size());
    if (!answer.headOnly) response->body() = std::move(file);
    Write(response, keepAlive);
  }

  // Writes piece by piece, each with its own deadline, so a slow but
  // living client can fetch a large file while a stalled one is dropped.
  template <typename Body>
  void Write(std::shared_ptr<http::response<Body>> response, bool keepAlive) {
    auto serializer = std::make_shared<http::response_serializer<Body>>(*response);
    WriteSome(response, serializer, keepAlive);
  }

  template <typename Body>
  void WriteSome(std::shared_ptr<http::response<Body>> response,
                 std::shared_ptr<http::response_serializer<Body>> serializer, bool keepAlive) {
    stream_.expires_after(WriteTime());
    http::async_write_some(
        stream_, *serializer,
        [self = shared_from_this(), response, serializer, keepAlive](error_code error, size_t) {
          if (error) return;
          if (!serializer->is_done()) {
            self->WriteSome(response, serializer, keepAlive);
          } else if (keepAlive) {
            self->AwaitNextRequest();
          } else {
            error_code ignored;
            self->stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
          }
        });
  }

  beast::tcp_stream stream_;
  std::array<char, 64> firstBytes_;
  beast::flat_buffer buffer_;
  // Only while a request is read: an idle connection does not hold one.
  std::unique_ptr<http::request_parser<http::empty_body>> parser_;
  std::shared_ptr<TestServer> server_;
  IpAddress peer_;
  IpAddress client_;
  bool counted_ = false;
  std::chrono::steady_clock::time_point headDeadline_;
};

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
    error_code ignored;
    const tcp::endpoint remote = socket.remote_endpoint(ignored);
    const IpAddress peer = FromAsio(remote.address());
    socket.set_option(tcp::no_delay(true), ignored);
    if (!server_->AcceptConnection(peer)) {
      // Closed at once: the socket goes with this handler.
    } else if (server_->IsBalancer(peer)) {
      // The client is known only from the PROXY header.
      std::make_shared<Session>(std::move(socket), server_, peer)->Run(false);
    } else if (server_->OpenConnection(peer, peer)) {
      std::make_shared<Session>(std::move(socket), server_, peer)->Run(true);
    } else {
      server_->ConnectionClosed();
    }
    Accept();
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
