/*
 * Tests the conversion between framed wire bytes and Command or Reply. Messages are built with
 * TestMessage and pass through FrameDecoder, as a received message would.
 */
#include "simulator/device/device_message.h"

#include <gtest/gtest.h>

#include <vector>

#include "protocol/frame_decoder.h"
#include "protocol/wire_testing.h"

namespace sim {
namespace {

using Bytes = std::vector<std::uint8_t>;
using wire::TestMessage;

// The request that `bytes`, framed as the session frames them, makes.
Command commandFrom(const Bytes& bytes) {
  wire::FrameDecoder decoder;
  decoder.append(bytes);
  const auto frame = decoder.next();
  EXPECT_TRUE(frame) << decoder.error();
  // A frame that fails to decode records a failure and returns type 0xFFFF, which no case expects,
  // so the comparison fails as well.
  return frame ? commandFromFrame(*frame) : Command{0xFFFF, std::nullopt};
}

TEST(CommandFromFrame, CarriesAValueOnlyWithSetFlagOneAndFourBytes) {
  struct Case {
    const char* name;
    Bytes bytes;
    Command expected;
  };
  // Only set flag 1 with a payload of exactly 4 bytes yields a value. Flag 2 and payloads of 0, 2
  // or 5 bytes only ask, and type 0x0102 checks that both type bytes survive.
  const Case cases[] = {
      {"set with value", TestMessage(6).setFlag(1).value(1000).bytes(), {6, 1000}},
      {"negative value", TestMessage(6).setFlag(1).value(-1).bytes(), {6, -1}},
      {"set flag 0 only asks", TestMessage(2).value(1).bytes(), {2, std::nullopt}},
      {"set flag 2 only asks", TestMessage(2).setFlag(2).value(1).bytes(), {2, std::nullopt}},
      {"no payload", TestMessage(2).setFlag(1).bytes(), {2, std::nullopt}},
      {"short payload", TestMessage(2).setFlag(1).payload({1, 0}).bytes(), {2, std::nullopt}},
      {"long payload",
       TestMessage(2).setFlag(1).payload({1, 0, 0, 0, 0}).bytes(),
       {2, std::nullopt}},
      {"type above 255", TestMessage(0x0102).setFlag(1).value(1).bytes(), {0x0102, 1}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(commandFrom(c.bytes), c.expected) << c.name;
  }
}

TEST(EncodeReply, WritesValueRepliesAndBareHeaders) {
  EXPECT_EQ(encodeReply({2, 1}), TestMessage(2).setFlag(1).value(1).bytes());
  EXPECT_EQ(encodeReply({6, 1000}), TestMessage(6).setFlag(1).value(1000).bytes());
  // Without a value, the expected bytes are a TestMessage of that type with no flag, value or
  // payload set.
  EXPECT_EQ(encodeReply({0, std::nullopt}), TestMessage(0).bytes());
  EXPECT_EQ(encodeReply({7, std::nullopt}), TestMessage(7).bytes());
}

}  // namespace
}  // namespace sim
