// The probe datagrams after a kill trigger: one every 100 ms to the
// client's port, until the port took a probe and then closed (the
// controller's handshake read it and let the port go), three probes in a
// row got through (something else holds the port open), or 10 s passed.
// It must not go on: a probe reaching the relay's iperf, which takes the
// port next, would count as a test stream.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "test_server/ip_prefix.h"

struct ProbeOutcome {
  int sent = 0;
  int delivered = 0;
  int refused = 0;
  std::string end;    // "closed", "open", "time_limit", "replaced", "stopped" or "failed"
  std::string error;  // for "failed"
};

class ProbeBurst : public std::enable_shared_from_this<ProbeBurst> {
 public:
  using EndHandler = std::function<void(const ProbeOutcome&)>;

  ProbeBurst(boost::asio::io_context& io, const IpAddress& target, uint16_t port, std::string text,
             EndHandler onEnd);
  void Start();
  /// Ends the burst before its time with `end` as the cause.
  void Stop(const std::string& end);

  static constexpr std::chrono::milliseconds kInterval{100};
  static constexpr std::chrono::seconds kLimit{10};
  static constexpr int kOpenInARow = 3;

 private:
  void SendOne();
  void Judge();
  void Finish(const std::string& end);

  boost::asio::ip::udp::socket socket_;
  boost::asio::steady_timer timer_;
  boost::asio::ip::udp::endpoint target_;
  std::string text_;
  EndHandler onEnd_;
  std::chrono::steady_clock::time_point deadline_;
  int inARow_ = 0;
  bool finished_ = false;
  ProbeOutcome outcome_;
};
