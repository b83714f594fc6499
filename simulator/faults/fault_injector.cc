/*
 * Applies the faults of a shared FaultList to one connection. The constructor draws connection
 * faults once; onMessage walks the list for each request to pick an action and reply changes;
 * shape counts replies for drop-after, then applies garbage, truncation, delay and splitting to
 * produce timed pieces. Per-fault state lives in states_, keyed by fault id, and both entry points
 * first drop the state of removed faults, using the list's generation to skip the scan when
 * nothing changed.
 */
#include "simulator/faults/fault_injector.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "protocol/wire_header.h"

namespace sim {

FaultInjector::FaultInjector(FaultList& faults)
    : faults_(faults), generation_(faults.generation()) {
  // stateOf is reached only for connection faults, since the && stops first, so their probability
  // is drawn here once for this connection; any one drawn close sets closeOnAccept.
  for (const FaultList::Entry& entry : faults_.entries()) {
    if (entry.fault.aboutConnection() && stateOf(entry).drawn &&
        entry.fault.kind == Fault::Kind::Close) {
      closeOnAccept_ = true;
    }
  }
}

FaultInjector::State& FaultInjector::stateOf(const FaultList::Entry& entry) {
  // try_emplace leaves an existing state untouched, so the draw happens only when the state is
  // first made; faults without p keep drawn = true.
  const auto [it, made] = states_.try_emplace(entry.id);
  if (made && entry.fault.aboutConnection() && entry.fault.probability) {
    it->second.drawn = faults_.chance(*entry.fault.probability);
  }
  return it->second;
}

void FaultInjector::forgetRemoved() {
  // An equal generation means the list is unchanged since the last check, so the scan is skipped.
  if (generation_ == faults_.generation()) {
    return;
  }
  generation_ = faults_.generation();
  const auto& entries = faults_.entries();
  // Keeps only states whose id still appears in the list; each check costs states times entries.
  std::erase_if(states_, [&entries](const auto& item) {
    return std::none_of(entries.begin(), entries.end(),
                        [&item](const FaultList::Entry& e) { return e.id == item.first; });
  });
}

FaultInjector::Decision FaultInjector::onMessage(std::uint16_t type) {
  forgetRemoved();
  Decision decision;
  // Once drop-after is used up, every request is ignored without walking the list, so nth counts
  // stop advancing.
  if (exhausted_) {
    decision.action = Action::Ignore;
    return decision;
  }
  bool reset = false;
  bool silent = false;
  const Fault* delay = nullptr;
  // Oldest first, so that of one kind the newest fault that acts wins.
  for (const FaultList::Entry& entry : faults_.entries()) {
    const Fault& fault = entry.fault;
    if (fault.aboutConnection() || (fault.onType && *fault.onType != type)) {
      continue;
    }
    // matched grows on every request of the right type, so nth=N acts on exactly the N-th and
    // never again.
    if (fault.nth && ++stateOf(entry).matched != *fault.nth) {
      continue;
    }
    // p is drawn only for requests that got past on= and nth=, once per such request.
    if (fault.probability && !faults_.chance(*fault.probability)) {
      continue;
    }
    switch (fault.kind) {
      case Fault::Kind::Reset:
        reset = true;
        break;
      case Fault::Kind::Silent:
        silent = true;
        break;
      case Fault::Kind::Garbage:
        decision.garbage = true;
        break;
      // Later entries overwrite earlier ones, which is how the newest fault of a kind wins.
      case Fault::Kind::Split:
        decision.splitGap = fault.ms;
        break;
      case Fault::Kind::Delay:
        delay = &fault;
        break;
      case Fault::Kind::Truncate:
        decision.truncate = fault.count;
        break;
      case Fault::Kind::Close:
      case Fault::Kind::DropAfter:
        break;
    }
  }
  // Reset beats silent, and either one leaves the delay at zero; the other reply changes stay in
  // the decision.
  if (reset) {
    decision.action = Action::Reset;
  } else if (silent) {
    decision.action = Action::Ignore;
  } else if (delay != nullptr) {
    const auto [ms, jitter] = std::pair(delay->ms.count(), delay->jitter.count());
    // delay=100~40 draws between 60 and 140 through the list's generator; without jitter the delay
    // is exact.
    decision.delay =
        std::chrono::milliseconds(jitter > 0 ? faults_.between(ms - jitter, ms + jitter) : ms);
  }
  return decision;
}

std::vector<OutgoingPiece> FaultInjector::shape(std::vector<std::uint8_t> reply,
                                                const Decision& decision, SteadyTime now) {
  forgetRemoved();
  // drop-after counts every reply made, whatever becomes of its bytes; the
  // newest drop-after this connection drew decides.
  const State* dropAfter = nullptr;
  std::uint64_t allowed = 0;
  for (const FaultList::Entry& entry : faults_.entries()) {
    // Every drawn drop-after counts each reply, but only the last in list order sets the limit.
    if (entry.fault.kind == Fault::Kind::DropAfter) {
      State& state = stateOf(entry);
      if (state.drawn) {
        ++state.replies;
        dropAfter = &state;
        allowed = entry.fault.count;
      }
    }
  }
  // drop-after=2 added after five replies starts from zero and is used up on the second reply
  // after it.
  exhausted_ = dropAfter != nullptr && dropAfter->replies >= allowed;

  if (decision.garbage) {
    if (std::optional<wire::Header> header = wire::Header::parse(reply)) {
      header->magic = static_cast<std::uint16_t>(header->magic << 8 | header->magic >> 8);
      header->writeTo(reply);
    }
  }
  // A limit at or past the reply's length sends it whole.
  if (decision.truncate && *decision.truncate < reply.size()) {
    reply.resize(*decision.truncate);
  }
  std::vector<OutgoingPiece> pieces;
  if (reply.empty()) {
    // Returns before lastDue_ is touched, so a dropped reply does not hold back later ones.
    return pieces;  // truncate=0: nothing of it ever leaves
  }
  // No reply is due before the last piece already scheduled, which keeps replies in order when a
  // later one has a shorter delay.
  const SteadyTime due = std::max(now + decision.delay, lastDue_);
  if (decision.splitGap && reply.size() >= 2) {
    // The size is at least 2, so both halves are non-empty; 17 bytes split as 8 and 9, the second
    // half leaving splitGap after the first.
    const auto half = static_cast<std::ptrdiff_t>(reply.size() / 2);
    lastDue_ = due + *decision.splitGap;
    pieces.push_back({due, std::vector<std::uint8_t>(reply.begin(), reply.begin() + half), reply});
    pieces.push_back({lastDue_, std::vector<std::uint8_t>(reply.begin() + half, reply.end()), {}});
  } else {
    lastDue_ = due;
    pieces.push_back({due, reply, reply});
  }
  return pieces;
}

}  // namespace sim
