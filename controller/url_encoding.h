// Putting typed text into a URL's query.
#pragma once

#include <string>
#include <string_view>

/// Every byte other than ASCII letters, digits and "-._~" becomes %XX, so the
/// server decodes exactly the text and nothing in it can end the request
/// line or add a parameter.
std::string PercentEncode(std::string_view text);
