#include "test_server/http_session.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "test_server/answer_bytes.h"
#include "test_server/proxy_header.h"
#include "test_server/request_head.h"
#include "test_server/server.h"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

namespace {

// A read of a head begun takes at least this much room, at most the larger.
constexpr size_t kLeastRead = 512;
constexpr size_t kMostRead = 16384;
// An idle connection keeps no more room for its answers than this.
constexpr size_t kKeptAnswerRoom = 512;
// Answers of a batch past this go out before more heads are read.
constexpr size_t kBatchLimit = 65536;

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket socket, std::shared_ptr<TestServer> server, const IpAddress& peer,
          std::unique_ptr<ConnectionTicket> ticket)
      : socket_(std::move(socket)),
        watchdog_(socket_.get_executor()),
        server_(std::move(server)),
        ticket_(std::move(ticket)),
        peer_(peer),
        client_(peer),
        opened_(Clock::now()) {}

  void Run() {
    ticket_->SetCloser([weak = weak_from_this()] {
      if (auto self = weak.lock()) self->CloseNow();
    });
    headDeadline_ = opened_ + HeadTime();
    SetDeadline(headDeadline_);
    // Bytes left waiting are read at once, without a wait (see ReadWaiting).
    error_code ignored;
    socket_.non_blocking(true, ignored);
    if (server_->IsBalancer(peer_)) {
      ReadProxyHeader();
    } else {
      ReadFirstBytes(false);
    }
  }

 private:
  using Parser = http::request_parser<http::empty_body>;

  // The follow-up file of a GET: sent once the answers before it are out.
  struct PendingFile {
    std::string method;
    std::string target;
    Answer answer;
    bool keepAlive = false;
  };

  // The server needs the room (or is at the end of its drain), or a
  // deadline passed: the operations end with an error and the session
  // with them.
  void CloseNow() {
    error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
    watchdog_.cancel();
  }

  // One timer watches every step. Moving the deadline later costs nothing:
  // the timer wakes at the earlier time, looks again and sleeps on.
  void SetDeadline(Clock::time_point at) {
    deadline_ = at;
    if (watching_ && at >= armedFor_) return;
    watching_ = true;
    armedFor_ = at;
    watchdog_.expires_at(at);
    watchdog_.async_wait([weak = weak_from_this()](error_code error) {
      auto self = weak.lock();
      if (!error && self) self->OnWatchdog();
    });
  }

  void OnWatchdog() {
    watching_ = false;
    if (Clock::now() < deadline_) {
      SetDeadline(deadline_);
      return;
    }
    timedOut_ = true;
    CloseNow();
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

  void ReadProxyHeader() {
    socket_.async_read_some(buffer_.prepare(kLongestProxyHeader - buffer_.size()),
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
      Queue(server_->HandleBadHead(peer_, HeadProblem::kMalformed), false);
      Continue();
      return;
    }
    buffer_.consume(header.length);
    if (header.source) client_ = *header.source;
    if (!server_->Claim(*ticket_, client_)) return;
    ticket_->SetState(ConnectionState::kReading);
    ParseBuffer(Clock::now());
    Continue();
  }

  // An idle connection holds no parser and no buffer: the first bytes of
  // a request go into a small array of the session and are parsed from
  // there; only a head that does not fit is kept in the buffer.
  // `headClockFromHere`: the head's time starts with these bytes (a kept
  // connection's next request), not with the connect.
  void ReadFirstBytes(bool headClockFromHere) {
    ticket_->SetState(ConnectionState::kIdle);
    socket_.async_read_some(
        asio::buffer(firstBytes_),
        [self = shared_from_this(), headClockFromHere](error_code error, size_t bytes) {
          if (error) return;
          self->moreWaiting_ = bytes == self->firstBytes_.size();
          self->OnFirstBytes(bytes, headClockFromHere);
        });
  }

  void OnFirstBytes(size_t bytes, bool headClockFromHere) {
    const auto now = Clock::now();
    if (headClockFromHere) headDeadline_ = now + HeadTime();
    // Still counted idle while the heads of this read are answered: the
    // state is looked at only between handlers, and a head not complete
    // here is marked as being read when more of it is awaited.
    const std::string_view got(firstBytes_.data(), bytes);
    const size_t used = Parse(got, now);
    if (used < got.size() && !closing_) {
      auto room = buffer_.prepare(got.size() - used);
      std::memcpy(room.data(), got.data() + used, got.size() - used);
      buffer_.commit(got.size() - used);
    }
    Continue();
  }

  // More of a head begun.
  void ReadMore() {
    ticket_->SetState(ConnectionState::kReading);
    SetDeadline(headDeadline_);
    const size_t room = std::clamp(buffer_.capacity() - buffer_.size(), kLeastRead, kMostRead);
    socket_.async_read_some(buffer_.prepare(room),
                            [self = shared_from_this(), room](error_code error, size_t bytes) {
                              if (error) return;
                              self->moreWaiting_ = bytes == room;
                              self->buffer_.commit(bytes);
                              self->ParseBuffer(Clock::now());
                              self->Continue();
                            });
  }

  void ParseBuffer(Clock::time_point now) {
    const auto data = buffer_.cdata();
    buffer_.consume(Parse({static_cast<const char*>(data.data()), data.size()}, now));
  }

  // Answers every whole head in `bytes` (into the answers to write) until
  // one ends the connection or asks for the follow-up file; the bytes used.
  size_t Parse(std::string_view bytes, Clock::time_point now) {
    size_t used = 0;
    while (!closing_ && !pendingFile_) {
      if (!parser_) {
        if (used == bytes.size()) break;
        parser_ = std::make_unique<Parser>();
        parser_->header_limit(kHeadLimit);
        // A pipelined head's time starts with its bytes.
        if (used > 0) headDeadline_ = now + HeadTime();
      }
      error_code error;
      const std::string_view rest = bytes.substr(used);
      used += parser_->put(asio::buffer(rest.data(), rest.size()), error);
      if (error == http::error::need_more) break;
      if (error) {
        BadHead(error, rest);
        break;
      }
      OnHead(now);
      parser_.reset();
    }
    return used;
  }

  void BadHead(error_code error, std::string_view bytes) {
    parser_.reset();
    const std::optional<HeadProblem> problem = HeadProblemOf(error);
    if (!problem) {
      closing_ = true;
      return;
    }
    if (StartsLikeProxyHeader(bytes)) server_->ConnectionRefused(peer_, "proxy_header");
    Queue(server_->HandleBadHead(client_, *problem), false);
  }

  // Whether the connection may carry another request after this one: a
  // kept connection has a cap on its requests and on its life, so holding
  // one for ever is not possible.
  bool MayKeepAlive(Clock::time_point now) const {
    const ServerSettings& settings = server_->settings();
    return requests_ < settings.keepaliveRequests &&
           now - opened_ < std::chrono::seconds(settings.keepaliveSeconds);
  }

  void OnHead(Clock::time_point now) {
    ++requests_;
    const auto& head = parser_->get();
    const RequestFacts facts{head.method_string(), head.target(), client_};
    Answer answer = server_->Handle(facts);
    // A body the server does not read would be taken for the next request.
    const bool keepAlive =
        parser_->keep_alive() && parser_->is_done() && !answer.close && MayKeepAlive(now);
    if (answer.action != RequestAction::kSendFollowUp) {
      Queue(answer, keepAlive);
    } else if (answer.headOnly) {
      QueueFileHead(facts, answer, keepAlive);
    } else {
      pendingFile_ = std::make_unique<PendingFile>(PendingFile{
          std::string(facts.method), std::string(facts.target), std::move(answer), keepAlive});
    }
  }

  void Queue(const Answer& answer, bool keepAlive) {
    AppendAnswerBytes(out_, answer, keepAlive);
    if (!keepAlive) closing_ = true;
  }

  // The head alone, with the file's length: no byte of the file is read.
  void QueueFileHead(const RequestFacts& facts, const Answer& answer, bool keepAlive) {
    http::file_body::value_type file;
    error_code error;
    file.open(server_->settings().followUp.c_str(), beast::file_mode::scan, error);
    if (error) {
      Queue(server_->FollowUpMissing(facts, error.message()), keepAlive);
      return;
    }
    AppendAnswerBytes(out_, answer, keepAlive, file.size());
    if (!keepAlive) closing_ = true;
  }

  // What comes next: the answers waiting, the file, the end, more of a
  // head begun, or the wait for the next request.
  void Continue() {
    while (!out_.empty() && moreWaiting_ && !closing_ && !pendingFile_ &&
           out_.size() < kBatchLimit && ReadWaiting()) {
    }
    if (!out_.empty()) {
      WriteAnswers();
    } else if (pendingFile_) {
      SendFile();
    } else if (closing_) {
      EndSending();
    } else if (!parser_ && buffer_.size() > 0) {
      // Heads sent after a follow-up file that could not be opened: they
      // are here already, so they are answered now, not after a read.
      const auto now = Clock::now();
      headDeadline_ = now + HeadTime();
      ParseBuffer(now);
      Continue();
    } else if (parser_) {
      ReadMore();
    } else {
      AwaitNextRequest();
    }
  }

  // A read that filled its room left more behind, most likely heads sent
  // in one go: they are read now, without a wait, and answered in the same
  // batch. False when nothing more was there.
  bool ReadWaiting() {
    moreWaiting_ = false;
    const size_t room = std::clamp(buffer_.capacity() - buffer_.size(), kLeastRead, kMostRead);
    error_code error;
    const size_t bytes = socket_.read_some(buffer_.prepare(room), error);
    // Nothing there, or an error the next read meets again.
    if (error) return false;
    moreWaiting_ = bytes == room;
    buffer_.commit(bytes);
    ParseBuffer(Clock::now());
    return true;
  }

  // Between requests of a kept connection: the next head's time starts
  // with its first byte.
  void AwaitNextRequest() {
    buffer_.shrink_to_fit();
    if (out_.capacity() > kKeptAnswerRoom) std::string().swap(out_);
    SetDeadline(Clock::now() + IdleTime());
    ReadFirstBytes(true);
  }

  void EndSending() {
    error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_send, ignored);
  }

  // The answers of a batch in one write, piece by piece, each with its own
  // deadline.
  void WriteAnswers() {
    ticket_->SetState(ConnectionState::kWriting);
    SetDeadline(Clock::now() + WriteTime());
    socket_.async_write_some(asio::buffer(out_.data() + written_, out_.size() - written_),
                             [self = shared_from_this()](error_code error, size_t bytes) {
                               if (error) return;
                               self->written_ += bytes;
                               if (self->written_ < self->out_.size()) {
                                 self->WriteAnswers();
                                 return;
                               }
                               self->out_.clear();
                               self->written_ = 0;
                               // While draining, a kept connection ends with what it has had.
                               if (self->server_->draining()) {
                                 self->closing_ = true;
                                 if (self->pendingFile_) self->pendingFile_->keepAlive = false;
                               }
                               self->Continue();
                             });
  }

  void SendFile() {
    const std::unique_ptr<PendingFile> taken = std::move(pendingFile_);
    PendingFile& pending = *taken;
    const RequestFacts facts{pending.method, pending.target, client_};
    http::file_body::value_type file;
    error_code error;
    file.open(server_->settings().followUp.c_str(), beast::file_mode::scan, error);
    if (error) {
      Queue(server_->FollowUpMissing(facts, error.message()), pending.keepAlive);
      Continue();
      return;
    }
    // The whole download has a time bound from its size and the slowest
    // rate allowed, so a reader of a byte now and then cannot hold it.
    fileSize_ = file.size();
    const uint64_t minRate = std::max<uint32_t>(1, server_->settings().downloadMinBytesPerSecond);
    downloadDeadline_ = Clock::now() + WriteTime() + std::chrono::seconds(fileSize_ / minRate + 1);
    auto response = std::make_shared<http::response<http::file_body>>();
    response->result(pending.answer.status);
    response->version(11);
    for (const auto& [name, value] : pending.answer.fields) response->insert(name, value);
    response->keep_alive(pending.keepAlive);
    response->content_length(fileSize_);
    response->body() = std::move(file);
    ticket_->SetState(ConnectionState::kWriting);
    auto serializer = std::make_shared<http::response_serializer<http::file_body>>(*response);
    WriteFileSome(response, serializer, pending.keepAlive);
  }

  // Piece by piece, each with its own deadline within the download's, so
  // a slow but living client can fetch a large file while a stalled one
  // is dropped.
  void WriteFileSome(std::shared_ptr<http::response<http::file_body>> response,
                     std::shared_ptr<http::response_serializer<http::file_body>> serializer,
                     bool keepAlive) {
    SetDeadline(std::min(Clock::now() + WriteTime(), *downloadDeadline_));
    http::async_write_some(socket_, *serializer,
                           [self = shared_from_this(), response, serializer, keepAlive](
                               error_code error, size_t bytes) {
                             self->sent_ += bytes;
                             if (error) {
                               if (self->timedOut_ && Clock::now() >= *self->downloadDeadline_) {
                                 self->server_->DownloadCut(self->client_, self->sent_,
                                                            self->fileSize_);
                               }
                               return;
                             }
                             if (!serializer->is_done()) {
                               self->WriteFileSome(response, serializer, keepAlive);
                             } else if (keepAlive && !self->server_->draining()) {
                               self->downloadDeadline_.reset();
                               self->sent_ = 0;
                               const auto now = Clock::now();
                               if (self->buffer_.size() > 0)
                                 self->headDeadline_ = now + self->HeadTime();
                               self->ParseBuffer(now);
                               self->Continue();
                             } else {
                               self->EndSending();
                             }
                           });
  }

  tcp::socket socket_;
  asio::steady_timer watchdog_;
  Clock::time_point deadline_;
  Clock::time_point armedFor_;
  bool watching_ = false;
  bool timedOut_ = false;
  std::array<char, 64> firstBytes_;
  beast::flat_buffer buffer_;  // bytes of heads not yet parsed
  // Only while a head is read: an idle connection does not hold one.
  std::unique_ptr<Parser> parser_;
  std::string out_;  // answers waiting to be written
  size_t written_ = 0;
  bool closing_ = false;                      // the connection ends after what is queued
  bool moreWaiting_ = false;                  // the last read filled its room
  std::unique_ptr<PendingFile> pendingFile_;  // an idle connection holds none
  std::shared_ptr<TestServer> server_;
  std::unique_ptr<ConnectionTicket> ticket_;
  IpAddress peer_;
  IpAddress client_;
  Clock::time_point opened_;
  uint32_t requests_ = 0;
  Clock::time_point headDeadline_;
  std::optional<Clock::time_point> downloadDeadline_;
  uint64_t fileSize_ = 0;
  uint64_t sent_ = 0;
};

}  // namespace

void StartHttpSession(tcp::socket socket, std::shared_ptr<TestServer> server, const IpAddress& peer,
                      std::unique_ptr<ConnectionTicket> ticket) {
  std::make_shared<Session>(std::move(socket), std::move(server), peer, std::move(ticket))->Run();
}
