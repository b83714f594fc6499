// Feeds arbitrary text to the simulator's recording reader, as a file given
// to --replay would, with small limits so that they are reached too.
//
// Checked, when the text reads: a last line without its line end is
// skipped with a warning, and is all that differs from reading the text
// without it; every request and reply has bytes, every
// delay is at least zero and every exchange names a known connection;
// writing the exchanges out again through the traffic log and reading that
// back gives the same exchanges on the same connections; and the replay
// table, asked each request once in recording order, answers each with the
// replies of that very exchange, then keeps repeating the last.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "simulator/replay/recording.h"
#include "simulator/replay/replay_table.h"
#include "simulator/traffic/traffic_log.h"

namespace {

using std::chrono::milliseconds;

using fuzz::require;

constexpr sim::RecordingLimits kLimits{.maxBytes = 1 << 16, .maxLineBytes = 1024};

sim::Recording read(const std::string& text, sim::RecordingLimits limits,
                    std::string* warning = nullptr) {
  std::istringstream in(text);
  return sim::readRecording(in, "fuzz.log", limits, warning).unpack();
}

// The exchanges in the traffic log's format: each request on its
// connection's own peer text, its replies right after it.
std::string rewrite(const sim::Recording& recording) {
  const sim::WallTime base = std::chrono::sys_days(std::chrono::year(2024) / 5 / 1);
  sim::WallTime now = base;
  std::ostringstream out;
  sim::TrafficLog log(&out, [&] { return now; });
  for (const sim::RecordedExchange& exchange : recording.exchanges) {
    const std::string peer = "10.0.0.1:" + std::to_string(exchange.connection);
    now = base;
    log.message(peer, sim::TrafficLog::Direction::In, exchange.request);
    for (const sim::RecordedReply& reply : exchange.replies) {
      now = base + reply.delay;
      log.message(peer, sim::TrafficLog::Direction::Out, reply.bytes);
    }
  }
  return out.str();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  sim::Recording recording;
  std::string warning;
  try {
    recording = read(text, kLimits, &warning);
  } catch (const sim::RecordingError&) {
    return 0;
  }
  require(!recording.exchanges.empty());
  // A last line without its line end is skipped, whatever it holds, and said.
  const std::string lastLine = text.substr(text.rfind('\n') + 1);
  require(warning.empty() == (lastLine.empty() || lastLine == "\r"));
  if (!warning.empty()) {
    require(!text.ends_with('\n'));
    require(read(text.substr(0, text.rfind('\n') + 1), kLimits).exchanges == recording.exchanges);
  }
  // A reply's delay fits the system clock when it is under a century.
  bool delaysFit = true;
  for (const sim::RecordedExchange& exchange : recording.exchanges) {
    require(!exchange.request.empty());
    require(exchange.connection < recording.connections);
    for (const sim::RecordedReply& reply : exchange.replies) {
      require(!reply.bytes.empty());
      require(reply.delay >= milliseconds::zero());
      delaysFit = delaysFit && reply.delay < std::chrono::hours(24 * 365 * 100);
    }
  }

  if (delaysFit) {
    // Written out, the text may be longer than the small limits.
    const sim::Recording again = read(rewrite(recording), {});
    require(again.exchanges.size() == recording.exchanges.size());
    std::map<std::size_t, std::size_t> connections;  // first reading's to second's
    for (std::size_t i = 0; i < again.exchanges.size(); ++i) {
      const sim::RecordedExchange& first = recording.exchanges[i];
      const sim::RecordedExchange& second = again.exchanges[i];
      require(first.request == second.request && first.replies == second.replies);
      const auto [at, added] = connections.emplace(first.connection, second.connection);
      require(at->second == second.connection);
    }
    std::map<std::size_t, std::size_t> reverse;
    for (const auto& [from, to] : connections) {
      require(reverse.emplace(to, from).second);
    }
  }

  sim::ReplayTable table(recording, true);
  // Request bytes to their last exchange. Keyed by text: the Windows
  // compiler warns falsely about comparing byte vectors in a map.
  std::map<std::string, std::size_t> last;
  for (std::size_t i = 0; i < recording.exchanges.size(); ++i) {
    const sim::RecordedExchange& exchange = recording.exchanges[i];
    const auto replies = table.answer(exchange.request);
    require(replies.has_value() && replies->size() == exchange.replies.size());
    for (std::size_t r = 0; r < replies->size(); ++r) {
      require(std::ranges::equal((*replies)[r].bytes, exchange.replies[r].bytes));
      require((*replies)[r].delay ==
              std::min(exchange.replies[r].delay, sim::ReplayTable::kMaxDelay));
    }
    last[std::string(exchange.request.begin(), exchange.request.end())] = i;
  }
  for (const auto& [key, index] : last) {
    const std::vector<std::uint8_t> request(key.begin(), key.end());
    const auto replies = table.answer(request);
    require(replies.has_value() && replies->size() == recording.exchanges[index].replies.size());
    for (std::size_t r = 0; r < replies->size(); ++r) {
      require(std::ranges::equal((*replies)[r].bytes, recording.exchanges[index].replies[r].bytes));
    }
  }
  return 0;
}
