// Reading the address probe's answer: the public address and the network.
#pragma once

#include <string>
#include <string_view>

#include "controller/run_record.h"

/// Line k (from 1) of a text cut at every CR; every line after the first
/// begins with the LF of the previous end; empty beyond the last.
std::string ResponseLine(std::string_view text, int k);

/// The text between the first and the second space, or from the first space
/// to the end; empty without a space.
std::string SecondWord(std::string_view line);

/// Walks session.probeResponse line by line: "Client-IP-Address" lines set
/// publicAddress, the first "Network" line sets networkName and ends the
/// walk, an empty line ends it.
void WalkProbeHeaders(TestSession& session);
