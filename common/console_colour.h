// How a console colour attribute looks on an ANSI terminal.
#pragma once

#include <cstdint>
#include <string>

/// The SGR escape for a Windows attribute (foreground + 16 x background);
/// 14 gives bright yellow "\x1b[93m", 12 bright red, 10 bright green, 7 grey.
std::string AnsiColourSequence(int32_t foreground, int32_t background);

/// The OSC 0 sequence that sets a terminal's window title.
std::string AnsiTitleSequence(std::string_view title);
