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

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket socket, std::shared_ptr<TestServer> server, const IpAddress& peer,
          std::unique_ptr<ConnectionTicket> ticket)
      : stream_(std::move(socket)),
        server_(std::move(server)),
        ticket_(std::move(ticket)),
        peer_(peer),
        client_(peer),
        opened_(std::chrono::steady_clock::now()) {}

  void Run() {
    ticket_->SetCloser([weak = weak_from_this()] {
      if (auto self = weak.lock()) self->CloseNow();
    });
    headDeadline_ = std::chrono::steady_clock::now() + HeadTime();
    stream_.expires_at(headDeadline_);
    if (server_->IsBalancer(peer_)) {
      ReadProxyHeader();
    } else {
      ReadFirstBytes(false);
    }
  }

 private:
  // The server needs the room (or is at the end of its drain): the
  // operations end with an error and the session with them.
  void CloseNow() {
    error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
    stream_.close();
  }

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
      Send(server_->HandleBadHead(peer_, HeadProblem::kMalformed), false);
      return;
    }
    buffer_.consume(header.length);
    if (header.source) client_ = *header.source;
    if (!server_->Claim(*ticket_, client_)) return;
    ticket_->SetState(ConnectionState::kReading);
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
    ticket_->SetState(ConnectionState::kIdle);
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
          self->ticket_->SetState(ConnectionState::kReading);
          self->ReadHead();
        });
  }

  // Between requests of a kept connection: the next head's time starts
  // with its first byte.
  void AwaitNextRequest() {
    parser_.reset();
    if (buffer_.size() > 0) {
      headDeadline_ = std::chrono::steady_clock::now() + HeadTime();
      ticket_->SetState(ConnectionState::kReading);
      ReadHead();
      return;
    }
    buffer_.shrink_to_fit();
    stream_.expires_after(IdleTime());
    ReadFirstBytes(true);
  }

  // Whether the connection may carry another request after this one: a
  // kept connection has a cap on its requests and on its life, so holding
  // one for ever is not possible.
  bool MayKeepAlive() const {
    const ServerSettings& settings = server_->settings();
    return requests_ < settings.keepaliveRequests &&
           std::chrono::steady_clock::now() - opened_ <
               std::chrono::seconds(settings.keepaliveSeconds);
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
      Send(server_->HandleBadHead(client_, *problem), false);
      return;
    }
    ++requests_;
    const auto& head = parser_->get();
    const std::string method(head.method_string());
    const std::string target(head.target());
    const RequestFacts facts{method, target, client_};
    Answer answer = server_->Handle(facts);
    // A body the server does not read would be taken for the next request.
    const bool keepAlive =
        parser_->keep_alive() && parser_->is_done() && !answer.close && MayKeepAlive();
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
    if (answer.headOnly) {
      // The head alone: a file body would be serialized (and checked for an
      // open file) even when no byte of it is sent.
      auto response = std::make_shared<http::response<http::empty_body>>();
      Fill(*response, answer, keepAlive);
      response->content_length(file.size());
      Write(response, keepAlive);
      return;
    }
    // The whole download has a time bound from its size and the slowest
    // rate allowed, so a reader of a byte now and then cannot hold it.
    fileSize_ = file.size();
    const uint64_t minRate = std::max<uint32_t>(1, server_->settings().downloadMinBytesPerSecond);
    downloadDeadline_ = std::chrono::steady_clock::now() + WriteTime() +
                        std::chrono::seconds(fileSize_ / minRate + 1);
    auto response = std::make_shared<http::response<http::file_body>>();
    Fill(*response, answer, keepAlive);
    response->content_length(fileSize_);
    response->body() = std::move(file);
    Write(response, keepAlive);
  }

  // Writes piece by piece, each with its own deadline, so a slow but
  // living client can fetch a large file while a stalled one is dropped.
  template <typename Body>
  void Write(std::shared_ptr<http::response<Body>> response, bool keepAlive) {
    ticket_->SetState(ConnectionState::kWriting);
    auto serializer = std::make_shared<http::response_serializer<Body>>(*response);
    WriteSome(response, serializer, keepAlive);
  }

  template <typename Body>
  void WriteSome(std::shared_ptr<http::response<Body>> response,
                 std::shared_ptr<http::response_serializer<Body>> serializer, bool keepAlive) {
    const auto pieceDeadline = std::chrono::steady_clock::now() + WriteTime();
    stream_.expires_at(downloadDeadline_ ? std::min(pieceDeadline, *downloadDeadline_)
                                         : pieceDeadline);
    http::async_write_some(stream_, *serializer,
                           [self = shared_from_this(), response, serializer, keepAlive](
                               error_code error, size_t bytes) {
                             self->sent_ += bytes;
                             if (error) {
                               if (error == beast::error::timeout && self->downloadDeadline_ &&
                                   std::chrono::steady_clock::now() >= *self->downloadDeadline_) {
                                 self->server_->DownloadCut(self->client_, self->sent_,
                                                            self->fileSize_);
                               }
                               return;
                             }
                             if (!serializer->is_done()) {
                               self->WriteSome(response, serializer, keepAlive);
                             } else if (keepAlive && !self->server_->draining()) {
                               self->downloadDeadline_.reset();
                               self->sent_ = 0;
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
  std::unique_ptr<ConnectionTicket> ticket_;
  IpAddress peer_;
  IpAddress client_;
  std::chrono::steady_clock::time_point opened_;
  uint32_t requests_ = 0;
  std::chrono::steady_clock::time_point headDeadline_;
  std::optional<std::chrono::steady_clock::time_point> downloadDeadline_;
  uint64_t fileSize_ = 0;
  uint64_t sent_ = 0;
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
      std::make_shared<Session>(std::move(socket), server_, peer, std::move(ticket))->Run();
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
