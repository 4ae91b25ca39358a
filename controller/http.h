// The controller's two HTTP requests on plain TCP.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "controller/http_request.h"

/// HEAD request; the first received bytes (at most 1023, up to a zero
/// byte), or empty text on any failure.
std::string FetchHeaderText(std::string_view url);

/// How far one GET request may go. A sound server stays well inside; a
/// hostile or broken one (a byte every few seconds, an endless body, a
/// length of 2^63) is cut off.
struct FetchLimits {
  int64_t maxBodyBytes = int64_t{1} << 30;        // body bytes taken at most
  int64_t deadlineMilliseconds = 15 * 60 * 1000;  // the whole request, connect included
};

/// The triggers' bodies go to the null device: 1 MiB is plenty.
constexpr int64_t kTriggerBodyLimit = int64_t{1} << 20;

/// GET request; writes the answer's body to `filePath` and returns the
/// number of body bytes written; 0 on failure or an empty body. When a
/// limit ended the transfer, `limitReached` (if given) is set and what was
/// written so far stays in the file, as for a body cut short.
int32_t FetchToFile(std::string_view url, const std::string& filePath,
                    const FetchLimits& limits = FetchLimits{}, bool* limitReached = nullptr);
