/*
 * Fills the buffer with getentropy in calls of at most 256 bytes, and throws with errno's text on
 * the first failure.
 */
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

#include "base/random_bytes.h"

namespace base {

void randomBytes(std::span<std::uint8_t> bytes) {
  // getentropy() gives at most 256 bytes a call.
  constexpr std::size_t kMaxCall = 256;
  for (std::size_t done = 0; done < bytes.size();) {
    const std::size_t count = std::min(kMaxCall, bytes.size() - done);
    if (getentropy(bytes.data() + done, count) != 0) {
      throw std::runtime_error(std::string("cannot read random bytes: ") + std::strerror(errno));
    }
    // An empty span makes no call at all.
    done += count;
  }
}

}  // namespace base
