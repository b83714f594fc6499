#ifndef TALVO_BASE_RANDOM_BYTES_H_
#define TALVO_BASE_RANDOM_BYTES_H_

#include <cstdint>
#include <span>

namespace base {

// Fills `bytes` from the operating system's random source, fit for secrets
// (getentropy on Linux, BCryptGenRandom on Windows). Throws
// std::runtime_error when the source fails.
void randomBytes(std::span<std::uint8_t> bytes);

}  // namespace base

#endif  // TALVO_BASE_RANDOM_BYTES_H_
