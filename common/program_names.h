// File names of the programs the controller and the relay start or end,
// with the platform's executable suffix.
#pragma once

#include <string>

#include "common/system.h"

inline std::string ExecutableName(const char* base) { return std::string(base) + kExeSuffix; }

inline std::string IperfImageName() { return ExecutableName("iperf"); }
inline std::string MeterImageName() { return ExecutableName("flowgauge"); }
inline std::string RelayImageName() { return ExecutableName("Benchrelay"); }
inline std::string FollowUpImageName() { return ExecutableName("Quickrate"); }
