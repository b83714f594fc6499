/*
 * Tests TalvoMessage's wire bytes against bytes laid out independently by wire::TestMessage, so a
 * layout fault in the message cannot hide in the expectation. They also cover the payload limit,
 * totals that wrap 32 bits, CBufferManager's copy and borrow modes, and messageTypeName.
 */
#include "protocol/talvo_message.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "protocol/message_type.h"
#include "protocol/wire_header.h"
#include "protocol/wire_testing.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// Copies what the message's buffer manager holds, so whole messages compare as vectors.
Bytes held(const TalvoMessage& m) {
  const auto& b = m.bufferManager();
  return Bytes(b.data(), b.data() + b.size());
}

// Uses the same writeI32 encoder as TestMessage::value, so these cases check where the message
// puts the value, not how it is encoded.
Bytes value(std::int32_t v) {
  Bytes out(4);
  wire::writeI32(out.data(), v);
  return out;
}

using wire::TestMessage;

TEST(TalvoMessage, NewMessageHoldsOwnedBareHeader) {
  TalvoMessage m;
  // 0x01 0x18 is kMagic (0x1801) low byte first. Then come the reserved byte, set flag, type,
  // three reserved bytes and a zero length: 13 bytes in all.
  EXPECT_EQ(held(m), (Bytes{0x01, 0x18, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(m.bufferManager().size(), 13u);
  EXPECT_TRUE(m.bufferManager().ownsData());
}

struct BuildCase {
  const char* name;
  std::uint16_t type;
  std::uint8_t setFlag;
  Bytes payload;
  Bytes expected;
};

TEST(TalvoMessage, BuildsWireBytes) {
  // "type above 255" shows the type fills two bytes. "set flag without payload" shows the flag is
  // kept while length stays 0.
  const BuildCase cases[] = {
      {"connect 1", TALVO_MESSAGE_CONNECT, 1, value(1),
       TestMessage(TALVO_MESSAGE_CONNECT).setFlag(1).value(1).bytes()},
      {"interval 1000", TALVO_MESSAGE_INTERVAL, 1, value(1000),
       TestMessage(TALVO_MESSAGE_INTERVAL).setFlag(1).value(1000).bytes()},
      {"laser 0", TALVO_MESSAGE_LASERPOWER, 1, value(0),
       TestMessage(TALVO_MESSAGE_LASERPOWER).setFlag(1).value(0).bytes()},
      {"negative value", TALVO_MESSAGE_INTERVAL, 1, value(-2),
       TestMessage(TALVO_MESSAGE_INTERVAL).setFlag(1).value(-2).bytes()},
      {"imagecount", TALVO_MESSAGE_IMAGECOUNT, 0, Bytes{},
       TestMessage(TALVO_MESSAGE_IMAGECOUNT).bytes()},
      {"type above 255", 0x1234, 0, Bytes{}, TestMessage(0x1234).bytes()},
      {"set flag without payload", TALVO_MESSAGE_CONNECT, 1, Bytes{},
       TestMessage(TALVO_MESSAGE_CONNECT).setFlag(1).bytes()},
  };
  for (const auto& c : cases) {
    TalvoMessage m;
    // An empty payload is passed as nullptr with length 0, the form buildMessage sees from callers
    // with nothing to send.
    EXPECT_TRUE(m.buildMessage(c.type, c.setFlag, c.payload.empty() ? nullptr : c.payload.data(),
                               static_cast<std::uint32_t>(c.payload.size())))
        << c.name;
    EXPECT_EQ(held(m), c.expected) << c.name;
  }
}

// After a CONNECT with payload, setHeader leaves exactly a bare NONE message: neither the flag nor
// the four payload bytes remain.
TEST(TalvoMessage, SetHeaderMatchesBuiltNoneAndReplacesPreviousMessage) {
  TalvoMessage built;
  ASSERT_TRUE(built.buildMessage(TALVO_MESSAGE_NONE, 0, nullptr, 0));
  TalvoMessage m;
  const Bytes v = value(7);
  m.buildMessage(TALVO_MESSAGE_CONNECT, 1, v.data(), 4);
  m.setHeader();
  EXPECT_EQ(held(m), held(built));
}

TEST(TalvoMessage, PayloadLimit) {
  Bytes payload(1500, 0xAB);
  {
    TalvoMessage m;
    // 1399 is the largest length written into the header, the same bound Header::lengthOk accepts.
    ASSERT_TRUE(m.buildMessage(TALVO_MESSAGE_INTERVAL, 1, payload.data(), 1399));
    const Bytes b = held(m);
    ASSERT_EQ(b.size(), 13u + 1399u);
    EXPECT_EQ(wire::Header::parse(b)->length, 1399u);
    // A last byte of 0xAB shows all 1399 bytes were copied.
    EXPECT_EQ(b.back(), 0xAB);
  }
  for (std::uint32_t len : {1400u, 1401u}) {
    TalvoMessage m;
    // At 1400 or more the block is still sized 13 + len and buildMessage returns true, but only
    // the length field and payload stay zero.
    ASSERT_TRUE(m.buildMessage(TALVO_MESSAGE_INTERVAL, 1, payload.data(), len));
    const Bytes b = held(m);
    ASSERT_EQ(b.size(), 13u + len);
    EXPECT_EQ(wire::Header::parse(b)->length, 0u) << len;
    // The unwritten payload area is zero, never stale memory.
    EXPECT_EQ(b[13], 0) << len;
    EXPECT_EQ(b.back(), 0) << len;
  }
  {
    TalvoMessage m;  // a length with no pointer writes nothing either
    ASSERT_TRUE(m.buildMessage(TALVO_MESSAGE_INTERVAL, 1, nullptr, 4));
    EXPECT_EQ(
        held(m),
        TestMessage(TALVO_MESSAGE_INTERVAL).setFlag(1).payload(Bytes(4, 0)).length(0).bytes());
  }
}

TEST(TalvoMessage, TotalThatWrapsToZeroFails) {
  TalvoMessage m;
  // 0xFFFFFFFF - 12 + 13 = 0x100000000, which wraps to 0 in 32 bits.
  EXPECT_FALSE(m.buildMessage(TALVO_MESSAGE_CONNECT, 1, nullptr, 0xFFFFFFFFu - 12u));
  // A failed build leaves an empty buffer with a null data pointer.
  EXPECT_EQ(m.bufferManager().size(), 0u);
  EXPECT_EQ(m.bufferManager().data(), nullptr);
}

// A total that wraps to 1..12 bytes has no room for the header: nothing is
// written into the block (under AddressSanitizer a write would be reported).
TEST(TalvoMessage, TotalThatWrapsBelowAHeaderFails) {
  for (const std::uint32_t total : {1u, 12u}) {
    TalvoMessage m;
    // For total 1, total - 13 is 0xFFFFFFF4, and adding the 13 header bytes wraps back to 1.
    EXPECT_FALSE(m.buildMessage(TALVO_MESSAGE_CONNECT, 1, nullptr, total - 13u)) << total;
    // The block has the wrapped size and stays all zero.
    EXPECT_EQ(held(m), Bytes(total, 0)) << total;
  }
}

TEST(CBufferManager, SetBufferResults) {
  const std::uint8_t source[13] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13};
  struct Case {
    const char* name;
    const void* source;
    std::uint32_t size;
    bool copy;
    bool result;
  };
  // A null source is accepted only when copying. A size of 0 fails in both modes.
  const Case cases[] = {
      {"copy", source, 13, true, true},
      {"borrow", source, 13, false, true},
      {"copy null source", nullptr, 13, true, true},
      {"borrow null source", nullptr, 13, false, false},
      {"copy empty", source, 0, true, false},
      {"borrow empty", source, 0, false, false},
  };
  for (const auto& c : cases) {
    TalvoMessage::CBufferManager b;
    EXPECT_EQ(b.setBuffer(c.source, c.size, c.copy), c.result) << c.name;
    // ownsData and size follow the request even when setBuffer returns false.
    EXPECT_EQ(b.ownsData(), c.copy) << c.name;
    EXPECT_EQ(b.size(), c.size) << c.name;
  }
}

TEST(CBufferManager, CopyIsIndependentAndBorrowIsTheSourceItself) {
  std::uint8_t source[4] = {1, 2, 3, 4};
  TalvoMessage::CBufferManager copied;
  ASSERT_TRUE(copied.setBuffer(source, 4, true));
  TalvoMessage::CBufferManager borrowed;
  ASSERT_TRUE(borrowed.setBuffer(source, 4, false));
  // Changing the source after both managers are set tells a copy from a borrow.
  source[0] = 9;
  EXPECT_EQ(copied.data()[0], 1);
  EXPECT_NE(copied.data(), source);
  EXPECT_EQ(borrowed.data(), source);
  // A borrowed block gives no writable pointer.
  EXPECT_EQ(borrowed.writableData(), nullptr);
}

TEST(CBufferManager, BorrowedBytesOutliveTheManager) {
  // Under AddressSanitizer a release of the borrowed block would be reported
  // as a bad free; a heap block also lets the test read it afterwards.
  auto* owner = new std::uint8_t[13]();
  owner[0] = 0x42;
  {
    TalvoMessage::CBufferManager b;
    ASSERT_TRUE(b.setBuffer(owner, 13, false));
    EXPECT_FALSE(b.ownsData());
  }
  {
    TalvoMessage m;  // replacing an owned block by a borrowed one
    ASSERT_TRUE(m.bufferManager().setBuffer(owner, 13, false));
    m.buildMessage(TALVO_MESSAGE_NONE, 0, nullptr, 0);
  }
  // The marker byte is unchanged after both scopes end, so neither manager wrote to the borrowed
  // block.
  EXPECT_EQ(owner[0], 0x42);
  delete[] owner;
}

TEST(MessageType, NamesKnownCodesOnly) {
  EXPECT_STREQ(messageTypeName(TALVO_MESSAGE_TRIGGERCOUNT), "TALVO_MESSAGE_TRIGGERCOUNT");
  EXPECT_STREQ(messageTypeName(0), "TALVO_MESSAGE_NONE");
  // Gaps between named codes and the top code 0xFFFF have no name, while code 0 is named.
  for (std::uint16_t unnamed : {1, 3, 7, 8, 11, 0xFFFF}) {
    EXPECT_EQ(messageTypeName(unnamed), nullptr) << unnamed;
  }
}

}  // namespace
