/*
 * Indexes a packed recording so its replies can be looked up by request bytes. The constructor
 * caps the delays, sorts exchange numbers by request bytes while keeping recording order among
 * equal requests, and groups equal requests into runs. answer() binary-searches those runs,
 * advances a cursor kept for each distinct request, and counts hits and misses.
 */
#include "simulator/replay/replay_table.h"

#include <algorithm>
#include <numeric>
#include <string_view>
#include <utility>

#include "simulator/traffic/traffic_log.h"

namespace sim {

namespace {

// Views the bytes as characters, so string_view ordering and equality compare whole requests,
// lengths included.
std::string_view asText(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

}  // namespace

ReplayTable::ReplayTable(PackedRecording recording, bool timing)
    : recording_(std::move(recording)) {
  // Capping at zero sets every delay to zero when not timed.
  recording_.capDelays(timing ? kMaxDelay : std::chrono::milliseconds::zero());
  byRequest_.resize(recording_.size());
  std::iota(byRequest_.begin(), byRequest_.end(), std::uint32_t{0});
  const auto requestOf = [this](std::uint32_t exchange) {
    return asText(recording_.request(exchange));
  };
  // The stable sort keeps equal requests in recording order, which answer() walks through.
  std::stable_sort(byRequest_.begin(), byRequest_.end(),
                   [&](std::uint32_t a, std::uint32_t b) { return requestOf(a) < requestOf(b); });
  for (std::uint32_t i = 0; i < byRequest_.size(); ++i) {
    // After sorting, equal requests are adjacent, so a new run starts wherever a request differs
    // from the first one of the current run.
    if (requests_.empty() ||
        requestOf(byRequest_[requests_.back().first]) != requestOf(byRequest_[i])) {
      requests_.push_back({i, 0, 0});
    }
    ++requests_.back().count;
  }
  // memoryBytes counts capacity, so spare room is released.
  requests_.shrink_to_fit();
}

std::optional<ReplayTable::Replies> ReplayTable::answer(std::span<const std::uint8_t> request) {
  const std::string_view text = asText(request);
  // requests_ follows the sorted request order, so lower_bound finds the run with equal bytes if
  // there is one.
  const auto found = std::lower_bound(requests_.begin(), requests_.end(), text,
                                      [this](const Occurrences& o, std::string_view t) {
                                        return asText(recording_.request(byRequest_[o.first])) < t;
                                      });
  if (found == requests_.end() || asText(recording_.request(byRequest_[found->first])) != text) {
    ++missed_;
    return std::nullopt;
  }
  ++matched_;
  Occurrences& occurrences = *found;
  const std::uint32_t exchange = byRequest_[occurrences.first + occurrences.next];
  // With three occurrences, next goes 0, 1, 2 and then stays at 2, so the third repeats.
  if (occurrences.next + 1 < occurrences.count) {
    ++occurrences.next;
  }
  return Replies(recording_, exchange);
}

std::size_t ReplayTable::memoryBytes() const {
  // Capacities rather than sizes, so the figure covers what is allocated.
  return recording_.memoryBytes() + byRequest_.capacity() * sizeof(std::uint32_t) +
         requests_.capacity() * sizeof(Occurrences);
}

std::string replayMissReason(std::span<const std::uint8_t> request) {
  return "replay miss: " + describeMessage(request) + " not in the recording";
}

}  // namespace sim
