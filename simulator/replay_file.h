#ifndef TALVO_SIMULATOR_REPLAY_FILE_H_
#define TALVO_SIMULATOR_REPLAY_FILE_H_

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "simulator/replay/recording.h"

namespace sim {

// A --replay file: told a packet capture or a recording by its content, here
// alone, and read by the reader of its kind.
class ReplayFile {
 public:
  // Looks at the first bytes of the file at `path`; a file that cannot be
  // read counts as a recording, whose reader says why. `capturePort`: the
  // server's port in a capture.
  ReplayFile(std::string path, std::uint16_t capturePort);

  // Whether a file starting with `head` is a packet capture: the magic
  // number of pcap (either byte order, micro- or nanosecond times, or the
  // modified format) or of pcapng. Anything else is read as a recording,
  // whose reader says when the text is none.
  static bool startsAsCapture(std::span<const std::uint8_t> head);

  bool isCapture() const { return capture_; }

  // Reads it: a capture's TCP streams to the port (see loadCapture), or a
  // recording (see loadRecording). Appends the warnings to `warnings`.
  // Throws RecordingError naming the file.
  PackedRecording load(std::vector<std::string>& warnings) const;

  // What `recording`, loaded from it, holds, for standard error: "replaying
  // session.pcap (a packet capture, port 2020): 2 connections, 1234
  // requests, 1240 replies".
  std::string summary(const PackedRecording& recording) const;

 private:
  std::string path_;
  std::uint16_t capturePort_;
  bool capture_;
};

}  // namespace sim

#endif  // TALVO_SIMULATOR_REPLAY_FILE_H_
