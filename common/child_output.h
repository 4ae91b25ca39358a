// Cutting a child's buffered output into lines, the same on both platforms.
#pragma once

#include <string>

/// Moves the first LF-ended line out of `buffered` into `line` (without the
/// LF); false, with nothing moved, while no line is complete.
bool TakeBufferedLine(std::string& buffered, std::string& line);

/// Removes every CR, wherever it stands: CR LF and LF give the same lines.
void DropCarriageReturns(std::string& line);
