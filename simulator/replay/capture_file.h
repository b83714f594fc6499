#ifndef TALVO_SIMULATOR_REPLAY_CAPTURE_FILE_H_
#define TALVO_SIMULATOR_REPLAY_CAPTURE_FILE_H_

#include <cstdint>
#include <cstdio>
#include <span>
#include <string>
#include <vector>

#include "simulator/replay/capture_reader.h"
#include "simulator/replay/recording.h"

namespace sim {

// What a --replay file holds, told by its content, here alone: a packet
// capture starts with the magic number of pcap (either byte order, micro-
// or nanosecond times, or the modified format) or of pcapng; anything else
// is read as a recording, whose reader says when the text is none.
enum class ReplayFileKind { Recording, Capture };
ReplayFileKind replayFileKind(std::span<const std::uint8_t> head);
// The kind of the file at `path`; Recording for a file that cannot be read
// (its reader says why).
ReplayFileKind replayFileKind(const std::string& path);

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

#endif  // TALVO_SIMULATOR_REPLAY_CAPTURE_FILE_H_
