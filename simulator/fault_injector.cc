/*
 * Decides from a fixed set of fault settings whether each incoming message is answered, ignored or
 * aborts the connection, and turns each reply into timed pieces. Each reply's due time is at least
 * that of the last piece scheduled, so replies keep their order.
 */
#include "simulator/fault_injector.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "protocol/wire_header.h"

namespace sim {

FaultInjector::Action FaultInjector::onMessage() {
  ++messages_;
  // Checked first on every message, so while it is set no message is answered.
  if (faults_.resetOnFirstMessage) {
    return Action::Reset;
  }
  if (faults_.silent || repliesExhausted()) {
    return Action::Ignore;
  }
  return Action::Answer;
}

std::vector<OutgoingPiece> FaultInjector::shape(std::vector<std::uint8_t> reply, SteadyTime now) {
  ++replies_;
  if (faults_.garbage) {
    if (std::optional<wire::Header> header = wire::Header::parse(reply)) {
      // Swaps the two bytes of the header's magic; a reply too short to parse goes out unchanged.
      header->magic = static_cast<std::uint16_t>(header->magic << 8 | header->magic >> 8);
      header->writeTo(reply);
    }
  }
  // The later of now plus the delay and the last scheduled time, so a shorter delay cannot let a
  // reply overtake an earlier one.
  const SteadyTime due = std::max(now + faults_.delay, lastDue_);
  std::vector<OutgoingPiece> pieces;
  if (faults_.splitGap && reply.size() >= 2) {
    const auto half = static_cast<std::ptrdiff_t>(reply.size() / 2);
    lastDue_ = due + *faults_.splitGap;
    pieces.push_back({due, std::vector<std::uint8_t>(reply.begin(), reply.begin() + half), reply});
    pieces.push_back({lastDue_, std::vector<std::uint8_t>(reply.begin() + half, reply.end()), {}});
  } else {
    lastDue_ = due;
    pieces.push_back({due, reply, reply});
  }
  return pieces;
}

}  // namespace sim
