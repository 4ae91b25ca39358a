// The controller's two HTTP requests on plain TCP.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

struct UrlParts {
  bool hasHost = false;  // false when the URL lacks "://"
  std::string host;
  uint16_t port = 80;
  std::string path;  // after the first "/" behind the host; query included
};

/// Splits "scheme://host[:port][/path]". A URL without "://", with an empty
/// host, a port outside 1 to 65535, or a space or control byte in host or
/// path (it would change the request's lines) gives hasHost false.
UrlParts SplitUrl(std::string_view url);

/// The request texts exactly as sent: HEAD without the port in the Host
/// header, GET with ":port" when the port is not 80.
std::string HeadRequestText(const UrlParts& parts);
std::string GetRequestText(const UrlParts& parts);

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
