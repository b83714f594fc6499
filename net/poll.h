#ifndef TALVO_NET_POLL_H_
#define TALVO_NET_POLL_H_

// The entries an event loop polls, each with the owner that handles its
// result, and the dispatch that hands the results over.

#include <chrono>
#include <span>

#include "net/socket.h"

namespace net {

class PollOwner;

struct PollEntry {
  NativeSocket socket = kNoSocket;
  bool wantRead = false;
  bool wantWrite = false;
  // Who handles the result (see dispatchPolled); none for a handle that the
  // loop checks itself.
  PollOwner* owner = nullptr;
  // Results.
  bool readable = false;
  bool writable = false;
  bool broken = false;  // error or hang-up: a read or write will tell which
};

// The time an event loop passes to the owners of its poll entries.
using LoopTime = std::chrono::steady_clock::time_point;

// What asked for a poll entry, and handles its result.
class PollOwner {
 public:
  virtual void polled(const PollEntry& entry, LoopTime now) = 0;

 protected:
  ~PollOwner() = default;
};

// Hands every entry's result to its owner, in order. An owner may close
// sockets, its own or others', but must stay in existence until this
// returns: a loop destroys what it has closed before it builds its next
// entries.
void dispatchPolled(std::span<const PollEntry> entries, LoopTime now);

}  // namespace net

#endif  // TALVO_NET_POLL_H_
