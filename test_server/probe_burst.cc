#include "test_server/probe_burst.h"

#include <sys/socket.h>

#include <boost/asio/ip/address.hpp>
#include <cerrno>

namespace {

boost::asio::ip::address AsioAddress(const IpAddress& address) {
  if (address.v4) {
    boost::asio::ip::address_v4::bytes_type bytes;
    std::copy_n(address.bytes.begin(), 4, bytes.begin());
    return boost::asio::ip::address_v4(bytes);
  }
  boost::asio::ip::address_v6::bytes_type bytes;
  std::copy(address.bytes.begin(), address.bytes.end(), bytes.begin());
  return boost::asio::ip::address_v6(bytes);
}

// A port-unreachable that came in but has not been read as an error yet.
bool TakePendingRefusal(boost::asio::ip::udp::socket& socket) {
  int pending = 0;
  socklen_t size = sizeof(pending);
  return getsockopt(socket.native_handle(), SOL_SOCKET, SO_ERROR, &pending, &size) == 0 &&
         pending == ECONNREFUSED;
}

// ICMP errors of the path rather than of the port (a router's host or
// network unreachable): they say nothing about the port, and the burst
// goes on.
bool IsPassingNetworkError(const boost::system::error_code& error) {
  return error == boost::asio::error::host_unreachable ||
         error == boost::asio::error::network_unreachable ||
         error == boost::asio::error::network_down || error == boost::asio::error::timed_out ||
         error == boost::asio::error::connection_reset;
}

}  // namespace

ProbeBurst::ProbeBurst(boost::asio::io_context& io, const IpAddress& target, uint16_t port,
                       std::string text, std::chrono::seconds window, EndHandler onEnd)
    : socket_(io),
      timer_(io),
      target_(AsioAddress(target), port),
      text_(std::move(text)),
      onEnd_(std::move(onEnd)),
      startedAt_(ProbeRule::Clock::now()),
      rule_(startedAt_, window) {}

void ProbeBurst::Start() {
  boost::system::error_code error;
  socket_.open(target_.protocol(), error);
  // Connected, so an ICMP port-unreachable for a probe comes back as
  // ECONNREFUSED on this socket.
  if (!error) socket_.connect(target_, error);
  if (!error) socket_.non_blocking(true, error);
  if (error) {
    rule_.Stop("failed");
    Finish("failed", error.message());
    return;
  }
  AwaitRefusal();
  Carry(rule_.Start(ProbeRule::Clock::now()));
}

// A receive that ends when a port-unreachable arrives, so the rule learns
// of it at once; the client has nothing to say on this socket, and
// whatever comes is dropped.
void ProbeBurst::AwaitRefusal() {
  socket_.async_receive(
      boost::asio::buffer(ignored_),
      [self = shared_from_this()](const boost::system::error_code& error, std::size_t) {
        if (self->finished_ || error == boost::asio::error::operation_aborted) return;
        if (error == boost::asio::error::connection_refused) {
          self->Carry(self->rule_.Refused(ProbeRule::Clock::now()));
          if (self->finished_) return;
        } else if (error && !IsPassingNetworkError(error)) {
          self->rule_.Stop("failed");
          self->Finish("failed", error.message());
          return;
        }
        self->AwaitRefusal();
      });
}

void ProbeBurst::Carry(const ProbeRule::Step& step) {
  if (finished_) return;
  if (!step.end.empty()) {
    Finish(std::string(step.end));
    return;
  }
  if (step.send) {
    boost::system::error_code error;
    socket_.send(boost::asio::buffer(text_), 0, error);
    // A refusal that came in between the rule's decision and this send
    // makes the send report it instead of sending: send once more.
    if (error == boost::asio::error::connection_refused) {
      socket_.send(boost::asio::buffer(text_), 0, error);
    }
  }
  timer_.expires_at(step.wakeAt);
  timer_.async_wait([self = shared_from_this()](const boost::system::error_code& waited) {
    if (waited || self->finished_) return;
    const auto now = ProbeRule::Clock::now();
    // A refusal the receive has not reported yet counts before the rule
    // decides what comes next.
    if (TakePendingRefusal(self->socket_)) {
      const ProbeRule::Step step = self->rule_.Refused(now);
      if (!step.end.empty()) {
        self->Carry(step);
        return;
      }
    }
    self->Carry(self->rule_.Wake(now));
  });
}

void ProbeBurst::Stop(const std::string& end) {
  if (finished_) return;
  rule_.Stop(end);
  Finish(end);
}

void ProbeBurst::Finish(const std::string& end, const std::string& error) {
  finished_ = true;
  ProbeOutcome outcome;
  outcome.sent = rule_.counts().sent;
  outcome.delivered = rule_.counts().delivered;
  outcome.refused = rule_.counts().refused;
  outcome.answered = rule_.answered();
  outcome.lasted =
      std::chrono::duration_cast<std::chrono::milliseconds>(ProbeRule::Clock::now() - startedAt_);
  outcome.end = end;
  outcome.error = error;
  timer_.cancel();
  boost::system::error_code ignored;
  socket_.close(ignored);
  if (onEnd_) {
    EndHandler onEnd = std::move(onEnd_);
    onEnd(outcome);
  }
}
