/*
 * Cuts a response at carriage returns and walks the pieces, keeping position and findings in the
 * session, so a walk resumes from the index the session already holds.
 */
#include "controller/header_walk.h"

#include "common/test_server_contract.h"
#include "common/text_rules.h"

std::string ResponseLine(std::string_view text, int k) { return FieldOn(text, '\r', k); }

std::string SecondWord(std::string_view line) { return FieldOn(line, ' ', 2); }

void WalkProbeHeaders(TestSession& session) {
  while (true) {
    session.headerFieldIndex += 1;
    session.headerLine = ResponseLine(session.probeResponse, session.headerFieldIndex);
    if (Contains(session.headerLine, kClientAddressHeader)) {
      session.publicAddress = SecondWord(session.headerLine);
    } else if (Contains(session.headerLine, kNetworkHeader)) {
      session.networkName = SecondWord(session.headerLine);
      return;
    }
    // The blank line after the headers reads as "\n", not as empty, so it does not stop the walk;
    // running past the last piece does.
    if (session.headerLine.empty()) return;
  }
}
