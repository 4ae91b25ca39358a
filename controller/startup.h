// The controller's first stage: settings, test duration, leftovers of an
// earlier run, the console, the firewall switch and the socket library.
#pragma once

#include "controller/run_record.h"

void RunStartUp(TestSession& session);
