#ifndef TALVO_SIMULATOR_REPLAY_REPLAY_TABLE_H_
#define TALVO_SIMULATOR_REPLAY_REPLAY_TABLE_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "simulator/replay/recording.h"

namespace sim {

// Answers requests from a recording, for every connection of the simulator
// alike. A request whose bytes equal a recorded request gets the replies of
// its next occurrence not yet used, in recording order; once all are used,
// the last one repeats. So a client that polls a count walks through the
// recorded values and then stays at the last.
class ReplayTable {
 public:
  // The longest a replayed reply waits, as the delay fault.
  static constexpr std::chrono::milliseconds kMaxDelay{600'000};

  // With `timing`, each reply keeps its recorded delay after its request (at
  // most kMaxDelay); without, every delay is zero.
  ReplayTable(Recording recording, bool timing);

  // The replies to `request`, in order, each with its delay after the
  // request; empty when the server did not answer it. nullopt when it was
  // never recorded: a miss. The replies stay valid as long as the table.
  std::optional<std::span<const RecordedReply>> answer(std::span<const std::uint8_t> request);

 private:
  struct Occurrences {
    std::vector<std::size_t> exchanges;  // indexes into recording_.exchanges
    std::size_t next = 0;                // the one to use next; the last stays
  };

  Recording recording_;
  std::map<std::string, Occurrences, std::less<>> byRequest_;
};

// Why a connection is closed on a miss, naming the request in words: for
// the traffic log's close line and the line on standard error.
std::string replayMissReason(std::span<const std::uint8_t> request);

}  // namespace sim

#endif  // TALVO_SIMULATOR_REPLAY_REPLAY_TABLE_H_
