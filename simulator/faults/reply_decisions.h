#ifndef TALVO_SIMULATOR_FAULTS_REPLY_DECISIONS_H_
#define TALVO_SIMULATOR_FAULTS_REPLY_DECISIONS_H_

#include <cstddef>
#include <cstdint>
#include <deque>

#include "simulator/faults/fault_injector.h"

namespace sim {

// The fault decisions of the requests a proxied connection has passed on to
// the real server, waiting for their replies. A real server's replies are
// not tied to its requests one by one: it may leave a request unanswered,
// or send a message nobody asked for. So a reply takes the decision of the
// oldest waiting request of its own type, and the requests queued before
// that one count as unanswered and are forgotten; a reply that no waiting
// request matches gets no per-message fault.
class ReplyDecisions {
 public:
  // A server that answers nothing cannot make the queue grow without bound:
  // beyond this, the oldest decision is forgotten.
  static constexpr std::size_t kMaxWaiting = 1024;

  // A request of type `type`, decided as `decision`, has gone up.
  void push(std::uint16_t type, const FaultInjector::Decision& decision);

  // The decision for a reply of type `type`: its request's, or one without
  // faults when no waiting request has that type.
  FaultInjector::Decision take(std::uint16_t type);

  std::size_t waiting() const { return waiting_.size(); }

 private:
  struct Waiting {
    std::uint16_t type;
    FaultInjector::Decision decision;
  };
  std::deque<Waiting> waiting_;
};

}  // namespace sim

#endif  // TALVO_SIMULATOR_FAULTS_REPLY_DECISIONS_H_
