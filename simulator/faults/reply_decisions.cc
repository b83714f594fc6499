/*
 * Keeps a bounded FIFO of request types with their fault decisions and matches each reply to the
 * oldest entry of its type.
 */
#include "simulator/faults/reply_decisions.h"

#include <algorithm>

namespace sim {

void ReplyDecisions::push(std::uint16_t type, const FaultInjector::Decision& decision) {
  if (waiting_.size() == kMaxWaiting) {
    waiting_.pop_front();
  }
  waiting_.push_back({type, decision});
}

FaultInjector::Decision ReplyDecisions::take(std::uint16_t type) {
  const auto match = std::find_if(waiting_.begin(), waiting_.end(),
                                  [type](const Waiting& w) { return w.type == type; });
  if (match == waiting_.end()) {
    return {};
  }
  const FaultInjector::Decision decision = match->decision;
  // Erasing up to and including the match also drops the older requests of other types, as
  // unanswered.
  waiting_.erase(waiting_.begin(), match + 1);
  return decision;
}

}  // namespace sim
