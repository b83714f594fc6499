// POSIX side of the platform hooks (platform.h): poll, fcntl, strerror and
// errno values.

#include <errno.h>
#include <fcntl.h>
#include <poll.h>

#include <cstring>
#include <vector>

#include "net/platform.h"

namespace net {

namespace detail {

namespace {

// Non-blocking, and closed in any program this process starts.
bool makeNonBlocking(int fd) {
  const int flags = fcntl(fd, F_GETFL, 0);
  const int fdFlags = fcntl(fd, F_GETFD, 0);
  return flags >= 0 && fdFlags >= 0 && fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0 &&
         fcntl(fd, F_SETFD, fdFlags | FD_CLOEXEC) == 0;
}

}  // namespace

std::string errorText(const std::string& what, int error) {
  return what + ": " + std::strerror(error);
}

std::string resolverErrorText(int code) {
  // EAI_SYSTEM leaves the cause in errno.
  return code == EAI_SYSTEM ? std::strerror(errno) : gai_strerror(code);
}

SOCKET openSocket(int family) {
  const int fd = socket(family, SOCK_STREAM, 0);
  if (fd >= 0 && !makeNonBlocking(fd)) {
    const int error = errno;
    closesocket(fd);
    errno = error;
    return INVALID_SOCKET;
  }
  return fd;
}

bool adoptAccepted(SOCKET socket) {
  // The event loop runs on one thread and starts no programs: the moment
  // between accept and FD_CLOEXEC does not matter.
  return makeNonBlocking(socket);
}

void prepareListener(SOCKET listener) {
  // A restarted simulator can listen on its port again at once, while
  // connections of the previous run linger in TIME_WAIT.
  const int on = 1;
  setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
}

bool wouldBlock(int error) {
  return error == EAGAIN || error == EWOULDBLOCK;
}

bool interrupted(int error) {
  return error == EINTR;
}

bool connectPending(int error) {
  // An interrupted connect goes on like one in progress.
  return error == EINPROGRESS || error == EINTR;
}

bool notConnected(int error) {
  return error == ENOTCONN;
}

bool connectionReset(int error) {
  return error == ECONNRESET;
}

bool pendingConnectionFailed(int error) {
  // Linux hands over a connection reset in the queue and lets its first read
  // fail; other systems fail the accept itself.
  return error == ECONNABORTED || error == ECONNRESET || error == EPROTO;
}

bool familyUnavailable(int error) {
  return error == EADDRNOTAVAIL || error == EAFNOSUPPORT;
}

void pollSockets(std::span<PollEntry> entries, int timeoutMs) {
  std::vector<pollfd> fds(entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    PollEntry& entry = entries[i];
    entry.readable = entry.writable = entry.broken = false;
    fds[i].fd = entry.socket;
    fds[i].events =
        static_cast<short>((entry.wantRead ? POLLIN : 0) | (entry.wantWrite ? POLLOUT : 0));
  }
  const int ready = poll(fds.data(), static_cast<nfds_t>(fds.size()), timeoutMs);
  if (ready < 0) {
    if (errno == EINTR) {
      return;
    }
    throw SocketError(detail::errorText("poll", errno));
  }
  for (std::size_t i = 0; i < entries.size(); ++i) {
    entries[i].readable = (fds[i].revents & POLLIN) != 0;
    entries[i].writable = (fds[i].revents & POLLOUT) != 0;
    entries[i].broken = (fds[i].revents & (POLLERR | POLLHUP | POLLNVAL)) != 0;
  }
}

}  // namespace detail

}  // namespace net
