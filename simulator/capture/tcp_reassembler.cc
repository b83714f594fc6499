#include "simulator/capture/tcp_reassembler.h"

#include <algorithm>
#include <iterator>

namespace sim {

std::int64_t TcpReassembler::offsetOf(std::uint32_t seq) const {
  const auto expected = *start_ + static_cast<std::uint32_t>(next_);
  return static_cast<std::int64_t>(next_) + static_cast<std::int32_t>(seq - expected);
}

void TcpReassembler::hold(std::uint64_t offset, std::span<const std::uint8_t> bytes) {
  std::uint64_t at = offset;
  const std::uint64_t end = offset + bytes.size();
  // The held segment that starts at or before `at`, then each after it.
  auto it = held_.upper_bound(at);
  if (it != held_.begin()) {
    --it;
  }
  while (at < end) {
    std::uint64_t freeUntil = end;
    if (it != held_.end()) {
      const std::uint64_t heldEnd = it->first + it->second.size();
      if (it->first <= at) {
        at = std::max(at, heldEnd);
        ++it;
        continue;
      }
      freeUntil = std::min(end, it->first);
    }
    const auto piece = bytes.subspan(at - offset, freeUntil - at);
    held_.emplace(at, std::vector<std::uint8_t>(piece.begin(), piece.end()));
    heldBytes_ += piece.size();
    at = freeUntil;
  }
}

void TcpReassembler::dropPast(std::uint64_t end) {
  auto it = held_.lower_bound(end);
  if (it != held_.begin()) {
    auto before = std::prev(it);
    const std::uint64_t beforeEnd = before->first + before->second.size();
    if (beforeEnd > end) {
      heldBytes_ -= beforeEnd - end;
      before->second.resize(end - before->first);
    }
  }
  while (it != held_.end()) {
    heldBytes_ -= it->second.size();
    ++strays_;
    it = held_.erase(it);
  }
}

std::size_t TcpReassembler::segment(std::uint32_t seq, bool syn, bool fin,
                                    std::span<const std::uint8_t> payload,
                                    std::vector<std::uint8_t>& out) {
  if (gap_) {
    return 0;
  }
  if (!start_) {
    if (!syn && payload.empty()) {
      return 0;  // a bare ACK says nothing of where the data starts
    }
    start_ = syn ? seq + 1 : seq;
  }
  if (syn) {
    ++seq;  // the SYN takes a sequence number; its data (rare) follows it
  }
  if (payload.empty() && !fin) {
    return 0;
  }
  const std::int64_t at = offsetOf(seq);
  const auto next = static_cast<std::int64_t>(next_);
  const auto end = at + static_cast<std::int64_t>(payload.size());
  if (at > next + static_cast<std::int64_t>(maxHeld_)) {
    ++strays_;  // far past the window: a wild sequence number
    return 0;
  }
  if (end_) {
    const auto finAt = static_cast<std::int64_t>(*end_);
    if (end > finAt) {
      if (at >= finAt) {
        ++strays_;  // past the FIN
        return 0;
      }
      payload = payload.first(static_cast<std::size_t>(finAt - at));
    }
  } else if (fin) {
    if (end < next) {
      ++strays_;  // a FIN before bytes already given out
      return 0;
    }
    end_ = static_cast<std::uint64_t>(end);
    dropPast(*end_);
  }
  if (payload.empty()) {
    return 0;
  }
  if (at + static_cast<std::int64_t>(payload.size()) <= next) {
    return 0;  // all of it given out already, or before the start
  }
  if (at < next) {
    payload = payload.subspan(static_cast<std::size_t>(next - at));
  }
  const std::uint64_t offset = static_cast<std::uint64_t>(std::max(at, next));
  const std::size_t before = out.size();
  if (held_.empty() && offset == next_) {
    out.insert(out.end(), payload.begin(), payload.end());
    next_ += payload.size();
    return payload.size();
  }
  if (offset > next_ && heldBytes_ + payload.size() > maxHeld_) {
    breakAtHole();
    if (!gap_) {  // nothing held: the gap is up to this segment
      gap_ = Gap{next_, offset - next_};
    }
    return 0;
  }
  // Held first, where nothing is held yet, so that held bytes win; then
  // what follows on.
  hold(offset, payload);
  while (!held_.empty() && held_.begin()->first == next_) {
    auto first = held_.begin();
    out.insert(out.end(), first->second.begin(), first->second.end());
    next_ += first->second.size();
    heldBytes_ -= first->second.size();
    held_.erase(first);
  }
  return out.size() - before;
}

std::optional<TcpReassembler::Gap> TcpReassembler::breakAtHole() {
  if (gap_ || held_.empty()) {
    return gap_;
  }
  gap_ = Gap{next_, held_.begin()->first - next_};
  held_.clear();
  heldBytes_ = 0;
  return gap_;
}

}  // namespace sim
