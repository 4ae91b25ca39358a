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

}  // namespace

ProbeBurst::ProbeBurst(boost::asio::io_context& io, const IpAddress& target, uint16_t port,
                       std::string text, EndHandler onEnd)
    : socket_(io),
      timer_(io),
      target_(AsioAddress(target), port),
      text_(std::move(text)),
      onEnd_(std::move(onEnd)) {}

void ProbeBurst::Start() {
  boost::system::error_code error;
  socket_.open(target_.protocol(), error);
  // Connected, so an ICMP port-unreachable for a probe comes back as
  // ECONNREFUSED on this socket.
  if (!error) socket_.connect(target_, error);
  if (!error) socket_.non_blocking(true, error);
  if (error) {
    outcome_.error = error.message();
    Finish("failed");
    return;
  }
  deadline_ = std::chrono::steady_clock::now() + kLimit;
  SendOne();
}

void ProbeBurst::SendOne() {
  boost::system::error_code error;
  socket_.send(boost::asio::buffer(text_), 0, error);
  ++outcome_.sent;
  // An earlier probe's refusal, reported by this send instead of the
  // probe going out: the port is closed.
  const bool refused = error == boost::asio::error::connection_refused;
  if (refused) {
    ++outcome_.refused;
    inARow_ = 0;
    if (outcome_.delivered > 0) {
      Finish("closed");
      return;
    }
  }
  timer_.expires_after(kInterval);
  timer_.async_wait([self = shared_from_this(), refused](const boost::system::error_code& waited) {
    if (waited || self->finished_) return;
    if (!refused) {
      self->Judge();
    } else if (std::chrono::steady_clock::now() >= self->deadline_) {
      self->Finish("time_limit");
    } else {
      self->SendOne();
    }
  });
}

void ProbeBurst::Judge() {
  int pending = 0;
  socklen_t size = sizeof(pending);
  getsockopt(socket_.native_handle(), SOL_SOCKET, SO_ERROR, &pending, &size);
  if (pending == ECONNREFUSED) {
    ++outcome_.refused;
    inARow_ = 0;
    if (outcome_.delivered > 0) {
      Finish("closed");
      return;
    }
  } else {
    ++outcome_.delivered;
    if (++inARow_ >= kOpenInARow) {
      Finish("open");
      return;
    }
  }
  if (std::chrono::steady_clock::now() >= deadline_) {
    Finish("time_limit");
    return;
  }
  SendOne();
}

void ProbeBurst::Stop(const std::string& end) {
  if (!finished_) Finish(end);
}

void ProbeBurst::Finish(const std::string& end) {
  finished_ = true;
  outcome_.end = end;
  timer_.cancel();
  boost::system::error_code ignored;
  socket_.close(ignored);
  if (onEnd_) {
    EndHandler onEnd = std::move(onEnd_);
    onEnd(outcome_);
  }
}
