#ifndef TALVO_CHECKER_REPLY_CHECKS_H_
#define TALVO_CHECKER_REPLY_CHECKS_H_

// The checks of the replies to what the client asks: a connection made, each
// message type asked --rounds times, and a second connection at once.

#include "checker/check_context.h"
#include "checker/check_list.h"
#include "checker/report.h"

namespace checker {

// Looks the server up and connects; without a connection it sets
// `noConnection`, and the run checks nothing more.
CheckResult connectCheck(CheckContext& context, const CheckInfo& check);
// replyRounds, the check of one message type's replies, is declared with
// the check list, whose entries of replies call it with their type.
CheckResult twoConnections(CheckContext& context, const CheckInfo& check);

}  // namespace checker

#endif  // TALVO_CHECKER_REPLY_CHECKS_H_
