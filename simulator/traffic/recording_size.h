#ifndef TALVO_SIMULATOR_TRAFFIC_RECORDING_SIZE_H_
#define TALVO_SIMULATOR_TRAFFIC_RECORDING_SIZE_H_

#include <cstddef>

namespace sim {

// The largest recording --replay reads, in bytes of its file or of the
// messages a capture keeps. --record warns when its file grows past it.
inline constexpr std::size_t kMaxRecordingBytes = std::size_t{256} << 20;

}  // namespace sim

#endif  // TALVO_SIMULATOR_TRAFFIC_RECORDING_SIZE_H_
