// The controller's last stage: start the relay, run tests until the user
// is done, or hand over to the follow-up program.
#pragma once

#include <cstdint>
#include <string_view>

#include "controller/http.h"
#include "controller/run_record.h"

/// The follow-up program's download stops after this many bytes.
constexpr int64_t kDownloadBodyLimit = int64_t{1} << 30;

/// The test trigger's bounds: its body capped like every trigger's, its
/// deadline the trigger deadline plus the test's own duration.
FetchLimits TestTriggerLimits(std::string_view durationText, uint32_t triggerDeadline);

/// How long a test is waited for: the duration's numeric value x 1000 plus
/// the extra wait, in 64-bit arithmetic.
int64_t TestWaitMilliseconds(std::string_view durationText, uint32_t extraMilliseconds);

/// Whether the program's own path asks for the hand-over ("Linecheck",
/// letter case ignored, anywhere in the path).
bool IsHandOverPath(std::string_view ownProgramPath);

/// Whether the run ends in the hand-over: the path asks for it and a
/// follow-up digest is set. Without a digest no follow-up program could
/// ever pass its check, so the repeat prompt is offered instead.
bool HandsOver(std::string_view ownProgramPath, std::string_view followUpSha256);

/// Never returns: every way out ends the program with exit code 0.
[[noreturn]] void RunTestCycles(TestSession& session);
