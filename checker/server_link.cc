/*
 * Opens connections to the server and asks requests on a shared connection opened when first
 * needed, judging each reply. When a reply leaves the connection out of step, ask drops it, so the
 * next ask opens a new one. steps asks in order and stops at the first reply that is not as
 * expected.
 */
#include "checker/server_link.h"

#include "checker/check_text.h"
#include "protocol/message_type.h"

namespace checker {

Connection& ServerLink::shared() {
  if (!shared_) {
    // Opened on first use or after a drop. A throw from open leaves shared_ empty, so the next
    // call tries again.
    shared_.emplace(open());
  }
  return *shared_;
}

Connection ServerLink::open() {
  return Connection::open(network_, clock_, addresses_, timeoutMs_);
}

Judgement ServerLink::ask(std::uint16_t type, std::optional<std::int32_t> value,
                          std::optional<std::int32_t> expect, int graceMs) {
  Judgement judgement;
  try {
    Connection& connection = shared();
    if (value) {
      // Set before the exchange, so a set request counts as a change even when its reply fails.
      changed_ = true;
    }
    const Observation seen = connection.exchange(requestBytes(type, value), timeoutMs_, graceMs);
    judgement = judgeReply({type, expect, timeoutMs_}, seen);
  } catch (const ConnectFailed& e) {
    judgement.problems.push_back({"a new connection", e.what()});
  }
  if (!judgement.inStep) {
    shared_.reset();
  }
  return judgement;
}

Judgement ServerLink::askNone(Connection& connection) {
  return judgeReply(
      {TALVO_MESSAGE_NONE, std::nullopt, timeoutMs_},
      connection.exchange(requestBytes(TALVO_MESSAGE_NONE, std::nullopt), timeoutMs_, kGraceMs));
}

// why is written only on failure; on success it is left as it was.
bool ServerLink::steps(const std::vector<Step>& list, std::string& why) {
  for (const Step& step : list) {
    const Judgement judgement = ask(step.type, step.value, step.expect);
    if (!judgement.ok()) {
      why = requestText(step.type, step.value) + ": " + problemsText(judgement);
      return false;
    }
  }
  return true;
}

}  // namespace checker
