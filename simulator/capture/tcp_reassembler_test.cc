#include "simulator/capture/tcp_reassembler.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace sim {
namespace {

struct Seg {
  std::uint32_t offset;  // from the first data byte; the SYN is at -1
  std::string data;
  bool syn = false;
  bool fin = false;
};

// Feeds the segments in turn to a direction whose SYN took `isn`; what came
// out after each.
std::vector<std::string> feed(TcpReassembler& r, std::uint32_t isn, const std::vector<Seg>& segs) {
  std::vector<std::string> outs;
  for (const Seg& s : segs) {
    std::vector<std::uint8_t> out;
    const std::uint32_t seq = s.syn ? isn : isn + 1 + s.offset;
    const std::vector<std::uint8_t> bytes(s.data.begin(), s.data.end());
    const std::size_t n = r.segment(seq, s.syn, s.fin, bytes, out);
    EXPECT_EQ(n, out.size());
    outs.emplace_back(out.begin(), out.end());
  }
  return outs;
}

struct Case {
  std::string name;
  std::uint32_t isn;
  std::vector<Seg> segs;
  std::vector<std::string> outs;                // after each segment
  std::optional<TcpReassembler::Gap> gapAtEnd;  // after breakAtHole()
};

TEST(TcpReassembler, PutsSegmentsInOrderAndKeepsTheFirstCopy) {
  const std::vector<Case> cases = {
      {"in order, cut anywhere",
       1000,
       {{0, "", true}, {0, "ab"}, {2, "cde"}, {5, "f"}},
       {"", "ab", "cde", "f"},
       std::nullopt},
      {"out of order",
       1000,
       {{0, "", true}, {3, "de"}, {5, "f"}, {0, "abc"}},
       {"", "", "", "abcdef"},
       std::nullopt},
      {"retransmitted",
       1000,
       {{0, "", true}, {0, "abc"}, {0, "abc"}, {1, "bcd"}},
       {"", "abc", "", "d"},
       std::nullopt},
      // Bytes given out stay; bytes held stay; the rest is taken from the
      // later copy.
      {"overlap with different bytes",
       1000,
       {{0, "", true}, {0, "abc"}, {1, "XYde"}, {7, "gh"}, {5, "XYZW"}},
       {"", "abc", "de", "", "XYgh"},
       std::nullopt},
      {"no SYN: starts at the first data",
       77,
       {{10, "abc"}, {13, "d"}, {5, "zzzzz"}},
       {"abc", "d", ""},
       std::nullopt},
      {"sequence numbers wrap",
       0xFFFFFFFE,
       {{0, "", true}, {0, "ab"}, {2, "cd"}},
       {"", "ab", "cd"},
       std::nullopt},
      {"a hole never filled",
       1000,
       {{0, "", true}, {0, "ab"}, {5, "fg"}},
       {"", "ab", ""},
       TcpReassembler::Gap{2, 3}},
      // Past the window (1000 bytes) ahead, or seen ahead after the wrap:
      // strays, which open no hole.
      {"wild sequence numbers",
       1000,
       {{0, "", true}, {0, "ab"}, {0x7FFFFF9C, "xx"}, {0x80000001, "yy"}, {1003, "zz"}, {2, "c"}},
       {"", "ab", "", "", "", "c"},
       std::nullopt},
      // Bytes held past a FIN seen later, and bytes sent after it.
      {"past the FIN",
       1000,
       {{0, "", true},
        {4, "ee"},
        {0, "ab", false, false},
        {3, "", false, true},
        {2, "cXY"},
        {5, "f"}},
       {"", "", "ab", "", "c", ""},
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TcpReassembler r(1000);
    EXPECT_EQ(feed(r, c.isn, c.segs), c.outs);
    EXPECT_EQ(r.finished(), c.name == "past the FIN");
    const auto gap = r.breakAtHole();
    ASSERT_EQ(gap.has_value(), c.gapAtEnd.has_value());
    if (gap) {
      EXPECT_EQ(gap->offset, c.gapAtEnd->offset);
      EXPECT_EQ(gap->missing, c.gapAtEnd->missing);
      EXPECT_EQ(r.heldBytes(), 0u);
    }
  }
}

TEST(TcpReassembler, CountsStraysAndTheMemoryHeld) {
  TcpReassembler r(1000);
  feed(r, 0, {{0, "", true}, {0x7FFFFF9C, "xx"}, {5, "f"}, {8, "g"}, {3, "", false, true}});
  // The wild segment, then the two held past the FIN at offset 3.
  EXPECT_EQ(r.strays(), 3u);
  EXPECT_EQ(r.heldMemory(), 0u);
  TcpReassembler held(1000);
  feed(held, 0, {{0, "", true}, {2, "c"}, {4, "e"}});
  EXPECT_EQ(held.heldBytes(), 2u);
  EXPECT_EQ(held.heldMemory(), 2 + 2 * TcpReassembler::kHeldSegmentCost);
}

TEST(TcpReassembler, MoreHeldThanTheBoundIsAGapThatStopsTheDirection) {
  TcpReassembler r(4);
  EXPECT_EQ(feed(r, 0, {{0, "", true}, {0, "a"}, {3, "dd"}, {5, "ee"}}),
            (std::vector<std::string>{"", "a", "", ""}));
  EXPECT_FALSE(r.gap());  // 4 held: at the bound
  EXPECT_EQ(r.heldBytes(), 4u);
  EXPECT_EQ(feed(r, 0, {{5, "eef"}}), (std::vector<std::string>{""}));
  ASSERT_TRUE(r.gap());
  EXPECT_EQ(r.gap()->offset, 1u);
  EXPECT_EQ(r.gap()->missing, 2u);
  EXPECT_EQ(r.heldBytes(), 0u);
  // Filling the hole now gives nothing: the direction ended at its gap.
  EXPECT_EQ(feed(r, 0, {{1, "bc"}}), (std::vector<std::string>{""}));
}

TEST(TcpReassembler, AHoleAfterAFirstSegmentThatCannotBeHeldIsAGapToIt) {
  TcpReassembler r(2);
  EXPECT_EQ(feed(r, 0, {{0, "", true}, {2, "xyz"}}), (std::vector<std::string>{"", ""}));
  ASSERT_TRUE(r.gap());
  EXPECT_EQ(r.gap()->offset, 0u);
  EXPECT_EQ(r.gap()->missing, 2u);
}

}  // namespace
}  // namespace sim
