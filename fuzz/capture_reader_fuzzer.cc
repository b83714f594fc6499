// Feeds arbitrary bytes to the simulator's capture reader as a file given to
// --replay would be, read through libpcap from memory, with small limits so
// that they are reached too.
//
// Checked, when the bytes read: every request is one whole message as the
// framing cuts it, every reply has bytes, every exchange names a known
// connection, and the messages kept stay within the byte limit; the replay table, asked each
// request once in capture order, answers each with the replies of that very
// exchange. Anything else is refused with a RecordingError that names the
// file.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "protocol/frame_decoder.h"
#include "simulator/capture/capture_file.h"
#include "simulator/replay/replay_table.h"

namespace {

using fuzz::require;

constexpr sim::CaptureLimits kLimits{
    .maxBytes = 1 << 16, .maxOpenStreams = 8, .maxHeldPerDirection = 512, .maxGapWarnings = 2};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) {
    return 0;  // fmemopen wants at least one byte
  }
  std::vector<std::uint8_t> copy(data, data + size);
  std::FILE* file = fmemopen(copy.data(), copy.size(), "rb");
  require(file != nullptr);
  std::vector<std::string> warnings;
  sim::Recording recording;
  try {
    recording = sim::readCapture(file, "fuzz.pcap", 2020, warnings, kLimits).unpack();
  } catch (const sim::RecordingError& e) {
    require(std::string(e.what()).starts_with("fuzz.pcap: "));
    return 0;
  }
  require(!recording.exchanges.empty());
  for (const std::string& warning : warnings) {
    require(warning.starts_with("fuzz.pcap: warning: "));
  }
  // Per-stream warnings, then: frames not read, the count of the others,
  // streams ended to make room, a file cut short.
  require(warnings.size() <= kLimits.maxGapWarnings + 4);
  std::size_t kept = 0;
  for (const sim::RecordedExchange& exchange : recording.exchanges) {
    kept += exchange.request.size();
    wire::FrameDecoder framing;
    framing.append(exchange.request);
    const auto frame = framing.next();
    require(frame && frame->bytes() == exchange.request && framing.buffered() == 0);
    require(exchange.connection < recording.connections);
    for (const sim::RecordedReply& reply : exchange.replies) {
      require(!reply.bytes.empty());
      kept += reply.bytes.size();
    }
  }
  require(kept <= kLimits.maxBytes);
  sim::ReplayTable table(recording, true);
  for (const sim::RecordedExchange& exchange : recording.exchanges) {
    const auto replies = table.answer(exchange.request);
    require(replies.has_value() && replies->size() == exchange.replies.size());
    for (std::size_t r = 0; r < replies->size(); ++r) {
      require(std::ranges::equal((*replies)[r].bytes, exchange.replies[r].bytes));
    }
  }
  return 0;
}
