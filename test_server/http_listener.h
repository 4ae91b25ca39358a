// The HTTP side of the server: a listener that accepts and a session per
// connection, each step with a deadline; errors end that session only.
#pragma once

#include <boost/asio/io_context.hpp>
#include <memory>
#include <string>

class TestServer;

/// Listens on the settings' address and accepts until the server drains.
/// The bound "ADDRESS:PORT" (a port of 0 picks a free one), or empty with
/// `error` set.
std::string StartHttpListener(boost::asio::io_context& io,
                              const std::shared_ptr<TestServer>& server, std::string& error);
