// One HTTP connection of the server: reads request heads with Beast's
// parser, answers every head that has come in one batch and writes the
// batch at once, each step within a deadline; errors end this session only.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <memory>

#include "test_server/ip_prefix.h"

class ConnectionTicket;
class TestServer;

/// Serves the connection `socket` from `peer` until it ends; the ticket
/// goes with it.
void StartHttpSession(boost::asio::ip::tcp::socket socket, std::shared_ptr<TestServer> server,
                      const IpAddress& peer, std::unique_ptr<ConnectionTicket> ticket);
