#ifndef TALVO_CHECKER_CHECKER_H_
#define TALVO_CHECKER_CHECKER_H_

// Runs the checks against a server: the socket-driving part on top of the
// reply judge.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "checker/check_list.h"
#include "checker/connection.h"
#include "checker/options.h"
#include "checker/report.h"

namespace checker {

struct RunResult {
  std::vector<CheckResult> results;  // in the order they were made
  std::vector<TypeTimes> times;      // one row per message type
  // Set when no connection could be made at the start, with the reason.
  std::optional<std::string> noConnection;
};

class Checker {
 public:
  // Each result is handed to `onResult` as soon as it is known.
  Checker(Options options, std::function<void(const CheckResult&)> onResult);

  RunResult run();

 private:
  // The device's state as the four requests without the set flag tell it.
  struct DeviceState {
    std::int32_t connected = 0;
    std::int32_t acquiring = 0;
    std::int32_t lasers = 0;
    std::int32_t interval = 0;
  };

  void report(CheckResult result);
  CheckResult runCheck(const CheckInfo& check);

  // The connection the checks share, opened again after a reply left it
  // out of step. Throws ConnectFailed.
  Connection& shared();
  // One request on the shared connection, its reply judged; a connection
  // that could not be made is a problem of the judgement.
  Judgement ask(std::uint16_t type, std::optional<std::int32_t> value = std::nullopt,
                std::optional<std::int32_t> expect = std::nullopt, int graceMs = kGraceMs);
  // Requests in turn, each with the value its reply must carry; stops at the
  // first reply that is not as expected, and says why in `why`.
  struct Step {
    std::uint16_t type;
    std::optional<std::int32_t> value;  // sent with the set flag 1
    std::int32_t expect;
  };
  bool steps(const std::vector<Step>& list, std::string& why);
  std::optional<DeviceState> readState(std::string& why);
  // The state found at the start, read before the first change.
  bool stateFoundAtStart(std::string& why);

  CheckResult connectCheck(const CheckInfo& check);
  CheckResult replyRounds(const CheckInfo& check);
  CheckResult twoConnections(const CheckInfo& check);
  CheckResult writeCamera(const CheckInfo& check);
  CheckResult writeLasers(const CheckInfo& check);
  CheckResult writeInterval(const CheckInfo& check);
  CheckResult countsMonotonic(const CheckInfo& check);
  CheckResult writeAcquisition(const CheckInfo& check);
  CheckResult writeRestore(const CheckInfo& check);
  CheckResult robustness(const CheckInfo& check);

  // The grace time after each reply for unasked bytes, and after the last
  // round of each type, where a late second reply has no next request to
  // hide behind.
  static constexpr int kGraceMs = 2;
  static constexpr int kLastGraceMs = 100;

  Options options_;
  std::function<void(const CheckResult&)> onResult_;
  std::vector<net::Endpoint> addresses_;
  std::optional<Connection> shared_;
  RunResult run_;
  std::optional<DeviceState> initial_;
  bool changed_ = false;  // a request with the set flag 1 went out
};

}  // namespace checker

#endif  // TALVO_CHECKER_CHECKER_H_
