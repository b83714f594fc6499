#include "checker/checker.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "checker/check_text.h"
#include "checker/write_checks.h"

namespace checker {

Checker::Checker(Options options, std::function<void(const CheckResult&)> onResult,
                 net::Network& network, Clock& clock)
    : options_(std::move(options)),
      onResult_(std::move(onResult)),
      clock_(clock),
      link_(network, clock, options_.timeoutMs),
      context_{options_, link_} {}

void Checker::report(CheckResult result) {
  onResult_(result);
  results_.push_back(std::move(result));
}

RunResult Checker::run() {
  const auto checks = allChecks();
  // A check that changes the state brings the restore with it, so that the
  // state found at the start is put back whatever else was chosen.
  if (options_.write && !options_.only.empty()) {
    const bool changes = std::ranges::any_of(checks, [this](const CheckInfo& check) {
      return changesState(check.needs, options_.write) && !check.needs.restores &&
             options_.selected(check.id);
    });
    for (const CheckInfo& check : checks) {
      if (changes && check.needs.restores && !options_.selected(check.id)) {
        options_.only.emplace_back(check.id);
      }
    }
  }
  const auto timed = [this](const CheckInfo& check, auto&& how) {
    const Clock::TimePoint start = clock_.now();
    CheckResult result = how(check);
    result.seconds = std::chrono::duration<double>(clock_.now() - start).count();
    return result;
  };
  // The first check connects, and comes first whether or not its line is
  // asked for: every other check needs the server.
  const CheckInfo& connect = checks.front();
  CheckResult connected =
      timed(connect, [this](const CheckInfo& check) { return check.run(context_, check); });
  if (options_.selected(connect.id) || context_.noConnection) {
    report(std::move(connected));
  }
  for (const CheckInfo& check : checks.subspan(1)) {
    if (options_.selected(check.id)) {
      report(timed(check, [this](const CheckInfo& c) { return runCheck(c); }));
    }
  }
  link_.dropShared();
  return {std::move(results_), std::move(context_.times), std::move(context_.noConnection)};
}

CheckResult Checker::runCheck(const CheckInfo& check) {
  const Needs& needs = check.needs;
  if (context_.noConnection) {
    return skipped(check, "no connection to the server");
  }
  if (needs.write && !options_.write) {
    return skipped(check, "changes the device's state: only with --write");
  }
  if (needs.robustness && !options_.robustness) {
    return skipped(check, "sends what a faulty client might: only with --robustness");
  }
  // The state found at the start is read before the first change; the
  // restore reads it on its own.
  if (changesState(needs, options_.write) && !needs.restores) {
    if (auto result = readStateAtStart(context_, check)) {
      return std::move(*result);
    }
  }
  if (needs.acquisition) {
    if (auto result = acquisitionRunning(context_, check)) {
      return std::move(*result);
    }
  }
  return check.run(context_, check);
}

}  // namespace checker
