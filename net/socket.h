#ifndef TALVO_NET_SOCKET_H_
#define TALVO_NET_SOCKET_H_

// The socket an event loop owns: its platform handle, closed when the
// Socket goes, and reached through the Network it came from; the error that
// socket operations throw, and the start-up of the socket library.

#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>

#include "net/io_result.h"

namespace net {

// The platform's socket handle: a file descriptor, or Winsock's SOCKET (an
// unsigned integer as wide as a pointer, with INVALID_SOCKET all ones).
#ifdef _WIN32
using NativeSocket = std::uintptr_t;
inline constexpr NativeSocket kNoSocket = ~NativeSocket{0};
#else
using NativeSocket = int;
inline constexpr NativeSocket kNoSocket = -1;
#endif

class SocketError : public std::runtime_error {
 public:
  SocketError(const std::string& what, bool familyUnavailable = false)
      : std::runtime_error(what), familyUnavailable_(familyUnavailable) {}

  // The machine has no such address family or address (no IPv6, say).
  bool familyUnavailable() const { return familyUnavailable_; }

 private:
  bool familyUnavailable_;
};

// Prepares the socket library for the process, once: on POSIX a send on a
// connection the peer has closed then fails instead of raising SIGPIPE; on
// Windows Winsock is started, and released when the process exits. The
// system's Network calls it before it makes a socket. Throws SocketError.
void startSockets();

class Network;
struct AcceptedConnection;

// A socket handle and the Network it belongs to, closed when the Socket is
// destroyed. Move-only: exactly one Socket owns a handle.
class Socket {
 public:
  Socket() = default;
  Socket(Network& network, NativeSocket handle) : network_(&network), handle_(handle) {}
  ~Socket() { close(); }

  Socket(Socket&& other) noexcept;
  Socket& operator=(Socket&& other) noexcept;
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  bool isOpen() const { return handle_ != kNoSocket; }
  NativeSocket handle() const { return handle_; }

  // A listener's next pending connection, made non-blocking with Nagle's
  // delay off, or nullopt when none is waiting. Connections that failed
  // while they waited (reset by their peer before they were taken) are
  // skipped, not reported: they do not hide the ones queued behind them.
  std::optional<AcceptedConnection> accept() const;

  // The outcome of a connect that Network::startConnect left Pending:
  // Connected, Failed with the error text, or still Pending when it is not
  // decided yet. The socket stays open in every case.
  ConnectResult finishConnect() const;

  // Receives what has arrived, at most `buffer.size()` (not 0) bytes. Closed
  // is the end of the peer's stream.
  IoResult receiveSome(std::span<std::uint8_t> buffer) const;
  // Sends what the socket takes now of `bytes`.
  IoResult sendSome(std::span<const std::uint8_t> bytes) const;
  // Ends this side's stream: the peer reads its end, and may go on sending.
  void finishSending() const;

  // Orderly close; nothing when not open.
  void close();
  // Abortive close: the peer sees the connection reset.
  void reset();
  // Gives the handle up without closing it.
  NativeSocket release();

 private:
  Network* network_ = nullptr;
  NativeSocket handle_ = kNoSocket;
};

}  // namespace net

#endif  // TALVO_NET_SOCKET_H_
