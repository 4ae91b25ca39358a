// controller/platform_query.h on Win32: the version query, the local clock
// and the duration dialog.
#include <windows.h>

#include "controller/platform_query.h"
#include "controller/wide_text_win32.h"

// Big5 bytes of the prompt; split where a hex escape would swallow the digits.
const char kDurationPrompt[] =
    "\xbd\xd0\xbf\xe9\xa4J\xb4\xfa\xb8\xd5\xac\xed\xbc\xc6("
    "\xb3\xcc\xb5u\xb4\xfa\xb8\xd5\xae\xc9\xb6\xa1"
    "60\xac\xed)";

namespace {

constexpr char kDialogClass[] = "LinecheckDurationDialog";
constexpr int kDialogWidth = 300;
constexpr int kDialogHeight = 130;
constexpr int kPromptId = 101;
constexpr int kEditId = 102;

struct DialogState {
  HWND edit = nullptr;
  bool done = false;
  std::string answer;  // stays empty on cancel
};

std::string WindowText(HWND window) {
  int length = GetWindowTextLengthA(window);
  if (length <= 0) return {};
  std::string text(static_cast<size_t>(length) + 1, '\0');
  int got = GetWindowTextA(window, text.data(), length + 1);
  text.resize(got > 0 ? static_cast<size_t>(got) : 0);
  return text;
}

// Ends the dialog. A message sent from elsewhere (a click by an accessibility
// tool, a close request) is handled inside GetMessage, which would then go
// on waiting: a posted message wakes the loop.
void EndDialogWith(HWND window, DialogState* state) {
  state->done = true;
  PostMessageA(window, WM_NULL, 0, 0);
}

LRESULT CALLBACK DialogProcedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_NCCREATE) {
    auto* create = reinterpret_cast<CREATESTRUCTA*>(lParam);
    SetWindowLongPtrA(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
  }
  auto* state = reinterpret_cast<DialogState*>(GetWindowLongPtrA(window, GWLP_USERDATA));
  if (state != nullptr) {
    switch (message) {
      case DM_GETDEFID:
        // Enter, wherever the focus is, presses "OK".
        return MAKELRESULT(IDOK, DC_HASDEFID);
      case WM_COMMAND:
        if (LOWORD(wParam) == IDOK) {
          // The edit field's text as typed: nothing is trimmed.
          state->answer = WindowText(state->edit);
          EndDialogWith(window, state);
          return 0;
        }
        if (LOWORD(wParam) == IDCANCEL) {
          EndDialogWith(window, state);
          return 0;
        }
        break;
      case WM_CLOSE:  // the close box
        EndDialogWith(window, state);
        return 0;
      default:
        break;
    }
  }
  return DefWindowProcA(window, message, wParam, lParam);
}

bool RegisterDialogClass(HINSTANCE instance) {
  WNDCLASSEXA windowClass{};
  windowClass.cbSize = sizeof windowClass;
  windowClass.lpfnWndProc = DialogProcedure;
  windowClass.hInstance = instance;
  windowClass.hCursor = LoadCursor(nullptr, IDC_ARROW);
  windowClass.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_BTNFACE + 1);
  windowClass.lpszClassName = kDialogClass;
  return RegisterClassExA(&windowClass) != 0 || GetLastError() == ERROR_CLASS_ALREADY_EXISTS;
}

HWND AddControl(HWND parent, DWORD exStyle, const char* className, const std::string& text,
                DWORD style, int x, int y, int width, int height, int id, HFONT font) {
  HWND control = CreateWindowExA(
      exStyle, className, text.c_str(), WS_CHILD | WS_VISIBLE | style, x, y, width, height, parent,
      reinterpret_cast<HMENU>(static_cast<INT_PTR>(id)), GetModuleHandleA(nullptr), nullptr);
  if (control != nullptr) SendMessageA(control, WM_SETFONT, reinterpret_cast<WPARAM>(font), TRUE);
  return control;
}

// The prompt line. Its Big5 bytes are drawn as the characters they stand for
// on every Windows, not only where the ANSI code page is Big5's: converted to
// UTF-16 for the wide-character window functions. Bytes that are not Big5
// are shown as ANSI text, as before.
HWND AddPrompt(HWND parent, const std::string& prompt, HFONT font) {
  std::wstring wide = WideFromCodePage(kBig5CodePage, prompt);
  if (wide.empty()) {
    return AddControl(parent, 0, "STATIC", prompt, SS_LEFT, 10, 10, 280, 22, kPromptId, font);
  }
  HWND control = CreateWindowExW(
      0, L"STATIC", wide.c_str(), WS_CHILD | WS_VISIBLE | SS_LEFT, 10, 10, 280, 22, parent,
      reinterpret_cast<HMENU>(static_cast<INT_PTR>(kPromptId)), GetModuleHandleW(nullptr), nullptr);
  if (control != nullptr) SendMessageW(control, WM_SETFONT, reinterpret_cast<WPARAM>(font), TRUE);
  return control;
}

// A small modal window of ordinary windows, the only thing of the program on
// screen, run by its own message loop. Enter and Escape work through the
// dialog key handling of IsDialogMessage.
std::string RunDurationDialog(const std::string& title, const std::string& prompt,
                              const std::string& defaultText) {
  HINSTANCE instance = GetModuleHandleA(nullptr);
  if (!RegisterDialogClass(instance)) return {};

  DialogState state;
  const int left = (GetSystemMetrics(SM_CXSCREEN) - kDialogWidth) / 2;
  const int top = (GetSystemMetrics(SM_CYSCREEN) - kDialogHeight) / 2;
  HWND dialog = CreateWindowExA(WS_EX_DLGMODALFRAME, kDialogClass, title.c_str(),
                                WS_POPUP | WS_CAPTION | WS_SYSMENU, left, top, kDialogWidth,
                                kDialogHeight, nullptr, nullptr, instance, &state);
  if (dialog == nullptr) return {};

  HFONT font = static_cast<HFONT>(GetStockObject(DEFAULT_GUI_FONT));
  AddPrompt(dialog, prompt, font);
  state.edit = AddControl(dialog, WS_EX_CLIENTEDGE, "EDIT", defaultText,
                          WS_TABSTOP | ES_AUTOHSCROLL, 10, 32, 275, 21, kEditId, font);
  AddControl(dialog, 0, "BUTTON", "OK", WS_TABSTOP | BS_DEFPUSHBUTTON, 110, 67, 80, 25, IDOK, font);

  ShowWindow(dialog, SW_SHOWNORMAL);
  SetForegroundWindow(dialog);
  if (state.edit != nullptr) {
    SetFocus(state.edit);
    // The caret after the default text, nothing selected.
    int end = GetWindowTextLengthA(state.edit);
    SendMessageA(state.edit, EM_SETSEL, end, end);
  }

  MSG message;
  while (!state.done) {
    BOOL got = GetMessageA(&message, nullptr, 0, 0);
    if (got == 0) {
      // A quit request belongs to whoever runs the next loop.
      PostQuitMessage(static_cast<int>(message.wParam));
      break;
    }
    if (got < 0) break;
    if (!IsDialogMessageA(dialog, &message)) {
      TranslateMessage(&message);
      DispatchMessageA(&message);
    }
  }
  DestroyWindow(dialog);
  return state.answer;
}

bool InputIsRedirected() {
  HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
  if (input == nullptr || input == INVALID_HANDLE_VALUE) return false;
  DWORD type = GetFileType(input);
  return type == FILE_TYPE_PIPE || type == FILE_TYPE_DISK;
}

// One answer line from standard input: an empty line takes the default, the
// end of input gives empty text (as a cancelled dialog does).
std::string ReadAnswerLine(std::string_view defaultText) {
  HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
  std::string answer;
  bool anything = false;
  for (;;) {
    char byte;
    DWORD got = 0;
    if (!ReadFile(input, &byte, 1, &got, nullptr) || got == 0) break;
    anything = true;
    if (byte == '\n') return answer.empty() ? std::string(defaultText) : answer;
    if (byte != '\r') answer += byte;
  }
  // The end of input: a last line without its end still counts.
  return anything ? answer : std::string();
}

}  // namespace

OsVersionInfo QueryOsVersion() {
  OsVersionInfo info;
  OSVERSIONINFOA plain{};
  plain.dwOSVersionInfoSize = sizeof plain;
  if (!GetVersionExA(&plain)) return info;
  info.queried = true;
  info.platformId = plain.dwPlatformId;
  info.major = plain.dwMajorVersion;
  info.minor = plain.dwMinorVersion;
  if (plain.dwPlatformId == VER_PLATFORM_WIN32_NT) {
    OSVERSIONINFOEXA extended{};
    extended.dwOSVersionInfoSize = sizeof extended;
    if (GetVersionExA(reinterpret_cast<OSVERSIONINFOA*>(&extended))) {
      info.isWorkstation = extended.wProductType == VER_NT_WORKSTATION;
    }
  }
  return info;
}

bool HasNetshFirewall() { return true; }

LocalTime QueryLocalTime() {
  SYSTEMTIME now;
  GetLocalTime(&now);
  return {now.wYear, now.wMonth, now.wDay, now.wHour, now.wMinute, now.wSecond};
}

std::string AskDuration(std::string_view title, std::string_view prompt,
                        std::string_view defaultText) {
  // A program started with its input redirected (tests, scripts) is asked
  // there: a window needs someone at the screen, which such a run lacks,
  // and under Wine without a display no window can be shown at all.
  if (InputIsRedirected()) return ReadAnswerLine(defaultText);
  return RunDurationDialog(std::string(title), std::string(prompt), std::string(defaultText));
}
