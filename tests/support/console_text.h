// Test support: how the tests read what a console showed: escapes taken
// out, lines as the console shows them, titles, and escapes the console
// layer never writes.
#pragma once

#include <string>
#include <vector>

namespace testsupport {

/// Text without ANSI colour, cursor and OSC title sequences.
std::string StripEscapes(const std::string& text);

/// Lines of console output (or of a log) as a console shows them, escapes
/// removed: cut at every LF, a CR before it dropped; no empty last line.
/// The programs end their lines with CR LF, but iperf's standard error
/// reaches the same console with LF alone.
std::vector<std::string> ConsoleLines(const std::string& output);

/// Every escape sequence of the output that is not one the console layer
/// writes (a colour "ESC [ n;n m", or a title "ESC ] 0 ; text BEL" whose text
/// holds no control byte), as a description; empty when there is none.
std::vector<std::string> ForeignEscapes(const std::string& output);

/// True once the console output of one test (escapes removed) shows
/// `prompt` and iperf's report up to its final summary: the first interval
/// line and the summary both start at 0.0 ("[  1] 0.0000-"). The summary may
/// come just after the prompt; a key typed before it would end iperf first.
bool PromptAfterReportShown(const std::string& output, const std::string& prompt);

/// The texts of the title sequences, in order.
std::vector<std::string> Titles(const std::string& output);

}  // namespace testsupport
