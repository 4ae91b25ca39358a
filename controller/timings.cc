#include "controller/timings.h"

#include <string>
#include <string_view>

#include "common/system.h"
#include "common/text_rules.h"

namespace {

Timings LoadTimings() {
  Timings timings;
  std::string overrides = EnvironmentValue("LINECHECK_TEST_TIMINGS");
  std::string_view rest = overrides;
  struct Field {
    std::string_view name;
    uint32_t Timings::*member;
  };
  static const Field kFields[] = {
      {"beforeRelay", &Timings::beforeRelay},
      {"beforeFirstTest", &Timings::beforeFirstTest},
      {"afterTest", &Timings::afterTest},
      {"beforeRepeat", &Timings::beforeRepeat},
      {"handOver", &Timings::handOver},
      {"handshakePoll", &Timings::handshakePoll},
      {"keyPoll", &Timings::keyPoll},
      {"probeTimeout", &Timings::probeTimeout},
      {"fetchTimeout", &Timings::fetchTimeout},
      {"untilCloseTimeout", &Timings::untilCloseTimeout},
      {"connectTimeout", &Timings::connectTimeout},
      {"triggerDeadline", &Timings::triggerDeadline},
      {"downloadDeadline", &Timings::downloadDeadline},
  };
  while (!rest.empty()) {
    size_t comma = rest.find(',');
    std::string_view item = rest.substr(0, comma);
    rest.remove_prefix(comma == std::string_view::npos ? rest.size() : comma + 1);
    size_t equals = item.find('=');
    if (equals == std::string_view::npos) continue;
    for (const Field& field : kFields) {
      if (item.substr(0, equals) == field.name) {
        timings.*field.member = static_cast<uint32_t>(NumericValue(item.substr(equals + 1)));
      }
    }
  }
  return timings;
}

}  // namespace

const Timings& ActiveTimings() {
  static const Timings timings = LoadTimings();
  return timings;
}
