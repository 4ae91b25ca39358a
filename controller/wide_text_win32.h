// Text of a given Windows code page as UTF-16, for the wide-character window
// functions: a window shows such text the same under every ANSI code page.
// Windows only.
#pragma once

#include <string>
#include <string_view>

/// The code page of the duration dialog's stored prompt (Big5).
constexpr unsigned kBig5CodePage = 950;

/// `bytes` in code page `codePage` as UTF-16. Empty when `bytes` is empty,
/// the code page is unknown to the system or the bytes are not valid in it.
std::wstring WideFromCodePage(unsigned codePage, std::string_view bytes);
