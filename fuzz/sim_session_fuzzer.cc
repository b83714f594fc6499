// Feeds arbitrary byte streams to one simulator connection without a socket:
// the message framing, the faults and the shared device model, on a fake
// clock. The stream arrives in pieces, as reads from a socket would cut it.
//
// Input: byte 0 picks the faults and how large the pieces are, byte 1 seeds
// the piece sizes and the clock's steps (its lowest bit picks the clock's
// speed, bits 2 and 3 the bound on replies not yet sent); the rest is the
// stream. A piece is handed over only while the session wants input, as
// the server reads; the replies due are taken at once.
//
// Checked: a second decoder fed the same pieces yields exactly the messages
// that a plain walk over the whole stream finds, in order, and loses the
// framing exactly when that walk does; what it holds back stays below one
// largest message while it frames; the messages and what it then hands over
// unframed are the whole stream, byte for byte; the replies the session
// holds stay under the bound plus one reply, and it wants no input while
// requests wait; every reply is a well-formed 13- or 17-byte message of its
// request's type, one per request answered; the session ends as its faults
// and the framing say.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "protocol/frame_decoder.h"
#include "protocol/message_table.h"
#include "protocol/wire_format.h"
#include "simulator/connection_session.h"
#include "simulator/device/device_clock.h"
#include "simulator/device/device_model.h"
#include "simulator/faults/faults.h"
#include "simulator/traffic/traffic_log.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using sim::ConnectionSession;

// The server's read buffer: no read hands the session more than this.
constexpr std::size_t kMaxPiece = 4096;
// The largest reply the device model makes.
constexpr std::size_t kMaxReply = wire::kHeaderSize + wire::kValueSize;
// The most a decoder may hold back once every complete message is taken.
constexpr std::size_t kMaxHeldBack = wire::kHeaderSize + wire::kMaxPayloadSize - 1;

using fuzz::require;

// The framing, walked over the whole stream at once. It reads the layout by
// itself, not through the decoder's header reader, to be a check on it.
struct Walk {
  std::vector<Bytes> messages;
  bool lost = false;
};

Walk walk(const Bytes& stream) {
  Walk result;
  std::size_t at = 0;
  while (true) {
    const std::size_t left = stream.size() - at;
    if (left >= 2 && wire::readU16(&stream[at]) != wire::kMagic) {
      result.lost = true;
      break;
    }
    if (left < wire::kHeaderSize) {
      break;
    }
    const std::uint32_t length = wire::readU32(&stream[at + wire::kLengthOffset]);
    if (length >= wire::kMaxPayloadSize) {
      result.lost = true;
      break;
    }
    if (left < wire::kHeaderSize + length) {
      break;
    }
    const auto from = stream.begin() + static_cast<std::ptrdiff_t>(at);
    result.messages.emplace_back(from, from + wire::kHeaderSize + length);
    at += wire::kHeaderSize + length;
  }
  return result;
}

class Random {
 public:
  explicit Random(std::uint8_t seed) : state_(0x9E3779B97F4A7C15ull ^ seed) {}
  std::uint64_t next() {
    state_ ^= state_ << 13;
    state_ ^= state_ >> 7;
    state_ ^= state_ << 17;
    return state_;
  }

 private:
  std::uint64_t state_;
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) {
    return 0;
  }
  const std::uint8_t mode = data[0];
  Random random(data[1]);
  const Bytes stream(data + 2, data + size);

  using Kind = sim::Fault::Kind;
  const bool garbage = (mode & 0x01) != 0;
  const bool silent = (mode & 0x08) != 0;
  const bool reset = (mode & 0x20) != 0;
  std::optional<std::uint64_t> dropAfter;
  std::vector<sim::Fault> faultList;
  if (garbage) faultList.push_back({.kind = Kind::Garbage});
  if ((mode & 0x02) != 0)
    faultList.push_back({.kind = Kind::Split, .ms = sim::Fault::kDefaultSplitGap});
  if ((mode & 0x04) != 0)
    faultList.push_back({.kind = Kind::Delay, .ms = std::chrono::milliseconds(250)});
  if (silent) faultList.push_back({.kind = Kind::Silent});
  if ((mode & 0x10) != 0) {
    dropAfter = 1 + data[1] % 4;
    faultList.push_back({.kind = Kind::DropAfter, .count = *dropAfter});
  }
  if (reset) faultList.push_back({.kind = Kind::Reset});
  sim::FaultList faults(data[1], faultList);
  const std::size_t pieceLimits[] = {kMaxPiece, 1, 16, 64};
  const std::size_t pieceLimit = pieceLimits[mode >> 6];
  const std::size_t bounds[] = {32, 100, 1000, 64 * 1024};
  const std::size_t bound = bounds[(data[1] >> 2) & 3];

  const sim::SteadyTime start{std::chrono::hours(1)};
  const sim::DeviceClock clock(start, (data[1] & 1) != 0 ? sim::DeviceClock::kMaxSpeed : 1);
  sim::DeviceModel device;
  std::ostringstream logText;
  sim::TrafficLog log(&logText, [] { return sim::WallTime{}; });
  ConnectionSession session("127.0.0.1:5000", device, clock, faults, log, bound);
  wire::FrameDecoder decoder;

  const Walk expected = walk(stream);
  std::size_t decoded = 0;
  Bytes sent;
  sim::SteadyTime now = start;
  const auto endsNow = [&session] {
    return session.ending() && session.ending()->when == ConnectionSession::Ending::When::Now;
  };
  // Every turn hands over a piece or lets time pass, and the replies drain
  // with time, so the stream is all handed over within this many turns.
  const std::size_t maxTurns = 4 * stream.size() + 1000;
  std::size_t turns = 0;
  for (std::size_t at = 0; at < stream.size(); ++turns) {
    require(turns < maxTurns);
    if (session.wantsInput(0)) {
      const std::size_t piece =
          std::min<std::size_t>(stream.size() - at, 1 + random.next() % pieceLimit);
      const std::span<const std::uint8_t> bytes(stream.data() + at, piece);
      at += piece;

      decoder.append(bytes);
      while (auto frame = decoder.next()) {
        require(decoded < expected.messages.size());
        require(frame->bytes() == expected.messages[decoded]);
        ++decoded;
      }
      require(decoder.failed() || decoder.buffered() <= kMaxHeldBack);

      session.received(bytes, now, 0);
      require(session.pendingBytes() < bound + kMaxReply);
    }
    session.work(now, 0);
    require(session.pendingBytes() < bound + kMaxReply);
    const Bytes due = session.takeDue(now);
    sent.insert(sent.end(), due.begin(), due.end());
    require((session.pendingBytes() == 0) == !session.nextDue() || endsNow());
    // More input is welcome only once every whole request has been taken.
    require(!session.wantsInput(0) || session.ending() || session.requestsReceived() == decoded);

    // Mostly steps of up to 1.5 s, now and then one of up to 70 minutes.
    const std::uint64_t r = random.next();
    now += std::chrono::milliseconds((r & 3) == 0 ? (r >> 2) % 4'200'000 : (r >> 2) % 1500);
    logText.str("");
  }
  require(decoded == expected.messages.size());
  require(decoder.failed() == expected.lost);
  require(decoder.next() == std::nullopt);
  // Appended after a lost framing too, the bytes not framed are all kept.
  std::size_t framedBytes = 0;
  for (const Bytes& message : expected.messages) {
    framedBytes += message.size();
  }
  const Bytes unframed = decoder.takeUnframed();
  require(std::equal(unframed.begin(), unframed.end(),
                     stream.begin() + static_cast<std::ptrdiff_t>(framedBytes), stream.end()));

  // Every reply still to make or waiting, whatever its delay: the clock
  // follows the replies as they fall due.
  sim::SteadyTime late = now + std::chrono::hours(1);
  for (std::size_t left = 2 * stream.size() + 10; left > 0; --left) {
    session.work(late, 0);
    require(session.pendingBytes() < bound + kMaxReply);
    const Bytes rest = session.takeDue(late);
    sent.insert(sent.end(), rest.begin(), rest.end());
    if (!session.hasWork(0) && session.pendingBytes() == 0) {
      break;
    }
    // Once the session has ended at once nothing is due, yet what was made
    // may still be taken.
    late = session.nextDue() ? std::max(late, *session.nextDue()) : late + std::chrono::hours(1);
  }
  require(!session.hasWork(0));
  require(!session.nextDue());
  require(session.pendingBytes() == 0);

  // Which requests are answered, and how the session ends.
  using How = ConnectionSession::Ending::How;
  using When = ConnectionSession::Ending::When;
  std::size_t answered = expected.messages.size();
  std::optional<ConnectionSession::Ending> ending;
  std::optional<sim::CloseReason> reason;
  if (reset && !expected.messages.empty()) {
    answered = 0;
    ending = {How::Reset, When::Now};
    reason = sim::CloseReason::FaultReset;
  } else if (silent) {
    answered = 0;
  } else if (dropAfter && answered >= *dropAfter) {
    answered = *dropAfter;
    ending = {How::Close, When::AfterDue};
    reason = sim::CloseReason::FaultDropAfter;
  }
  if (!ending && expected.lost) {
    ending = {How::Close, When::Now};
    reason = sim::CloseReason::FramingError;
  }
  require(session.ending() == ending);
  require(!reason || session.closeReason() == *reason);

  const std::uint16_t magic = garbage ? 0x0118 : wire::kMagic;
  std::size_t at = 0;
  for (std::size_t i = 0; i < answered; ++i) {
    require(sent.size() - at >= wire::kHeaderSize);
    const std::uint8_t* reply = &sent[at];
    const std::uint16_t type = wire::readU16(&expected.messages[i][wire::kTypeOffset]);
    require(wire::readU16(reply + wire::kMagicOffset) == magic);
    require(wire::readU16(reply + wire::kTypeOffset) == type);
    require(reply[2] == 0 && reply[6] == 0 && reply[7] == 0 && reply[8] == 0);
    const std::uint32_t length = wire::readU32(reply + wire::kLengthOffset);
    if (wire::carriesValue(type)) {
      require(length == wire::kValueSize && reply[wire::kSetFlagOffset] == 1);
      require(sent.size() - at >= wire::kHeaderSize + wire::kValueSize);
      require(wire::valueInRange(type, wire::readI32(reply + wire::kPayloadOffset)));
    } else {
      require(length == 0 && reply[wire::kSetFlagOffset] == 0);
    }
    at += wire::kHeaderSize + length;
  }
  require(at == sent.size());

  require(device.intervalMs() >= sim::DeviceModel::kMinIntervalMs);
  require(!device.acquiring() || device.cameraConnected());
  return 0;
}
