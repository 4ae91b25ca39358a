#include "controller/http_request.h"

#include <algorithm>

namespace {

// Bytes that would let the URL change the request's own lines.
bool FitsRequestLine(std::string_view text) {
  return std::none_of(text.begin(), text.end(), [](char c) {
    auto byte = static_cast<unsigned char>(c);
    return byte <= ' ' || byte == 0x7F;
  });
}

}  // namespace

std::string HeadRequestText(const UrlParts& parts) {
  // The Host header never carries the port here.
  return "HEAD /" + parts.path + " HTTP/1.1\r\nAccept: */*\r\nHost: " + parts.host + "\r\n\r\n";
}

std::string GetRequestText(const UrlParts& parts) {
  std::string port;
  if (parts.port != 80) {
    port.push_back(':');
    port += std::to_string(parts.port);
  }
  return "GET /" + parts.path + " HTTP/1.1\r\nAccept: */*\r\nHost: " + parts.host + port +
         "\r\nConnection: close\r\n\r\n";
}

UrlParts SplitUrl(std::string_view url) {
  UrlParts parts;
  size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return parts;
  std::string_view rest = url.substr(scheme + 3);

  size_t hostEnd = rest.find_first_of(":/");
  std::string_view host = rest.substr(0, hostEnd);
  std::string_view path;
  if (hostEnd != std::string_view::npos && rest[hostEnd] == ':') {
    std::string_view afterColon = rest.substr(hostEnd + 1);
    size_t slash = afterColon.find('/');
    std::string_view portText = afterColon.substr(0, slash);
    // An empty port means the default; anything but 1 to 65535 is no port.
    if (!portText.empty()) {
      uint32_t port = 0;
      for (char c : portText) {
        if (c < '0' || c > '9' || port > 65535) return parts;
        port = port * 10 + static_cast<uint32_t>(c - '0');
      }
      if (port == 0 || port > 65535) return parts;
      parts.port = static_cast<uint16_t>(port);
    }
    if (slash != std::string_view::npos) path = afterColon.substr(slash + 1);
  } else if (hostEnd != std::string_view::npos) {
    path = rest.substr(hostEnd + 1);
  }

  // Host and path go into the request's lines as they are: a space or a
  // control byte (CR, LF) would change the request, so such a URL is refused.
  if (host.empty() || !FitsRequestLine(host) || !FitsRequestLine(path)) return parts;
  parts.hasHost = true;
  parts.host = std::string(host);
  parts.path = std::string(path);
  return parts;
}
