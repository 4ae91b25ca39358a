// How the relay reads iperf 2's report: the loss colour of a line, the
// summary line that ends a test and the line that begins one. The classic
// 2.0.x layout and the 2.1.x/2.2.x layout are both understood; no I/O here.
#pragma once

#include <cstdint>
#include <string_view>

/// 10 (light green) for a report line without lost datagrams, 12 (light
/// red) for one with losses, 7 (light grey) for any line that is not a
/// report line (no "sec" or no "/").
int32_t ReportLineColour(std::string_view line);

/// True for the summary line of a whole test: its interval starts at zero
/// ("  0.0-", "0.00-" or "0.0000-"), ends above 2 seconds and the line has
/// the lost/total pair ("/").
bool IsFinalSummary(std::string_view line);

/// True for the line iperf prints when a sender connects, which begins a
/// new test: "local 0.0.0.0" (2.0.x) or the peer line with the real local
/// address ("local ", " port " and " connected with ").
bool IsNewTestLine(std::string_view line);
