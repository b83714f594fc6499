/*
 * On each readable poll, accepts every waiting connection and passes each to the callback.
 */
#include "net/listening_port.h"

namespace net {

void ListeningPort::polled(const PollEntry& entry, LoopTime now) {
  if (!entry.readable) {
    return;
  }
  while (auto connection = listener_.socket.accept()) {
    accepted_(std::move(*connection), now);
  }
}

}  // namespace net
