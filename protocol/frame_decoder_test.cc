#include "protocol/frame_decoder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "protocol/wire_testing.h"

namespace wire {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Feeds `stream` in pieces of `piece` bytes and collects every message.
std::vector<Bytes> decodeInPieces(FrameDecoder& decoder, const Bytes& stream, std::size_t piece) {
  std::vector<Bytes> out;
  for (std::size_t at = 0; at < stream.size(); at += piece) {
    const std::size_t n = std::min(piece, stream.size() - at);
    decoder.append(std::span(stream).subspan(at, n));
    while (auto frame = decoder.next()) {
      out.push_back(frame->bytes());
    }
  }
  return out;
}

TEST(FrameDecoder, ReassemblesMessagesWhateverTheReadSizes) {
  const Bytes a = TestMessage(2).setFlag(1).value(1).bytes();
  const Bytes b = TestMessage(9).bytes();
  const Bytes c = TestMessage(6).payload(Bytes(1399, 0xaa)).bytes();  // the largest allowed
  const Bytes stream = joined({a, b, c});
  for (const std::size_t piece : {std::size_t{1}, std::size_t{5}, std::size_t{13}, std::size_t{17},
                                  std::size_t{30}, stream.size()}) {
    FrameDecoder decoder;
    EXPECT_EQ(decodeInPieces(decoder, stream, piece), (std::vector<Bytes>{a, b, c}))
        << "pieces of " << piece;
    EXPECT_FALSE(decoder.failed());
    EXPECT_EQ(decoder.buffered(), 0u);
  }
}

TEST(FrameDecoder, ExposesHeaderFieldsAndPayload) {
  FrameDecoder decoder;
  decoder.append(TestMessage(0x0106).setFlag(1).value(1000).bytes());
  const auto frame = decoder.next();
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->header(), (Header{kMagic, 1, 0x0106, 4}));
  EXPECT_EQ(Bytes(frame->payload().begin(), frame->payload().end()), (Bytes{0xe8, 0x03, 0, 0}));
  EXPECT_FALSE(decoder.next());
}

// A lost framing hands over everything not returned as a message, the bad
// header first and what arrives later after it, whatever the read sizes.
TEST(FrameDecoder, LosesFramingOnBadMagicOrLengthAndHandsOverTheRest) {
  const Bytes good = TestMessage(0).bytes();
  const Bytes later = TestMessage(2).setFlag(1).value(1).bytes();
  struct Case {
    const char* name;
    Bytes stream;
    std::size_t goodBefore;  // messages returned before the failure
    const char* error;
  };
  const Case cases[] = {
      {"magic bytes swapped", {0x18, 0x01}, 0, "bad magic number 0x0118"},
      {"magic wrong after a good message", joined({good, {0x01, 0x19}}), 1,
       "bad magic number 0x1901"},
      {"wrong magic in a whole message", joined({good, good, TestMessage(2).magic(0).bytes()}), 2,
       "bad magic number 0x0000"},
      {"length 1400", TestMessage(2).length(1400).bytes(), 0, "payload length 1400 too large"},
      {"length above 2^31", joined({good, TestMessage(2).length(0x80000000u).bytes()}), 1,
       "payload length 2147483648 too large"},
  };
  for (const Case& c : cases) {
    for (const std::size_t piece : {std::size_t{1}, std::size_t{7}, c.stream.size()}) {
      FrameDecoder decoder;
      const auto frames = decodeInPieces(decoder, c.stream, piece);
      EXPECT_EQ(frames, std::vector<Bytes>(c.goodBefore, good)) << c.name << ", pieces " << piece;
      EXPECT_TRUE(decoder.failed()) << c.name;
      EXPECT_EQ(decoder.error(), c.error) << c.name;
      // Nothing more comes out framed once the framing is lost...
      decoder.append(later);
      EXPECT_FALSE(decoder.next()) << c.name;
      // ...and nothing is lost: the messages and the unframed bytes make
      // the whole stream.
      const Bytes rest(c.stream.begin() + static_cast<std::ptrdiff_t>(c.goodBefore * good.size()),
                       c.stream.end());
      EXPECT_EQ(decoder.takeUnframed(), joined({rest, later})) << c.name << ", pieces " << piece;
      EXPECT_EQ(decoder.buffered(), 0u) << c.name;
      // It stays lost; later bytes are handed over the same way.
      decoder.append(good);
      EXPECT_FALSE(decoder.next()) << c.name;
      EXPECT_TRUE(decoder.failed()) << c.name;
      EXPECT_EQ(decoder.takeUnframed(), good) << c.name;
    }
  }
}

TEST(FrameDecoder, WaitsForTheRestOfAMessage) {
  FrameDecoder decoder;
  const Bytes m = TestMessage(4).setFlag(1).value(1).bytes();
  decoder.append(std::span(m).first(16));
  EXPECT_FALSE(decoder.next());
  EXPECT_FALSE(decoder.failed());
  decoder.append(std::span(m).subspan(16));
  EXPECT_TRUE(decoder.next());
}

// At the end of a stream, the incomplete message is what is left unframed;
// the next byte appended after taking it starts a new message.
TEST(FrameDecoder, HandsOverAnIncompleteMessageAtTheEndOfTheStream) {
  FrameDecoder decoder;
  const Bytes m = TestMessage(4).setFlag(1).value(1).bytes();
  decoder.append(joined({m, std::vector<std::uint8_t>(m.begin(), m.begin() + 15)}));
  const auto first = decoder.next();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->bytes(), m);
  EXPECT_FALSE(decoder.next());
  EXPECT_EQ(decoder.takeUnframed(), Bytes(m.begin(), m.begin() + 15));
  EXPECT_FALSE(decoder.failed());
  EXPECT_EQ(decoder.takeUnframed(), Bytes{});
  decoder.append(m);
  const auto second = decoder.next();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->bytes(), m);
}

}  // namespace
}  // namespace wire
