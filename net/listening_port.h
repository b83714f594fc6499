#ifndef TALVO_NET_LISTENING_PORT_H_
#define TALVO_NET_LISTENING_PORT_H_

// The accept loop of an event loop's listening socket.

#include <functional>
#include <string>
#include <utility>

#include "net/network.h"
#include "net/poll.h"

namespace net {

// A listening socket that, when its poll entry is ready, accepts every
// connection waiting and hands each over in turn.
class ListeningPort final : public PollOwner {
 public:
  using Accepted = std::function<void(AcceptedConnection connection, LoopTime now)>;

  ListeningPort(Listener listener, Accepted accepted)
      : listener_(std::move(listener)), accepted_(std::move(accepted)) {}

  // As bound, port included.
  const std::string& address() const { return listener_.address; }

  PollEntry pollEntry() {
    return {.socket = listener_.socket.handle(), .wantRead = true, .owner = this};
  }
  void polled(const PollEntry& entry, LoopTime now) override;

 private:
  Listener listener_;
  Accepted accepted_;
};

}  // namespace net

#endif  // TALVO_NET_LISTENING_PORT_H_
