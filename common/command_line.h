// Command-line texts: how a launch builds one and how one is split again.
#pragma once

#include <string>
#include <string_view>
#include <vector>

/// The launch command line: the program in double quotes (unless it already
/// begins with one), then one space and the arguments when there are any.
std::string BuildCommandLine(std::string_view program, std::string_view arguments);

/// Splits a command line into arguments by the Windows C runtime rules
/// (spaces and tabs separate, quotes group, backslashes escape quotes).
std::vector<std::string> SplitCommandLineArguments(std::string_view commandLine);

/// The controller's first parameter: tokens cut at runs of spaces only; a
/// token that begins with a quote runs to the next quote (quotes left out);
/// the first token, the program, is skipped.
std::string FirstParameterOfCommandLine(std::string_view commandLine);
