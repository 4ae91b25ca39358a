// The server's counters, written out in the Prometheus text format.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>

class Metrics {
 public:
  Metrics();
  void TestStarted() { ++testsStarted_; }
  void TestRefused(std::string_view reason) { ++testsRefused_[std::string(reason)]; }
  /// `answered`: the client drew a port-unreachable; otherwise its ICMP is
  /// filtered (or its port was open from the start).
  void ProbeBurstEnded(std::string_view end, bool answered) {
    ++probeBursts_[{std::string(end), answered ? "answered" : "silent"}];
  }
  void HttpRequest(std::string_view path, unsigned code) {
    ++httpRequests_[{std::string(path), code}];
  }
  void ConnectionRefused(std::string_view reason) { ++connectionsRefused_[std::string(reason)]; }
  void SenderFailure() { ++senderFailures_; }
  void SenderOverran() { ++sendersOverran_; }
  void ConnectionEvicted() { ++connectionsEvicted_; }
  void DownloadCut() { ++downloadsCut_; }

  /// The text for /metrics with the gauges of this moment.
  std::string Render(uint32_t activeStreams, uint64_t streamBitsPerSecond) const;

 private:
  uint64_t testsStarted_ = 0;
  uint64_t senderFailures_ = 0;
  uint64_t sendersOverran_ = 0;
  uint64_t connectionsEvicted_ = 0;
  uint64_t downloadsCut_ = 0;
  std::map<std::string, uint64_t> testsRefused_;
  std::map<std::pair<std::string, std::string>, uint64_t> probeBursts_;  // end, icmp
  std::map<std::string, uint64_t> connectionsRefused_;
  std::map<std::pair<std::string, unsigned>, uint64_t> httpRequests_;
};
