#include "simulator/replay_file.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace sim {
namespace {

using Bytes = std::vector<std::uint8_t>;

TEST(ReplayFile, TellsACaptureFromARecordingByItsFirstBytes) {
  for (const Bytes& head :
       {Bytes{0xD4, 0xC3, 0xB2, 0xA1}, Bytes{0xA1, 0xB2, 0xC3, 0xD4}, Bytes{0x4D, 0x3C, 0xB2, 0xA1},
        Bytes{0xA1, 0xB2, 0x3C, 0x4D}, Bytes{0x34, 0xCD, 0xB2, 0xA1}, Bytes{0x0A, 0x0D, 0x0D, 0x0A},
        Bytes{0x0A, 0x0D, 0x0D, 0x0A, 0x1C}}) {
    EXPECT_TRUE(ReplayFile::startsAsCapture(head));
  }
  // Whatever the file is called: text is read as a recording, which says
  // when it is none.
  const std::string log = "2024-05-01T09:30:05.123Z 127.0.0.1:5000 in 01 18";
  for (const Bytes& head : {Bytes(log.begin(), log.end()), Bytes{0xD4, 0xC3, 0xB2}, Bytes{}}) {
    EXPECT_FALSE(ReplayFile::startsAsCapture(head));
  }
}

class ReplayFileTest : public testing::Test {
 protected:
  // A folder of its own for each test: tests run at once, and a folder
  // removed under another's open file fails on Windows.
  void SetUp() override {
    dir_ = std::filesystem::path(testing::TempDir()) /
           ("replay_file_test_" + std::to_string(std::random_device()()) + "_" +
            testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Why `file` cannot be loaded; empty when it can.
  static std::string loadError(const ReplayFile& file) {
    std::vector<std::string> warnings;
    try {
      file.load(warnings);
    } catch (const RecordingError& e) {
      return e.what();
    }
    return "";
  }

  std::string write(const std::string& name, const std::string& bytes) {
    const std::string path = (dir_ / name).string();
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }

 private:
  std::filesystem::path dir_;
};

TEST_F(ReplayFileTest, HandsARecordingToItsReaderWithItsWarning) {
  const std::string path = write("session.pcap",
                                 "2024-05-01T09:30:05.100Z 127.0.0.1:5000 in  0A\n"
                                 "2024-05-01T09:30:05.101Z 127.0.0.1:5000 out 1A\n"
                                 "2024-05-01T09:30:05.102Z 127.0.0.1:5000 out 2");
  const ReplayFile file(path, 2020);
  EXPECT_FALSE(file.isCapture());
  std::vector<std::string> warnings{"earlier"};
  const PackedRecording recording = file.load(warnings);
  EXPECT_EQ(file.summary(recording),
            "replaying " + path + " (a recording): 1 connection, 1 request, 1 reply");
  ASSERT_EQ(warnings.size(), 2u);
  EXPECT_EQ(warnings[0], "earlier");
  EXPECT_TRUE(warnings[1].starts_with(path + ":3: warning: the last line has no line end"))
      << warnings[1];
}

TEST_F(ReplayFileTest, HandsACaptureToTheCaptureReader) {
  // A pcap header cut short: the capture reader refuses it, in a build with
  // libpcap or without.
  const std::string path = write("session.log", std::string("\xD4\xC3\xB2\xA1\x02\x00", 6));
  const ReplayFile file(path, 2021);
  EXPECT_TRUE(file.isCapture());
  const std::string error = loadError(file);
  EXPECT_TRUE(error.starts_with(path + ": ")) << error;
  EXPECT_NE(error.find("capture"), std::string::npos) << error;
  EXPECT_EQ(
      file.summary(PackedRecording()),
      "replaying " + path + " (a packet capture, port 2021): 0 connections, 0 requests, 0 replies");
}

TEST_F(ReplayFileTest, AFileThatCannotBeReadIsLeftToTheRecordingsReader) {
  const std::string missing = write("dir/missing.log", "");  // its folder does not exist
  const ReplayFile file(missing, 2020);
  EXPECT_FALSE(file.isCapture());
  const std::string error = loadError(file);
  EXPECT_TRUE(error.starts_with(missing + ": cannot be read (")) << error;
}

}  // namespace
}  // namespace sim
