// What each step of one command costs in the client: building the message,
// parsing the typed line, and reporting the reply.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "console/command_message.h"
#include "console/reply_reporter.h"
#include "protocol/message_type.h"
#include "protocol/talvo_message.h"
#include "protocol/wire_testing.h"

namespace {

// Times buildMessage for four message types, with and without a four-byte value; state.range(0)
// gives the type and range(1) picks the value.
void BM_BuildMessage(benchmark::State& state) {
  const auto type = static_cast<std::uint16_t>(state.range(0));
  const bool withValue = state.range(1) != 0;
  const std::uint8_t value[4] = {0xE8, 0x03, 0, 0};
  // One message object is built into on every iteration.
  TalvoMessage message;
  for (auto _ : state) {
    message.buildMessage(type, withValue ? 1 : 0, withValue ? value : nullptr,
                         withValue ? sizeof value : 0);
    // DoNotOptimize on the buffer's data keeps the build from being optimized away.
    benchmark::DoNotOptimize(message.bufferManager().data());
  }
}
// ArgsProduct runs each of the four types with both value settings, eight runs in all.
BENCHMARK(BM_BuildMessage)
    ->ArgsProduct({{TALVO_MESSAGE_NONE, TALVO_MESSAGE_CONNECT, TALVO_MESSAGE_INTERVAL,
                    TALVO_MESSAGE_IMAGECOUNT},
                   {0, 1}});

void BM_SetHeader(benchmark::State& state) {
  TalvoMessage message;
  for (auto _ : state) {
    message.setHeader();
    benchmark::DoNotOptimize(message.bufferManager().data());
  }
}
BENCHMARK(BM_SetHeader);

// The typed lines for the parse benchmark, chosen by index through DenseRange.
const char* const kLines[] = {"n", "c1", "c", "a0", "l1", "i1500", "i", "fc", "tc", "c5", "s"};

void BM_ParseCommand(benchmark::State& state) {
  const std::string line = kLines[state.range(0)];
  // The label names the line in the benchmark's output.
  state.SetLabel(line);
  CommandMessage command;
  for (auto _ : state) {
    benchmark::DoNotOptimize(command.parseCommand(line));
  }
}
BENCHMARK(BM_ParseCommand)->DenseRange(0, std::size(kLines) - 1);

struct Reply {
  const char* name;
  std::vector<std::uint8_t> bytes;
};

// Builds a test reply with flag 1 and a value; the magic parameter lets a case use a magic other
// than wire::kMagic.
std::vector<std::uint8_t> valueReply(std::uint16_t type, std::int32_t value,
                                     std::uint16_t magic = wire::kMagic) {
  return wire::TestMessage(type).setFlag(1).value(value).magic(magic).bytes();
}

const Reply kReplies[] = {
    {"none", wire::TestMessage(TALVO_MESSAGE_NONE).bytes()},
    {"connect", valueReply(TALVO_MESSAGE_CONNECT, 1)},
    {"acquisition", valueReply(TALVO_MESSAGE_ACQUISITION, 0)},
    {"laserpower", valueReply(TALVO_MESSAGE_LASERPOWER, 1)},
    {"interval", valueReply(TALVO_MESSAGE_INTERVAL, 1000)},
    {"imagecount", valueReply(TALVO_MESSAGE_IMAGECOUNT, 12345)},
    {"triggercount", valueReply(TALVO_MESSAGE_TRIGGERCOUNT, 12345)},
    {"malformed", valueReply(TALVO_MESSAGE_CONNECT, 1, 0x0118)},
};

void BM_ProcessTalvoMessage(benchmark::State& state) {
  const Reply& reply = kReplies[state.range(0)];
  state.SetLabel(reply.name);
  // processTalvoMessage reads from a zeroed 512-byte buffer with the reply at its start, copied
  // once before timing begins.
  std::uint8_t buffer[512] = {};
  std::copy(reply.bytes.begin(), reply.bytes.end(), buffer);
  for (auto _ : state) {
    // The same bytes are processed on every iteration, so each run times one kind of reply.
    processTalvoMessage(buffer);
  }
}
// One benchmark runs for each entry of kReplies, indexed from 0.
BENCHMARK(BM_ProcessTalvoMessage)->DenseRange(0, std::size(kReplies) - 1);

}  // namespace
