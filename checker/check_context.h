#ifndef TALVO_CHECKER_CHECK_CONTEXT_H_
#define TALVO_CHECKER_CHECK_CONTEXT_H_

// What the checks of one run share: the options, the server, the reply times
// gathered, and the device's state as found at the start.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "checker/options.h"
#include "checker/report.h"
#include "checker/server_link.h"

namespace checker {

// The device's state as the four requests without the set flag tell it.
struct DeviceState {
  std::int32_t connected = 0;
  std::int32_t acquiring = 0;
  std::int32_t lasers = 0;
  std::int32_t interval = 0;
};

struct CheckContext {
  CheckContext(const Options& options, ServerLink& link) : options(options), link(link) {}

  const Options& options;
  ServerLink& link;
  std::vector<TypeTimes> times;  // one row per message type
  // Set when no connection could be made at the start, with the reason.
  std::optional<std::string> noConnection;
  // Read before the first change.
  std::optional<DeviceState> initial;
  // The check that needs acquisition running started it.
  bool startedAcquisition = false;
};

}  // namespace checker

#endif  // TALVO_CHECKER_CHECK_CONTEXT_H_
