// What the shared process code (process_common.cc) needs of each
// platform's child-process record (process_posix.cc, process_win32.cc).
// Internal to common/.
#pragma once

#include <string>

#include "common/process.h"

/// Read from the child's pipe but not yet handed out.
std::string& BufferedOutput(ChildProcess* child);
bool HasOutputPipe(ChildProcess* child);
/// Moves more of the pipe into the buffer, waiting for it; false at the
/// end of the output.
bool FillBuffer(ChildProcess* child);
/// Blocks until the child has ended.
void WaitForChildEnd(ChildProcess* child);
/// Blocks until output is readable or the child has ended, at most this long.
void WaitForOutputOrEnd(ChildProcess* child, int milliseconds);
/// Closes the record's handles and frees it.
void DestroyChild(ChildProcess* child);
/// Captured text in the code page the programs use (OEM to ANSI on Windows).
void ConvertCapturedText(std::string& text);

/// Records a kept child, so that ReleaseChild frees each record exactly once.
void RegisterChild(ChildProcess* child);
