#include "simulator/replay/replay_table.h"

#include <algorithm>
#include <string_view>
#include <utility>

#include "simulator/replay/traffic_log.h"

namespace sim {

namespace {

std::string_view asText(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

}  // namespace

ReplayTable::ReplayTable(Recording recording, bool timing) : recording_(std::move(recording)) {
  for (std::size_t i = 0; i < recording_.exchanges.size(); ++i) {
    RecordedExchange& exchange = recording_.exchanges[i];
    for (RecordedReply& reply : exchange.replies) {
      reply.delay = timing ? std::clamp(reply.delay, std::chrono::milliseconds::zero(), kMaxDelay)
                           : std::chrono::milliseconds::zero();
    }
    byRequest_[std::string(asText(exchange.request))].exchanges.push_back(i);
  }
}

std::optional<std::span<const RecordedReply>> ReplayTable::answer(
    std::span<const std::uint8_t> request) {
  const auto found = byRequest_.find(asText(request));
  if (found == byRequest_.end()) {
    return std::nullopt;
  }
  Occurrences& occurrences = found->second;
  const std::size_t index = occurrences.exchanges[occurrences.next];
  if (occurrences.next + 1 < occurrences.exchanges.size()) {
    ++occurrences.next;
  }
  return recording_.exchanges[index].replies;
}

std::string replayMissReason(std::span<const std::uint8_t> request) {
  return "replay miss: " + describeMessage(request) + " not in the recording";
}

}  // namespace sim
