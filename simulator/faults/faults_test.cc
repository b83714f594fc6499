/*
 * Checks parseFault and FaultList against tables of cases. Each accepted text must print in its
 * canonical form and parse back to an equal Fault. Each refused text must throw
 * std::invalid_argument with a message that contains a given phrase. FaultList must number, limit
 * and draw as its header says. The draw test relies on two lists with one seed giving the same
 * sequence, and on bounds loose enough for a fair generator to meet.
 */
#include "simulator/faults/faults.h"

#include <gtest/gtest.h>

#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace sim {
namespace {

using std::chrono::milliseconds;

TEST(Faults, ParsesEachFaultIntoItsCanonicalText) {
  struct Case {
    const char* text;
    const char* canonical;
  };
  // Each pair holds the typed text and its canonical form; cases such as split, delay=100~0, on=9
  // and p=.5 show what text() fills in, drops, names or reformats.
  const Case cases[] = {
      {"close", "close"},
      {"reset", "reset"},
      {"silent", "silent"},
      {"garbage", "garbage"},
      {"split", "split=5"},
      {"split=40", "split=40"},
      {"delay=250", "delay=250"},
      {"delay=600000", "delay=600000"},
      {"delay=100~20", "delay=100~20"},
      {"delay=100~0", "delay=100"},
      {"delay=100~100", "delay=100~100"},
      {"truncate=0", "truncate=0"},
      {"truncate=65535", "truncate=65535"},
      {"drop-after=1", "drop-after=1"},
      {"drop-after=4294967295", "drop-after=4294967295"},
      {"delay=10,on=IMAGECOUNT", "delay=10,on=IMAGECOUNT"},
      {"delay=10,on=9", "delay=10,on=IMAGECOUNT"},
      {"garbage,on=0", "garbage,on=NONE"},
      {"silent,on=7", "silent,on=7"},
      {"silent,on=65535", "silent,on=65535"},
      {"reset,nth=3", "reset,nth=3"},
      {"truncate=4,p=0.25", "truncate=4,p=0.25"},
      {"split,p=1", "split=5,p=1"},
      {"garbage,p=0", "garbage,p=0"},
      {"garbage,p=.5", "garbage,p=0.5"},
      {"garbage,p=0.10", "garbage,p=0.1"},
      // Qualifiers in any order; the text puts them in one.
      {"silent,p=0.5,nth=2,on=CONNECT", "silent,on=CONNECT,nth=2,p=0.5"},
      {"close,p=0.3", "close,p=0.3"},
      {"drop-after=2,p=1", "drop-after=2,p=1"},
  };
  for (const Case& c : cases) {
    const Fault fault = parseFault(c.text);
    EXPECT_EQ(fault.text(), c.canonical) << c.text;
    // Parsing the canonical text again must give a Fault equal field by field through the
    // defaulted operator==, so text() loses nothing that parseFault stored.
    EXPECT_EQ(parseFault(fault.text()), fault) << c.text;
  }
}

TEST(Faults, FieldsHoldTheParsedValues) {
  const Fault delay = parseFault("delay=300~50,on=TRIGGERCOUNT,nth=4,p=0.75");
  EXPECT_EQ(delay.kind, Fault::Kind::Delay);
  EXPECT_EQ(delay.ms, milliseconds(300));
  EXPECT_EQ(delay.jitter, milliseconds(50));
  // TRIGGERCOUNT has to resolve to code 10 through the message table for this to pass.
  EXPECT_EQ(delay.onType, 10);
  EXPECT_EQ(delay.nth, 4u);
  EXPECT_EQ(delay.probability, 0.75);
  EXPECT_FALSE(delay.aboutConnection());

  const Fault plain = parseFault("drop-after=3");
  EXPECT_EQ(plain.kind, Fault::Kind::DropAfter);
  EXPECT_EQ(plain.count, 3u);
  EXPECT_TRUE(plain.aboutConnection());
  // A fault given without qualifiers leaves all three optionals empty rather than setting them to
  // defaults.
  EXPECT_FALSE(plain.onType || plain.nth || plain.probability);
}

TEST(Faults, RejectsBadSpecsSayingWhy) {
  struct Case {
    const char* text;
    const char* reason;  // part of the message
  };
  // Each reason is matched as a substring, so a case can pin the exact range ("from 1 to 600000")
  // or just one word of the message ("jitter").
  const Case cases[] = {
      {"", "unknown fault ''"},
      {"bogus", "unknown fault 'bogus'"},
      {"Close", "unknown fault"},
      {"close=1", "takes no value"},
      {"silent=", "takes no value"},
      {"garbage=yes", "takes no value"},
      {"delay", "needs a value"},
      {"delay=", "from 1 to 600000"},
      {"delay=0", "from 1 to 600000"},
      {"delay=-5", "from 1 to 600000"},
      {"delay=5ms", "from 1 to 600000"},
      {"delay=600001", "from 1 to 600000"},
      {"delay=99999999999999999999", "from 1 to 600000"},
      {"delay=100~", "jitter"},
      {"delay=100~101", "from 0 to 100"},
      {"delay=100~x", "jitter"},
      {"delay=~5", "from 1 to 600000"},
      {"truncate", "needs a value"},
      {"truncate=65536", "from 0 to 65535"},
      {"drop-after", "needs a value"},
      {"drop-after=0", "from 1 to 4294967295"},
      {"drop-after=4294967296", "from 1 to 4294967295"},
      {"drop-after=x", "from 1"},
      {"split=", "from 1"},
      {"split=0", "from 1"},
      {"delay=5,", "unknown qualifier ''"},
      {"delay=5,,p=1", "unknown qualifier ''"},
      {"delay=5,bogus=1", "unknown qualifier 'bogus=1'"},
      {"delay=5,on", "needs a value"},
      {"delay=5,on=imagecount", "not 'imagecount'"},
      // What was typed is quoted with its control characters escaped.
      {"bo\rgus", "unknown fault 'bo\\x0dgus'"},
      {"delay=5,p=\x1b[2J", "not '\\x1b[2J'"},
      {"delay=5,on=\x7f", "not '\\x7f'"},
      {"delay=5,on=TALVO_MESSAGE_IMAGECOUNT", "IMAGECOUNT"},
      {"delay=5,on=65536", "0 to 65535"},
      {"delay=5,on=-1", "0 to 65535"},
      {"delay=5,nth=0", "from 1 to 4294967295"},
      {"delay=5,nth=x", "from 1"},
      {"delay=5,p=1.5", "from 0 to 1"},
      {"delay=5,p=-0.1", "from 0 to 1"},
      {"delay=5,p=nan", "from 0 to 1"},
      {"delay=5,p=", "from 0 to 1"},
      {"delay=5,p=0.5x", "from 0 to 1"},
      {"delay=5,p=0.5,p=0.6", "given twice"},
      {"delay=5,on=NONE,on=CONNECT", "given twice"},
      {"close,on=CONNECT", "takes only p"},
      {"close,nth=1", "takes only p"},
      {"drop-after=2,on=CONNECT", "takes only p"},
      {"drop-after=2,nth=2", "takes only p"},
  };
  for (const Case& c : cases) {
    // Only std::invalid_argument is caught, so any other exception escapes and fails the test, and
    // a text that parses at all is reported through ADD_FAILURE.
    try {
      parseFault(c.text);
      ADD_FAILURE() << "accepted '" << c.text << "'";
    } catch (const std::invalid_argument& e) {
      EXPECT_NE(std::string(e.what()).find(c.reason), std::string::npos)
          << "'" << c.text << "': " << e.what();
    }
  }
}

TEST(FaultList, IdsGrowAndAreNeverReused) {
  // The two faults given to the constructor take ids 1 and 2, so the next add must return 3.
  FaultList list(7, {parseFault("delay=10"), parseFault("garbage")});
  EXPECT_EQ(list.describe(), "delay=10 garbage");
  EXPECT_EQ(list.add(parseFault("silent,on=NONE")), 3u);
  auto generation = list.generation();
  EXPECT_TRUE(list.remove(2));
  EXPECT_NE(list.generation(), generation);
  generation = list.generation();
  // A second remove of the same id, and a remove of an id never given, both return false and leave
  // the generation unchanged.
  EXPECT_FALSE(list.remove(2));
  EXPECT_FALSE(list.remove(99));
  EXPECT_EQ(list.generation(), generation);
  EXPECT_EQ(list.describe(), "delay=10 silent,on=NONE");
  ASSERT_EQ(list.entries().size(), 2u);
  EXPECT_EQ(list.entries()[0].id, 1u);
  EXPECT_EQ(list.entries()[1].id, 3u);
  list.clear();
  EXPECT_TRUE(list.empty());
  // After clear the numbering continues at 4 instead of starting over.
  EXPECT_EQ(list.add(parseFault("close")), 4u);
}

TEST(FaultList, HoldsAtMostItsLimit) {
  FaultList list(1);
  for (std::size_t i = 0; i < FaultList::kMaxFaults; ++i) {
    list.add(parseFault("garbage"));
  }
  EXPECT_THROW(list.add(parseFault("garbage")), std::length_error);
  EXPECT_EQ(list.entries().size(), FaultList::kMaxFaults);
  // A vector of kMaxFaults + 1 default Faults makes the constructor throw, because it adds them
  // one by one through add.
  EXPECT_THROW(FaultList(1, std::vector<Fault>(FaultList::kMaxFaults + 1)), std::length_error);
}

TEST(FaultList, DrawsRepeatForOneSeedAndKeepTheirBounds) {
  FaultList a(42);
  FaultList b(42);
  FaultList other(43);
  std::vector<bool> drawsA;
  std::vector<bool> drawsB;
  std::vector<bool> drawsOther;
  int hits = 0;
  for (int i = 0; i < 1000; ++i) {
    drawsA.push_back(a.chance(0.5));
    drawsB.push_back(b.chance(0.5));
    drawsOther.push_back(other.chance(0.5));
    hits += drawsA.back() ? 1 : 0;
  }
  // The same seed must give the same 1000 draws, and a different seed must differ in at least one
  // of them.
  EXPECT_EQ(drawsA, drawsB);
  EXPECT_NE(drawsA, drawsOther);
  // At p = 0.5 the hits over 1000 draws should come near 500, and 400 to 600 leaves room for
  // chance.
  EXPECT_GT(hits, 400);
  EXPECT_LT(hits, 600);

  std::set<std::int64_t> seen;
  for (int i = 0; i < 1000; ++i) {
    EXPECT_FALSE(a.chance(0.0));
    EXPECT_TRUE(a.chance(1.0));
    const auto value = a.between(95, 105);
    EXPECT_GE(value, 95);
    EXPECT_LE(value, 105);
    seen.insert(value);
  }
  // Eleven distinct values show that both ends of the range can come up, not only the middle.
  EXPECT_EQ(seen.size(), 11u);  // every value from 95 to 105 came up
}

}  // namespace
}  // namespace sim
