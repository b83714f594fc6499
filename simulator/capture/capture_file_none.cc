// A build without libpcap: captures are recognised, and refused.

#include "simulator/capture/capture_file.h"

namespace sim {

namespace {

// Throws RecordingError naming the file. Being noreturn lets both functions below end without a
// return statement.
[[noreturn]] void refuse(const std::string& name) {
  throw RecordingError(name +
                       ": a packet capture, which this build of talvoW6Sim cannot read (it was "
                       "built without libpcap); replay a recording that --record wrote instead");
}

}  // namespace

// Refuses any path without opening it, ignoring the port, warnings and limits.
PackedRecording loadCapture(const std::string& path, std::uint16_t, std::vector<std::string>&,
                            CaptureLimits) {
  refuse(path);
}

PackedRecording readCapture(std::FILE* file, const std::string& name, std::uint16_t,
                            std::vector<std::string>&, CaptureLimits) {
  // The file is closed before refusing, as readCapture promises its callers. A null file is
  // skipped because fclose needs a stream.
  if (file != nullptr) {
    std::fclose(file);
  }
  refuse(name);
}

}  // namespace sim
