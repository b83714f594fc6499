#include "simulator/traffic/queued_line_writer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace sim {
namespace {

using std::chrono::milliseconds;

// An output whose reader has stopped reading: each write waits until
// release(). What it wrote is kept, line by line.
class StalledOutput {
 public:
  QueuedLineWriter::Output output() {
    return [this](std::string_view line, bool) {
      std::unique_lock lock(mutex_);
      released_.wait(lock, [this] { return !stalled_; });
      lines_.emplace_back(line);
      released_.notify_all();  // wakes waitForLines
    };
  }

  void release() {
    std::lock_guard lock(mutex_);
    stalled_ = false;
    released_.notify_all();
  }

  std::vector<std::string> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }

  // Waits, a bounded time, until `count` lines are written.
  bool waitForLines(std::size_t count) const {
    std::unique_lock lock(mutex_);
    return released_.wait_for(lock, std::chrono::seconds(10),
                              [&] { return lines_.size() >= count; });
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable released_;
  bool stalled_ = true;
  std::vector<std::string> lines_;
};

std::string lineNumbered(std::size_t i) {
  return "2024-05-01T09:30:05.123Z 127.0.0.1:5000 in  line " + std::to_string(i) + "\n";
}

TEST(QueuedLineWriter, AStalledReaderHoldsNoWriterUpAndHearsOfTheLinesDropped) {
  // The output's lines are checked by this test's writes; a notice of the
  // output's own would arrive after them.
  constexpr std::size_t kMax = 4096;
  constexpr std::size_t kLines = 10'000;
  StalledOutput out;
  {
    QueuedLineWriter writer(out.output(), kMax);
    for (std::size_t i = 0; i < kLines; ++i) {
      writer.write(lineNumbered(i));  // returns at once, though nothing is read
      ASSERT_LE(writer.queuedBytes(), kMax);
    }
    const std::uint64_t dropped = writer.dropped();
    // What the queue holds, and the one line taken off it to be written.
    const std::size_t kept = kLines - dropped;
    EXPECT_GE(dropped, kLines - kMax / lineNumbered(0).size() - 1);

    out.release();
    ASSERT_TRUE(out.waitForLines(kept));
    // Caught up: the next line comes after the count of those dropped.
    writer.write("after\n");
    EXPECT_EQ(writer.close(milliseconds(10'000)), 0u);
    EXPECT_EQ(writer.dropped(), dropped);

    std::vector<std::string> expected;
    for (std::size_t i = 0; i < kept; ++i) {
      expected.push_back(lineNumbered(i));
    }
    expected.push_back("talvoW6Sim: " + std::to_string(dropped) +
                       " log lines dropped: standard output was not read fast enough\n");
    expected.push_back("after\n");
    EXPECT_EQ(out.lines(), expected);
  }
}

TEST(QueuedLineWriter, KeepsDroppingUntilTheReaderHasCaughtUpAndNamesTheDropsWhenClosed) {
  StalledOutput out;
  QueuedLineWriter writer(out.output(), 100);
  writer.write(std::string(60, 'a') + "\n");  // taken off the queue, its write waits
  ASSERT_TRUE([&] {
    for (int i = 0; i < 10'000 && writer.queuedBytes() > 0; ++i) {
      std::this_thread::sleep_for(milliseconds(1));
    }
    return writer.queuedBytes() == 0;
  }());
  writer.write(std::string(60, 'b') + "\n");   // queued
  writer.write(std::string(60, 'c') + "\n");   // over 100 bytes: dropped
  writer.write("d\n");                         // would fit, but the reader is still behind
  writer.write(std::string(200, 'e') + "\n");  // over the queue's size whatever it holds
  EXPECT_EQ(writer.dropped(), 3u);
  out.release();
  EXPECT_EQ(writer.close(milliseconds(10'000)), 0u);
  EXPECT_EQ(out.lines(),
            (std::vector<std::string>{std::string(60, 'a') + "\n", std::string(60, 'b') + "\n",
                                      QueuedLineWriter::dropNotice(3)}));
  EXPECT_EQ(QueuedLineWriter::dropNotice(1),
            "talvoW6Sim: 1 log line dropped: standard output was not read fast enough\n");
}

TEST(QueuedLineWriter, CloseWaitsOnlyAsLongAsAskedForAReaderThatNeverReads) {
  // The output outlives the writer: its thread is left waiting on it.
  auto out = std::make_shared<StalledOutput>();
  QueuedLineWriter writer([out](std::string_view line, bool flush) { out->output()(line, flush); });
  writer.write("one\n");
  writer.write("two\n");
  EXPECT_EQ(writer.close(milliseconds(20)), 2u);  // one queued, one being written
  writer.write("three\n");                        // closed: not taken
  out->release();
  ASSERT_TRUE(out->waitForLines(2));
  EXPECT_EQ(out->lines(), (std::vector<std::string>{"one\n", "two\n"}));
}

}  // namespace
}  // namespace sim
