#ifndef TALVO_CHECKER_WRITE_CHECKS_H_
#define TALVO_CHECKER_WRITE_CHECKS_H_

// The checks that change the device's state, and what makes them safe: the
// state found at the start, read before the first change and restored at
// the end; and counts-monotonic, which needs acquisition running.

#include <optional>

#include "checker/check_context.h"
#include "checker/check_list.h"
#include "checker/report.h"

namespace checker {

// Before a check that changes the state: the state found at the start, read
// once into `initial`. The check's failure when it cannot be.
std::optional<CheckResult> readStateAtStart(CheckContext& context, const CheckInfo& check);
// Before a check that needs acquisition running: with --write it is started
// when it is not (and `startedAcquisition` says so). The check's failure or
// skip when it does not run.
std::optional<CheckResult> acquisitionRunning(CheckContext& context, const CheckInfo& check);

CheckResult writeCamera(CheckContext& context, const CheckInfo& check);
CheckResult writeLasers(CheckContext& context, const CheckInfo& check);
CheckResult writeInterval(CheckContext& context, const CheckInfo& check);
CheckResult countsMonotonic(CheckContext& context, const CheckInfo& check);
CheckResult writeAcquisition(CheckContext& context, const CheckInfo& check);
CheckResult writeRestore(CheckContext& context, const CheckInfo& check);

}  // namespace checker

#endif  // TALVO_CHECKER_WRITE_CHECKS_H_
