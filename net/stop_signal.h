#ifndef TALVO_NET_STOP_SIGNAL_H_
#define TALVO_NET_STOP_SIGNAL_H_

#include "net/socket.h"

namespace net {

// Catches the requests to stop for as long as it exists (SIGINT and SIGTERM
// on POSIX; Ctrl-C, Ctrl-Break and the console's closing on Windows), and
// turns them into a handle that becomes readable, so that the event loop's
// poll wakes up at once instead of missing a request that comes just before
// it waits. One at a time per process.
class StopSignal {
 public:
  StopSignal();
  ~StopSignal();

  StopSignal(const StopSignal&) = delete;
  StopSignal& operator=(const StopSignal&) = delete;

  // Poll it for reading.
  NativeSocket pollHandle() const;
  bool requested() const;
};

}  // namespace net

#endif  // TALVO_NET_STOP_SIGNAL_H_
