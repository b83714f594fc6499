// Windows side of the platform hooks (platform.h): WSAPoll, ioctlsocket,
// FormatMessage and Winsock's error codes.

// Winsock 2 first: windows.h would otherwise bring in the old winsock.h.
#include "net/socket_compat.h"

#include <windows.h>

#include <vector>

#include "net/platform.h"

namespace net {

namespace detail {

namespace {

// The system's text for a Winsock error code, without its closing full stop.
std::string systemText(int error) {
  char* text = nullptr;
  const DWORD length = FormatMessageA(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, static_cast<DWORD>(error), MAKELANGID(LANG_ENGLISH, SUBLANG_DEFAULT),
      reinterpret_cast<char*>(&text), 0, nullptr);
  std::string message(text != nullptr ? text : "", length);
  LocalFree(text);
  while (!message.empty() && (message.back() == '\n' || message.back() == '\r' ||
                              message.back() == '.' || message.back() == ' ')) {
    message.pop_back();
  }
  if (message.empty()) {
    message = "socket error";
  }
  return message;
}

}  // namespace

// "what: the system's text (WSA error N)".
std::string errorText(const std::string& what, int error) {
  return what + ": " + systemText(error) + " (WSA error " + std::to_string(error) + ")";
}

std::string resolverErrorText(int code) {
  // getaddrinfo returns Winsock's error codes.
  return systemText(code);
}

SOCKET openSocket(int family) {
  const SOCKET socket = WSASocketW(family, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                                   WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  u_long on = 1;
  if (socket != INVALID_SOCKET && ioctlsocket(socket, FIONBIO, &on) == SOCKET_ERROR) {
    const int error = WSAGetLastError();
    closesocket(socket);
    WSASetLastError(error);
    return INVALID_SOCKET;
  }
  return socket;
}

bool adoptAccepted(SOCKET socket) {
  // An accepted socket takes the listener's non-blocking mode and its
  // handle's inheritance; set the mode anyway rather than depend on that.
  u_long on = 1;
  return ioctlsocket(socket, FIONBIO, &on) != SOCKET_ERROR;
}

void prepareListener(SOCKET) {
  // No SO_REUSEADDR: on Windows it lets another socket bind the port we
  // listen on. Without it, a port in use fails to bind, as on POSIX.
}

bool wouldBlock(int error) {
  return error == WSAEWOULDBLOCK;
}

bool interrupted(int error) {
  return error == WSAEINTR;
}

bool connectPending(int error) {
  return error == WSAEWOULDBLOCK;
}

bool notConnected(int error) {
  return error == WSAENOTCONN;
}

bool connectionReset(int error) {
  return error == WSAECONNRESET;
}

bool pendingConnectionFailed(int error) {
  // Windows fails the accept of a connection reset in the queue with
  // WSAECONNRESET; Wine with WSAENOTCONN.
  return error == WSAECONNRESET || error == WSAECONNABORTED || error == WSAENOTCONN;
}

bool familyUnavailable(int error) {
  return error == WSAEADDRNOTAVAIL || error == WSAEAFNOSUPPORT;
}

void pollSockets(std::span<PollEntry> entries, int timeoutMs) {
  // WSAPoll reports a hang-up whatever was asked, also when the peer has
  // only finished sending; an entry that wants nothing stays out of the
  // wait, or that hang-up would wake it again at once until the entry wants
  // something.
  std::vector<WSAPOLLFD> fds;
  std::vector<std::size_t> polled;
  fds.reserve(entries.size());
  polled.reserve(entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    PollEntry& entry = entries[i];
    entry.readable = entry.writable = entry.broken = false;
    if ((!entry.wantRead && !entry.wantWrite) || entry.socket == kNoSocket) {
      continue;
    }
    WSAPOLLFD fd{};
    fd.fd = entry.socket;
    fd.events =
        static_cast<short>((entry.wantRead ? POLLRDNORM : 0) | (entry.wantWrite ? POLLWRNORM : 0));
    fds.push_back(fd);
    polled.push_back(i);
  }
  if (fds.empty()) {
    Sleep(timeoutMs < 0 ? INFINITE : static_cast<DWORD>(timeoutMs));
    return;
  }
  const int ready = WSAPoll(fds.data(), static_cast<ULONG>(fds.size()), timeoutMs);
  if (ready == SOCKET_ERROR) {
    throw SocketError(detail::errorText("WSAPoll", WSAGetLastError()));
  }
  for (std::size_t k = 0; k < fds.size(); ++k) {
    PollEntry& entry = entries[polled[k]];
    const short revents = fds[k].revents;
    // A hang-up may be the peer's half-close, after which sending still
    // works: a read tells (end of stream or an error), as POLLIN does on
    // POSIX. Only errors count as broken.
    entry.readable = (revents & (POLLRDNORM | POLLHUP)) != 0;
    entry.writable = (revents & POLLWRNORM) != 0;
    entry.broken = (revents & (POLLERR | POLLNVAL)) != 0;
  }
}

}  // namespace detail

}  // namespace net
