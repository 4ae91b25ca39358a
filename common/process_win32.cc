// common/process.h on Win32: CreateProcessA with the shell as a fallback,
// anonymous pipes for output, the Tool Help snapshot for image names.
#include <windows.h>
#include <shellapi.h>
#include <tlhelp32.h>

#include <algorithm>
#include <atomic>
#include <mutex>

#include "common/child_output.h"
#include "common/command_line.h"
#include "common/process.h"
#include "common/process_backend.h"

struct ChildProcess {
  HANDLE process = nullptr;
  int64_t processId = -1;   // -1 when started through the shell
  HANDLE output = nullptr;  // read end of the output pipe; null without one
  std::string buffered;     // read from the pipe but not yet handed out
};

namespace {

// SEE_MASK_NOCLOSEPROCESS | SEE_MASK_NOASYNC | SEE_MASK_FLAG_NO_UI: a
// process handle back, a finished launch, and no error dialog.
constexpr ULONG kShellMask = 0x540;
constexpr DWORD kReadChunk = 4096;

std::atomic<bool> pipeFailsForTests{false};

// Held from creating a pipe until the child's end of it is closed again, so
// a launch on another thread never inherits that end: the pipe would then
// stay open after the child has ended.
std::mutex launchMutex;

void CloseIfOpen(HANDLE& handle) {
  if (handle != nullptr && handle != INVALID_HANDLE_VALUE) CloseHandle(handle);
  handle = nullptr;
}

struct OutputPipe {
  HANDLE readEnd = nullptr;   // ours, not inheritable
  HANDLE writeEnd = nullptr;  // the child's standard output, inheritable
};

bool CreateOutputPipe(OutputPipe& pipe) {
  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE inheritableRead = nullptr;
  if (!CreatePipe(&inheritableRead, &pipe.writeEnd, &inheritable, 0)) return false;
  // The child must hold no handle to our end, or the pipe never breaks.
  BOOL duplicated = DuplicateHandle(GetCurrentProcess(), inheritableRead, GetCurrentProcess(),
                                    &pipe.readEnd, 0, FALSE, DUPLICATE_SAME_ACCESS);
  CloseHandle(inheritableRead);
  if (!duplicated) {
    CloseIfOpen(pipe.writeEnd);
    pipe.readEnd = nullptr;
    return false;
  }
  return true;
}

std::string Unquoted(std::string_view program) {
  if (program.empty() || program.front() != '"') return std::string(program);
  program.remove_prefix(1);
  size_t close = program.find('"');
  return std::string(close == std::string_view::npos ? program : program.substr(0, close));
}

// The shell's try: the file as named, with its own folder as the working
// directory when none is given and the name holds one.
HANDLE ShellLaunch(std::string_view program, std::string_view arguments,
                   std::string_view workingDirectory, int show, bool* started) {
  std::string file = Unquoted(program);
  std::string parameters(arguments);
  std::string directory(workingDirectory);
  if (directory.empty()) {
    size_t backslash = file.rfind('\\');
    if (backslash != std::string::npos && backslash > 0) directory = file.substr(0, backslash + 1);
  }
  SHELLEXECUTEINFOA info{};
  info.cbSize = sizeof info;
  info.fMask = kShellMask;
  info.lpFile = file.c_str();
  info.lpParameters = parameters.c_str();
  info.lpDirectory = directory.empty() ? nullptr : directory.c_str();
  info.nShow = show;
  *started = ShellExecuteExA(&info) != FALSE;
  return *started ? info.hProcess : nullptr;
}

LaunchResult Finish(HANDLE process, int64_t processId, HANDLE output, uint32_t flags) {
  // A shell launch may hand back no process (a document opened by a running
  // program); there is then nothing to wait for.
  if ((flags & LaunchWait) && process != nullptr) WaitForSingleObject(process, INFINITE);
  if (!(flags & LaunchKeep)) {
    CloseIfOpen(process);
    CloseIfOpen(output);
    return {true, nullptr};
  }
  auto* child = new ChildProcess;
  child->process = process;
  child->processId = processId;
  child->output = output;
  RegisterChild(child);
  return {true, child};
}

DWORD PipeBytes(ChildProcess* child) {
  DWORD available = 0;
  if (child->output == nullptr ||
      !PeekNamedPipe(child->output, nullptr, 0, nullptr, &available, nullptr)) {
    return 0;
  }
  return available;
}

using ProcessWalk = BOOL(WINAPI*)(HANDLE, PROCESSENTRY32*);

ProcessWalk LookUpWalk(HMODULE library, const char* name) {
  // Through the generic function type: a FARPROC cast straight to another
  // signature draws a warning.
  return reinterpret_cast<ProcessWalk>(reinterpret_cast<void (*)()>(GetProcAddress(library, name)));
}

std::string UpperCase(std::string text) {
  // The whole buffer; CharUpperA would stop at a zero byte.
  if (!text.empty()) CharUpperBuffA(text.data(), static_cast<DWORD>(text.size()));
  return text;
}

std::string BaseName(const char* path) {
  std::string name(path);
  size_t separator = name.find_last_of("\\/");
  return separator == std::string::npos ? name : name.substr(separator + 1);
}

}  // namespace

void SetOutputPipeFailureForTests(bool fail) { pipeFailsForTests = fail; }

LaunchResult LaunchProgram(std::string_view program, std::string_view arguments,
                           std::string_view workingDirectory, uint32_t flags) {
  std::string commandLine = BuildCommandLine(program, arguments);
  std::string directory(workingDirectory);
  const int show = (flags & LaunchHidden) ? SW_HIDE : SW_SHOWNORMAL;

  STARTUPINFOA startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESHOWWINDOW;
  startup.wShowWindow = static_cast<WORD>(show);
  DWORD creation = NORMAL_PRIORITY_CLASS;
  if (flags & LaunchHidden) creation |= DETACHED_PROCESS;

  std::unique_lock<std::mutex> launching(launchMutex);
  OutputPipe pipe;
  BOOL inherit = FALSE;
  if ((flags & LaunchKeep) && (flags & LaunchReadOutput) && !pipeFailsForTests.load() &&
      CreateOutputPipe(pipe)) {
    startup.dwFlags |= STARTF_USESTDHANDLES;
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = pipe.writeEnd;
    startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    creation &= ~static_cast<DWORD>(DETACHED_PROCESS);
    inherit = TRUE;
  }

  PROCESS_INFORMATION started{};
  BOOL created =
      CreateProcessA(nullptr, commandLine.data(), nullptr, nullptr, inherit, creation, nullptr,
                     directory.empty() ? nullptr : directory.c_str(), &startup, &started);
  // Once the child's end is closed here, reads fail instead of waiting when
  // the child has ended.
  CloseIfOpen(pipe.writeEnd);
  launching.unlock();

  if (created) {
    CloseHandle(started.hThread);
    return Finish(started.hProcess, started.dwProcessId, pipe.readEnd, flags);
  }
  CloseIfOpen(pipe.readEnd);
  if (flags & LaunchReadOutput) return {};

  bool shellStarted = false;
  HANDLE process = ShellLaunch(program, arguments, workingDirectory, show, &shellStarted);
  if (!shellStarted) return {};
  return Finish(process, -1, nullptr, flags);
}

bool ChildIsActive(ChildProcess* child) {
  if (child == nullptr) return false;
  if (child->process != nullptr && WaitForSingleObject(child->process, 0) == WAIT_TIMEOUT) {
    return true;
  }
  return child->output != nullptr && PendingOutputBytes(child) > 0;
}

uint32_t PendingOutputBytes(ChildProcess* child) {
  if (child == nullptr || child->output == nullptr) return 0;
  return static_cast<uint32_t>(child->buffered.size()) + PipeBytes(child);
}

int64_t ChildProcessId(ChildProcess* child) { return child ? child->processId : -1; }

std::string& BufferedOutput(ChildProcess* child) { return child->buffered; }

bool HasOutputPipe(ChildProcess* child) { return child->output != nullptr; }

// What is there already, else waits for one byte. False when the output
// has ended or the read failed.
bool FillBuffer(ChildProcess* child) {
  DWORD wanted = std::clamp<DWORD>(PipeBytes(child), 1, kReadChunk);
  char chunk[kReadChunk];
  DWORD got = 0;
  if (!ReadFile(child->output, chunk, wanted, &got, nullptr) || got == 0) return false;
  child->buffered.append(chunk, got);
  return true;
}

void WaitForChildEnd(ChildProcess* child) {
  if (child->process != nullptr) WaitForSingleObject(child->process, INFINITE);
}

void WaitForOutputOrEnd(ChildProcess* child, int milliseconds) {
  if (child->process != nullptr) {
    WaitForSingleObject(child->process, static_cast<DWORD>(milliseconds));
  } else {
    Sleep(static_cast<DWORD>(milliseconds));
  }
}

void DestroyChild(ChildProcess* child) {
  CloseIfOpen(child->process);
  CloseIfOpen(child->output);
  delete child;
}

void ConvertCapturedText(std::string& text) {
  // OEM to ANSI in place, over the whole length (a zero byte would stop
  // OemToCharA).
  if (!text.empty()) OemToCharBuffA(text.data(), text.data(), static_cast<DWORD>(text.size()));
}

uint32_t FindProcessByImageName(std::string_view imageName) {
  const std::string wanted = UpperCase(std::string(imageName));
  HMODULE kernel = LoadLibraryA("Kernel32.dll");
  if (kernel == nullptr) return 0;
  ProcessWalk first = LookUpWalk(kernel, "Process32First");
  ProcessWalk next = LookUpWalk(kernel, "Process32Next");
  uint32_t found = 0;
  HANDLE snapshot = INVALID_HANDLE_VALUE;
  if (first != nullptr && next != nullptr) snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPALL, 0);
  if (snapshot != INVALID_HANDLE_VALUE) {
    PROCESSENTRY32 entry{};
    // The size of this build's ANSI record: 296 bytes in a 32-bit program,
    // 304 in a 64-bit one, whose record the system refuses at 296.
    entry.dwSize = sizeof entry;
    for (BOOL more = first(snapshot, &entry); more; more = next(snapshot, &entry)) {
      entry.szExeFile[MAX_PATH - 1] = '\0';
      if (UpperCase(BaseName(entry.szExeFile)) == wanted) {
        found = entry.th32ProcessID;
        break;
      }
    }
    CloseHandle(snapshot);
  }
  FreeLibrary(kernel);
  return found;
}

bool EndProcessById(uint32_t processId) {
  HANDLE process = OpenProcess(PROCESS_TERMINATE, FALSE, processId);
  if (process == nullptr) return false;
  BOOL ended = TerminateProcess(process, 1);
  CloseHandle(process);
  return ended != FALSE;
}

void EndProcessByImageName(std::string_view imageName) {
  uint32_t processId = FindProcessByImageName(imageName);
  if (processId > 0) EndProcessById(processId);
}
