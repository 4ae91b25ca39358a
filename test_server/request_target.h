// The request target of the server's paths: path and query, and a query
// value percent-decoded the way form fields are ("+" is a space).
#pragma once

#include <optional>
#include <string>
#include <string_view>

struct RequestTarget {
  std::string_view path;
  std::string_view query;  // after '?', empty when none
};

RequestTarget SplitTarget(std::string_view target);

/// "%XX" becomes its byte, "+" a space; a "%" without two hex digits stays.
std::string PercentDecoded(std::string_view text);

/// The decoded value of the first field of `query` whose decoded name is
/// `name`; nothing when there is none.
std::optional<std::string> QueryValue(std::string_view query, std::string_view name);
