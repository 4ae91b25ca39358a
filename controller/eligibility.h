// The controller's second stage: is this PC on the operator's fibre network
// with its public address configured, and is iperf there?
#pragma once

#include "controller/run_record.h"

/// Returns only when every check has passed; otherwise the fatal exit ends
/// the program.
void RunEligibilityChecks(TestSession& session);
