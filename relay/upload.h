// The result upload: the measurement log wrapped in a one-part
// multipart/form-data body, posted to the results server by wget.
#pragma once

#include <array>
#include <string>
#include <string_view>

/// The upload body's file name, in TEMP and in the body's own header.
inline constexpr char kUploadBodyName[] = "duvorada.log";

/// Body lines before the log's lines and after them; every body line ends
/// with CR LF. The parameter values are in single quotes on purpose: the
/// results server's parser expects exactly this body.
extern const std::array<std::string_view, 4> kUploadBodyHead;
extern const std::array<std::string_view, 2> kUploadBodyTail;

/// wget's parameters: quiet, the answer to `nullDevice`, the body from
/// duvorada.log in wget's working directory, the multipart header, the URL.
std::string WgetParameters(std::string_view nullDevice, std::string_view resultsUrl);

/// Writes the upload body to `bodyPath` (replacing any earlier one) from the
/// lines of the log at `logPath`; a log that cannot be read gives an empty
/// part. False when the body could not be written completely.
bool WriteUploadBody(const std::string& logPath, const std::string& bodyPath);

/// The results server's URL: the build's default, or results_url of the
/// settings file; read once, at the first call.
const std::string& RelayResultsUrl();

/// Writes the body, then starts wget hidden in `tempDir` (the current
/// directory when empty) without waiting for it. Nothing is reported.
void UploadResults(const std::string& logPath, const std::string& bodyPath,
                   const std::string& tempDir);
