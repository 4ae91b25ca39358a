// Benchrelay: the measurement relay. Its command line is ignored.
#include "common/system.h"
#include "relay/run_relay.h"

int main(int argc, char** argv) {
  RememberCommandLine(argc, argv);
  return RunRelay();
}
