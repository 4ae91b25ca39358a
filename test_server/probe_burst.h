// The probe datagrams after a kill trigger, sent as ProbeRule decides: a
// socket connected to the client's port, whose ICMP port-unreachables come
// back as refused receives, and one timer.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <array>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "test_server/ip_prefix.h"
#include "test_server/probe_rule.h"

struct ProbeOutcome {
  int sent = 0;
  int delivered = 0;
  int refused = 0;
  bool answered = false;  // the client drew a port-unreachable at all
  std::chrono::milliseconds lasted{0};
  std::string end;    // "closed", "open", "time_limit", "replaced", "stopped" or "failed"
  std::string error;  // for "failed"
};

class ProbeBurst : public std::enable_shared_from_this<ProbeBurst> {
 public:
  using EndHandler = std::function<void(const ProbeOutcome&)>;

  ProbeBurst(boost::asio::io_context& io, const IpAddress& target, uint16_t port, std::string text,
             std::chrono::seconds window, EndHandler onEnd);
  void Start();
  /// Ends the burst before its time with `end` as the cause.
  void Stop(const std::string& end);

 private:
  void Carry(const ProbeRule::Step& step);
  void AwaitRefusal();
  void Finish(const std::string& end, const std::string& error = "");

  boost::asio::ip::udp::socket socket_;
  boost::asio::steady_timer timer_;
  boost::asio::ip::udp::endpoint target_;
  std::string text_;
  EndHandler onEnd_;
  ProbeRule::Clock::time_point startedAt_;
  ProbeRule rule_;
  std::array<char, 64> ignored_{};
  bool finished_ = false;
};
