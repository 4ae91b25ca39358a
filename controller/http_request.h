// The requests' texts and the URL rule: pure rules without I/O, sent as
// they are by http.cc.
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
