#ifndef TALVO_SIMULATOR_CAPTURE_READ_STREAM_H_
#define TALVO_SIMULATOR_CAPTURE_READ_STREAM_H_

#include <cstdint>
#include <cstdio>
#include <memory>
#include <span>

namespace sim {

// Bytes read one piece after the other.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Fills the front of `into`; returns how many bytes, 0 at the end.
  virtual std::size_t read(std::span<std::uint8_t> into) = 0;
};

// A read-only stdio stream over `source`, which it owns and deletes when it
// is closed. nullptr when it cannot be made.
std::FILE* openReadStream(std::unique_ptr<ByteSource> source);

// The bytes `stream` has taken from its source and not yet given out.
std::size_t unreadBytes(std::FILE* stream);

}  // namespace sim

#endif  // TALVO_SIMULATOR_CAPTURE_READ_STREAM_H_
