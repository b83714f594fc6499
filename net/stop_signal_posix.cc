// POSIX side of stop_signal.h: a signal handler that writes to a pipe.

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstring>

#include "net/stop_signal.h"

namespace net {

namespace {

volatile sig_atomic_t stopRequested = 0;
int wakePipe[2] = {-1, -1};

extern "C" void onStopSignal(int) {
  const int saved = errno;
  stopRequested = 1;
  const char byte = 1;
  // A full pipe already wakes the loop; the result does not matter.
  [[maybe_unused]] const ssize_t ignored = write(wakePipe[1], &byte, 1);
  errno = saved;
}

}  // namespace

StopSignal::StopSignal() {
  if (pipe(wakePipe) < 0) {
    throw SocketError(std::string("pipe: ") + std::strerror(errno));
  }
  // Non-blocking, so that the handler never waits on a full pipe, and closed
  // in any program this process starts.
  for (const int fd : wakePipe) {
    const int flags = fcntl(fd, F_GETFL, 0);
    if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0 ||
        fcntl(fd, F_SETFD, FD_CLOEXEC) < 0) {
      const int error = errno;
      close(wakePipe[0]);
      close(wakePipe[1]);
      wakePipe[0] = wakePipe[1] = -1;
      throw SocketError(std::string("fcntl: ") + std::strerror(error));
    }
  }
  stopRequested = 0;
  struct sigaction action {};
  action.sa_handler = onStopSignal;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
}

StopSignal::~StopSignal() {
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  close(wakePipe[0]);
  close(wakePipe[1]);
  wakePipe[0] = wakePipe[1] = -1;
}

NativeSocket StopSignal::pollHandle() const {
  return wakePipe[0];
}

bool StopSignal::requested() const {
  return stopRequested != 0;
}

}  // namespace net
