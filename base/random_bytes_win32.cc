/*
 * Fills the buffer from the system-preferred generator through BCryptGenRandom, splitting any
 * request larger than a ULONG can count.
 */
#include <windows.h>

#include <bcrypt.h>

#include <algorithm>
#include <limits>
#include <stdexcept>

#include "base/random_bytes.h"

namespace base {

void randomBytes(std::span<std::uint8_t> bytes) {
  // The count is a ULONG: a larger request goes in pieces.
  constexpr std::size_t kMaxPiece = std::numeric_limits<ULONG>::max();
  for (std::size_t done = 0; done < bytes.size();) {
    const std::size_t piece = std::min(bytes.size() - done, kMaxPiece);
    // A null algorithm handle together with BCRYPT_USE_SYSTEM_PREFERRED_RNG uses the system's
    // default generator, with no provider to open or close.
    if (!BCRYPT_SUCCESS(BCryptGenRandom(nullptr, bytes.data() + done, static_cast<ULONG>(piece),
                                        BCRYPT_USE_SYSTEM_PREFERRED_RNG))) {
      throw std::runtime_error("cannot read random bytes: BCryptGenRandom failed");
    }
    done += piece;
  }
}

}  // namespace base
