#ifndef TALVO_CHECKER_ROBUSTNESS_CHECKS_H_
#define TALVO_CHECKER_ROBUSTNESS_CHECKS_H_

// The checks that send what a faulty client might, each on a connection of
// its own, and then ask whether a new connection is served.

#include "checker/check_context.h"
#include "checker/check_list.h"
#include "checker/report.h"

namespace checker {

enum class Fault {
  UnknownType,  // a request of a type the client never sends
  BadMagic,     // a request with the magic number's bytes swapped
  ShortHeader,  // 7 bytes of a header, then an orderly close
  MidMessage,   // a header and half its payload, then a reset
};

CheckResult runFault(CheckContext& context, const CheckInfo& check, Fault fault);

// The check of one fault, as the check list holds it.
template <Fault fault>
CheckResult robustness(CheckContext& context, const CheckInfo& check) {
  return runFault(context, check, fault);
}

}  // namespace checker

#endif  // TALVO_CHECKER_ROBUSTNESS_CHECKS_H_
