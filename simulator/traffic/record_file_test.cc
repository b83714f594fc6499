/*
 * Tests RecordFile on ordinary files, each test in a temporary directory of its own: that every
 * line reaches the file as soon as it is written, that an existing file is truncated, that the
 * size warning comes once, that writes after finish() are ignored, and that a file that cannot be
 * opened throws and writes nothing to errors.
 */
#include "simulator/traffic/record_file.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace sim {
namespace {

class RecordFileTest : public testing::Test {
 protected:
  void SetUp() override {
    // The directory is named after the test so that tests share no files, and it is removed first
    // so that leftovers from an earlier run cannot change the result.
    dir_ = std::filesystem::path(testing::TempDir()) /
           ("record_file_test_" +
            std::string(testing::UnitTest::GetInstance()->current_test_info()->name()));
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string path(const char* name) const { return (dir_ / name).string(); }

  static std::string contents(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  std::filesystem::path dir_;
};

TEST_F(RecordFileTest, WritesEachLineAsItComesAndWarnsOnceWhenPastTheReplayLimit) {
  const std::string file = path("session.log");
  // The line written here is absent from the contents checked at the end, which shows that opening
  // truncates the file.
  std::ofstream(file) << "left from an earlier run\n";
  std::ostringstream errors;
  RecordFile record(file, errors, 20);
  record.write("0123456789\n");
  EXPECT_EQ(contents(file), "0123456789\n");  // at once, not when a buffer fills
  // The warning needs more than 20 bytes: 11 after the first line, 22 after this one.
  record.write("0123456789\n");
  EXPECT_EQ(errors.str(),
            "talvoW6Sim: warning: '" + file +
                "' has passed 20 bytes, more than --replay reads; recording goes on\n");
  record.write("0123456789\n");
  EXPECT_EQ(record.finish(), 0u);
  // finish() closed the file, so this write does nothing.
  record.write("after the end\n");
  EXPECT_EQ(contents(file), "0123456789\n0123456789\n0123456789\n");
  // The first warning's text starts at offset 12, after "talvoW6Sim: ", so searching from 20 finds
  // only a second one.
  EXPECT_EQ(errors.str().find("warning", 20), std::string::npos);  // once only
}

TEST_F(RecordFileTest, ThrowsWhyAFileCannotBeCreated) {
  std::ostringstream errors;
  EXPECT_THROW(RecordFile(path("no-such-dir/session.log"), errors), std::runtime_error);
  // A directory cannot be opened for writing, so fopen fails.
  EXPECT_THROW(RecordFile(dir_.string(), errors), std::runtime_error);
  EXPECT_EQ(errors.str(), "");
}

}  // namespace
}  // namespace sim
