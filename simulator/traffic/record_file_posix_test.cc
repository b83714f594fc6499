// Writes that fail, as a full disk and a file-size limit make them fail.

#include <sys/resource.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "simulator/traffic/record_file.h"

namespace sim {
namespace {

const std::string kLine = "2024-05-01T09:30:05.100Z 127.0.0.1:5000 in  0A\n";  // 47 bytes

TEST(RecordFilePosix, ReportsAFullDiskAtOnceAndCountsTheLinesLost) {
  std::ostringstream errors;
  RecordFile record("/dev/full", errors);
  record.write(kLine);
  EXPECT_EQ(errors.str(),
            "talvoW6Sim: cannot record to '/dev/full': No space left on device; trying again with "
            "each line\n");
  record.write(kLine);
  record.write(kLine);
  EXPECT_EQ(record.finish(), 3u);
  EXPECT_TRUE(errors.str().ends_with(
      "\ntalvoW6Sim: 3 lines of the traffic log not recorded to '/dev/full'\n"))
      << errors.str();
}

// Lowers the process's file-size limit while it lives.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    getrlimit(RLIMIT_FSIZE, &saved_);
    set(bytes);
  }
  ~FileSizeLimit() { setrlimit(RLIMIT_FSIZE, &saved_); }
  void set(rlim_t bytes) {
    rlimit lowered = saved_;
    lowered.rlim_cur = std::min(bytes, saved_.rlim_max);
    setrlimit(RLIMIT_FSIZE, &lowered);
  }
  void lift() { setrlimit(RLIMIT_FSIZE, &saved_); }

 private:
  rlimit saved_{};
};

std::string contents(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(RecordFilePosix, AFileSizeLimitCutsALineThatTheNextWriteThatWorksFinishes) {
  const std::string file = (std::filesystem::path(testing::TempDir()) / "limited.log").string();
  std::ostringstream errors;
  {
    RecordFile record(file, errors);  // the signal of the limit is ignored from here on
    FileSizeLimit limit(2 * kLine.size() + 10);
    record.write(kLine);
    record.write(kLine);
    record.write(kLine);  // cut after 10 bytes
    EXPECT_EQ(errors.str(), "talvoW6Sim: cannot record to '" + file +
                                "': File too large; trying again with each line\n");
    record.write(kLine);  // lost: the cut line cannot be finished
    limit.lift();
    record.write(kLine);  // finishes the cut line, then is written
    EXPECT_EQ(record.finish(), 1u);
  }
  EXPECT_EQ(contents(file), kLine + kLine + kLine + kLine);
  EXPECT_EQ(errors.str(), "talvoW6Sim: cannot record to '" + file +
                              "': File too large; trying again with each line\n"
                              "talvoW6Sim: recording to '" +
                              file +
                              "' again; 1 line not recorded meanwhile\n"
                              "talvoW6Sim: 1 line of the traffic log not recorded to '" +
                              file + "'\n");
  std::filesystem::remove(file);
}

// What is left is a last line without its line end, which the replay skips
// (see the recording's tests).
TEST(RecordFilePosix, ALineCutShortByTheLastWriteIsLeftSo) {
  const std::string file = (std::filesystem::path(testing::TempDir()) / "cut.log").string();
  std::ostringstream errors;
  {
    RecordFile record(file, errors);
    FileSizeLimit limit(kLine.size() + 45);
    record.write(kLine);
    record.write(kLine);  // cut in its bytes, and never finished
    EXPECT_EQ(record.finish(), 1u);
  }
  EXPECT_EQ(contents(file), kLine + kLine.substr(0, 45));
  std::filesystem::remove(file);
}

}  // namespace
}  // namespace sim
