#ifndef TALVO_CHECKER_CHECKER_H_
#define TALVO_CHECKER_CHECKER_H_

// Runs the checks against a server: the chosen ones in the check list's
// order, each skipped when the run does not give what it needs, each result
// reported as soon as it is known.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "checker/check_context.h"
#include "checker/check_list.h"
#include "checker/clock.h"
#include "checker/options.h"
#include "checker/report.h"
#include "checker/server_link.h"
#include "net/network.h"

namespace checker {

struct RunResult {
  std::vector<CheckResult> results;  // in the order they were made
  std::vector<TypeTimes> times;      // one row per message type asked, in the order asked
  // Set when no connection could be made at the start, with the reason.
  std::optional<std::string> noConnection;
};

class Checker {
 public:
  // Each result is handed to `onResult` as soon as it is known. The sockets
  // come from `network`, the time from `clock`.
  Checker(Options options, std::function<void(const CheckResult&)> onResult, net::Network& network,
          Clock& clock);
  // The context refers to the options and the link held here: a copy or a
  // move would point into the original.
  Checker(const Checker&) = delete;
  Checker& operator=(const Checker&) = delete;
  Checker(Checker&&) = delete;
  Checker& operator=(Checker&&) = delete;

  RunResult run();

 private:
  void report(CheckResult result);
  // The check, or why it does not run.
  CheckResult runCheck(const CheckInfo& check);

  Options options_;
  std::function<void(const CheckResult&)> onResult_;
  Clock& clock_;
  ServerLink link_;
  CheckContext context_;
  std::vector<CheckResult> results_;
};

}  // namespace checker

#endif  // TALVO_CHECKER_CHECKER_H_
