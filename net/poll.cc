/*
 * Calls each owned entry's owner with its result and the loop's time.
 */
#include "net/poll.h"

namespace net {

void dispatchPolled(std::span<const PollEntry> entries, LoopTime now) {
  for (const PollEntry& entry : entries) {
    if (entry.owner != nullptr) {
      entry.owner->polled(entry, now);
    }
  }
}

}  // namespace net
