#ifndef TALVO_SIMULATOR_CAPTURE_CAPTURE_FILE_H_
#define TALVO_SIMULATOR_CAPTURE_CAPTURE_FILE_H_

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "simulator/capture/capture_reader.h"
#include "simulator/replay/recording.h"

namespace sim {

// The I/O of captures: the file read through libpcap (capture_file_pcap.cc),
// or refused in a build without it (capture_file_none.cc).

// Reads the capture in the file at `path` (pcap or pcapng, as libpcap reads
// them) into a recording of its TCP streams to `port`; see CaptureReader.
// A file cut short in its last packet (a capture stopped while writing)
// gives the packets before it, with a warning. Appends the warnings to
// `warnings`. Throws RecordingError naming the file: it cannot be read, is
// damaged, has a link type other than those of LinkLayer, or is refused by
// CaptureReader; and always in a build without libpcap.
PackedRecording loadCapture(const std::string& path, std::uint16_t port,
                            std::vector<std::string>& warnings, CaptureLimits limits = {});

// The same from an open file, which it closes; `name` for messages.
PackedRecording readCapture(std::FILE* file, const std::string& name, std::uint16_t port,
                            std::vector<std::string>& warnings, CaptureLimits limits = {});

}  // namespace sim

#endif  // TALVO_SIMULATOR_CAPTURE_CAPTURE_FILE_H_
