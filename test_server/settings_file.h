// The settings file as the server reads it at start and on SIGHUP: one
// loader, so both refuse the same files for the same reasons.
#pragma once

#include <string>
#include <variant>

#include "test_server/server_settings.h"

/// The settings of the file at `path`, or a message naming the file and
/// the line: a path that is no regular file (a directory, say), a file
/// that cannot be read, a bad or hurtful line, an iperf that is missing or
/// not executable.
std::variant<ServerSettings, std::string> LoadServerSettings(const std::string& path);
