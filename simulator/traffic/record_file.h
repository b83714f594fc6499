#ifndef TALVO_SIMULATOR_TRAFFIC_RECORD_FILE_H_
#define TALVO_SIMULATOR_TRAFFIC_RECORD_FILE_H_

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>

#include "simulator/traffic/recording_size.h"
#include "simulator/traffic/traffic_log.h"

namespace sim {

// The file the traffic log is recorded to, each line written as it comes.
// No line is lost in silence: the first write that fails is reported on
// `errors` at once, naming the file and why; later lines are still tried,
// each in turn, and a write that works again is reported too, with the
// lines lost meanwhile. A line cut short by a failed write is finished
// before the next one starts, so what the file holds is always whole lines,
// but for the last. finish() says how many lines were not recorded.
//
// Once the file has grown past `warnAt` bytes, a warning says, once, that
// --replay will not read it.
class RecordFile : public LineSink {
 public:
  // Creates or truncates the file. Throws std::runtime_error with the
  // reason when it cannot. A process that records ignores the signal that a
  // file-size limit raises: such a write fails and is reported like others.
  RecordFile(const std::string& path, std::ostream& errors,
             std::size_t warnAt = kMaxRecordingBytes);
  ~RecordFile() override;

  RecordFile(const RecordFile&) = delete;
  RecordFile& operator=(const RecordFile&) = delete;

  void write(std::string_view line) override;

  // Tries once more to write what a failed write left, closes the file, and
  // returns the number of lines not recorded, having said how many on
  // `errors` when there are any. Nothing is written after it.
  std::uint64_t finish();

  const std::string& path() const { return path_; }

 private:
  // Writes `text`; false, with the rest kept in pending_, when it fails.
  bool put(std::string_view text);
  void failed();

  std::string path_;
  std::ostream& errors_;
  std::size_t warnAt_;
  std::FILE* file_ = nullptr;
  std::string pending_;  // the rest of a line that a failed write cut short
  std::uint64_t written_ = 0;
  std::uint64_t lost_ = 0;
  std::uint64_t lostInStreak_ = 0;
  bool failing_ = false;
  bool warned_ = false;
};

// Makes a write that passes the process's file-size limit fail, rather than
// end the process by a signal. Nothing to do where there is no such signal.
void ignoreFileSizeLimitSignal();

}  // namespace sim

#endif  // TALVO_SIMULATOR_TRAFFIC_RECORD_FILE_H_
