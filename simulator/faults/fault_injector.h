#ifndef TALVO_SIMULATOR_FAULTS_FAULT_INJECTOR_H_
#define TALVO_SIMULATOR_FAULTS_FAULT_INJECTOR_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "base/steady_time.h"
#include "simulator/faults/faults.h"

namespace sim {

using base::SteadyTime;

// Part of a reply that is to leave at a given time.
struct OutgoingPiece {
  SteadyTime due;
  std::vector<std::uint8_t> bytes;
  // The whole reply as sent, on its first piece only (for the traffic log).
  std::vector<std::uint8_t> reply;
  // Bytes relayed as they came from a server whose framing was lost.
  bool unframed = false;
};

// Applies the faults in force to one connection: decides what happens to
// each request that arrives and cuts each reply into timed pieces. It reads
// the shared fault list at every request, so changes to the list act at
// once. What it keeps per connection is keyed by fault id:
//   - the count of requests a fault has matched (for nth=N), counted from
//     when the fault was first in force on this connection;
//   - for drop-after, the replies made since it was first in force here;
//   - for close and drop-after with p, whether the connection drew the fault.
// Adding or removing other faults leaves this alone; the state of a removed
// fault is dropped, and a fault added again is a new fault with a new id.
class FaultInjector {
 public:
  enum class Action {
    Answer,  // let the device handle it and send the reply
    Ignore,  // read and drop: no device call, no reply
    Reset,   // abort the connection
  };

  // What happens to one request, and to its reply if it is answered.
  struct Decision {
    Action action = Action::Answer;
    bool garbage = false;
    std::optional<std::size_t> truncate;
    std::optional<std::chrono::milliseconds> splitGap;
    std::chrono::milliseconds delay{0};
  };

  // Draws for the connection faults in force now: a connection is closed at
  // accept, or dropped after some replies, with their probability.
  explicit FaultInjector(FaultList& faults);

  bool closeOnAccept() const { return closeOnAccept_; }

  // What to do with the next request, of message type `type`.
  Decision onMessage(std::uint16_t type);

  // The pieces `reply`, made at `now` for a request decided as `decision`,
  // leaves in. Pieces keep the order of the replies: none is due before a
  // piece of an earlier reply.
  std::vector<OutgoingPiece> shape(std::vector<std::uint8_t> reply, const Decision& decision,
                                   SteadyTime now);

  // Every reply allowed by drop-after has been made: the connection closes
  // once they are sent.
  bool repliesExhausted() const { return exhausted_; }

 private:
  struct State {
    bool drawn = true;          // close, drop-after: this connection drew the fault
    std::uint64_t matched = 0;  // requests matched, for nth
    std::uint64_t replies = 0;  // drop-after: replies made since in force
  };

  // This connection's state of a fault in force, made on first sight.
  State& stateOf(const FaultList::Entry& entry);
  // Drops the state of faults no longer in force.
  void forgetRemoved();

  FaultList& faults_;
  std::map<std::uint64_t, State> states_;
  std::uint64_t generation_;
  bool closeOnAccept_ = false;
  bool exhausted_ = false;
  SteadyTime lastDue_{};
};

}  // namespace sim

#endif  // TALVO_SIMULATOR_FAULTS_FAULT_INJECTOR_H_
