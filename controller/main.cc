// Linecheck: the test controller the customer starts.
#include "common/console.h"
#include "common/system.h"
#include "controller/eligibility.h"
#include "controller/handshake.h"
#include "controller/startup.h"
#include "controller/measurement_cycle.h"

// One session passes through the stages in this order; the last never returns, so nothing may be
// placed after it.
int main(int argc, char** argv) {
  RememberCommandLine(argc, argv);
  TestSession session;
  RunStartUp(session);
  RunEligibilityChecks(session);
  RunPortHandshake(session);
  RunTestCycles(session);
}
