// controller/wide_text_win32.h: MultiByteToWideChar, strict about the bytes.
#include "controller/wide_text_win32.h"

#include <windows.h>

#include <climits>

std::wstring WideFromCodePage(unsigned codePage, std::string_view bytes) {
  if (bytes.empty() || bytes.size() > static_cast<size_t>(INT_MAX)) return {};
  const int length = static_cast<int>(bytes.size());
  // Invalid bytes are refused rather than silently replaced, so a caller
  // can fall back to another way of showing them.
  int needed =
      MultiByteToWideChar(codePage, MB_ERR_INVALID_CHARS, bytes.data(), length, nullptr, 0);
  if (needed <= 0) return {};
  std::wstring wide(static_cast<size_t>(needed), L'\0');
  int got = MultiByteToWideChar(codePage, MB_ERR_INVALID_CHARS, bytes.data(), length, wide.data(),
                                needed);
  if (got <= 0) return {};
  wide.resize(static_cast<size_t>(got));
  return wide;
}
