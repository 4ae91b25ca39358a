// Test support: a TCP client from a loopback address of the test's choice,
// so that one test can act as many customers of a server on 127.0.0.1.
#pragma once

#include <string>

namespace testsupport {

/// A connection from `from` (127.0.0.x) to 127.0.0.1:`port` whose reads
/// wait at most 5 s; -1 when it could not be made (errno says why). The
/// caller closes it.
int ConnectFrom(const std::string& from, int port);

/// Sends `bytes` on a new connection from `from` and reads until the server
/// closes it (or a read waits 5 s): all the server answered, empty when no
/// connection was made.
std::string ExchangeFrom(const std::string& from, int port, const std::string& bytes);

}  // namespace testsupport
