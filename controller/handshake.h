// The controller's third stage: proving that UDP port 5001 is reachable.
#pragma once

#include <cstddef>
#include <string>

#include "controller/run_record.h"

/// Copies at most the first 10 bytes of a datagram over the start of the
/// buffer; the rest of the buffer keeps what an earlier datagram left.
void StoreDatagram(unsigned char (&buffer)[10], const char* datagram, size_t length);

/// The buffer's bytes up to its first zero byte, at most all 10.
std::string DatagramText(const unsigned char (&buffer)[10]);

/// Returns only when the probe datagram arrived; otherwise the program ends
/// through the fatal exit or the failure report.
void RunPortHandshake(TestSession& session);
