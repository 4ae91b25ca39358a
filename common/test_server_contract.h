// What the controller and the operator's test server agree on, written
// once and included by both: the paths the controller asks for, the query
// its triggers carry, the two headers of the address probe (in the order
// the controller reads them) and the customer's UDP port, where the probe
// datagrams and the measurement stream arrive.
#pragma once

#include <cstdint>
#include <string_view>

inline constexpr std::string_view kAddressProbePath = "/ip/";
inline constexpr std::string_view kKillTriggerPath = "/iperfkill.php";
inline constexpr std::string_view kTestTriggerPath = "/iperftest.php";
inline constexpr std::string_view kFollowUpPath = "/dl/Quickrate.exe";
/// The query both triggers begin with; the test trigger adds the duration.
inline constexpr std::string_view kTriggerQuery = "?v=1.0";
inline constexpr std::string_view kDurationParameter = "t";

/// Sent first, then the network header, each as "Name: value".
inline constexpr std::string_view kClientAddressHeader = "Client-IP-Address";
inline constexpr std::string_view kNetworkHeader = "Network";

inline constexpr uint16_t kCustomerUdpPort = 5001;
