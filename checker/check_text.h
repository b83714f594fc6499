#ifndef TALVO_CHECKER_CHECK_TEXT_H_
#define TALVO_CHECKER_CHECK_TEXT_H_

// The wording the checks share: outcomes, times, requests and what was wrong
// with a reply.

#include <cstdint>
#include <optional>
#include <string>

#include "checker/check_list.h"
#include "checker/reply_judge.h"
#include "checker/report.h"

namespace checker {

// "0.412 ms".
std::string msText(double ms);
// Each problem as "expected: seen", joined by "; ".
std::string problemsText(const Judgement& judgement);
// "CONNECT 1", "CONNECT asked".
std::string requestText(std::uint16_t type, std::optional<std::int32_t> value);

CheckResult passed(const CheckInfo& check, std::string text);
CheckResult failed(const CheckInfo& check, std::string text);
CheckResult skipped(const CheckInfo& check, std::string text);

}  // namespace checker

#endif  // TALVO_CHECKER_CHECK_TEXT_H_
