#ifndef TALVO_NET_SOCKET_IO_H_
#define TALVO_NET_SOCKET_IO_H_

// The socket operations of an event loop: non-blocking listeners, accepted
// and outbound connections, and poll. The platform's socket interface stays
// behind these declarations; socket_io.cc holds the operations, and
// socket_io_posix.cc / socket_io_win32.cc what differs between POSIX sockets
// and Winsock 2 (poll or WSAPoll, non-blocking mode, error text, library
// start-up, error codes).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>

#include "net/socket_address.h"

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
// Windows Winsock is started, and released when the process exits. Every
// operation below that makes a socket calls it. Throws SocketError.
void startSockets();

struct Listener {
  NativeSocket socket = kNoSocket;
  std::string address;  // as bound, port included: "127.0.0.1:41234"
};

// A non-blocking listening socket bound to `at` (port 0: a free port).
// Throws SocketError.
Listener openListener(const Endpoint& at);

struct AcceptedConnection {
  NativeSocket socket;
  std::string peer;  // "127.0.0.1:50000" or "[::1]:50000"
};

// A pending connection, made non-blocking with Nagle's delay off, or nullopt
// when none is waiting. Connections that failed while they waited (reset by
// their peer before they were taken) are skipped, not reported: they do not
// hide the ones queued behind them.
std::optional<AcceptedConnection> acceptConnection(NativeSocket listener);

enum class ConnectStatus { Connected, Pending, Failed };

struct ConnectResult {
  ConnectStatus status = ConnectStatus::Pending;
  std::string error;  // for Failed
};

struct OutboundConnection {
  NativeSocket socket = kNoSocket;  // kNoSocket when the start failed
  ConnectResult result;
};

// Starts connecting a new non-blocking socket, Nagle's delay off, to `to`.
// Usually Pending: poll the socket for writing, and once poll reports it
// writable, readable or broken, ask finishConnect. A connection refused at
// once is Failed, with no socket left open.
OutboundConnection startConnect(const Endpoint& to);

// The outcome of a connection that startConnect left Pending: Connected,
// Failed with the error text, or still Pending when it is not decided yet.
// The socket stays open in every case; close it after a failure.
ConnectResult finishConnect(NativeSocket socket);

enum class IoStatus { Done, WouldBlock, Closed, Failed };

struct IoResult {
  IoStatus status;
  std::size_t bytes = 0;
  std::string error;   // for Failed
  bool reset = false;  // Failed because the peer reset the connection
};

// Receives what has arrived, at most `buffer.size()` (not 0) bytes. Closed
// is the end of the peer's stream.
IoResult receiveSome(NativeSocket socket, std::span<std::uint8_t> buffer);
// Sends what the socket takes now of `bytes`.
IoResult sendSome(NativeSocket socket, std::span<const std::uint8_t> bytes);

// Ends this side's stream: the peer reads its end, and may go on sending.
void finishSending(NativeSocket socket);
// Orderly close.
void closeSocket(NativeSocket socket);
// Abortive close: the peer sees the connection reset.
void resetSocket(NativeSocket socket);

struct PollEntry {
  NativeSocket socket = kNoSocket;
  bool wantRead = false;
  bool wantWrite = false;
  // Results.
  bool readable = false;
  bool writable = false;
  bool broken = false;  // error or hang-up: a read or write will tell which
};

// Waits until an entry is ready or `timeoutMs` passes (-1: no limit). An
// interruption by a signal returns early with nothing ready. An entry that
// wants neither to read nor to write may be left out of the wait (Windows
// reports a peer's half-close as a hang-up, which would never stop waking
// the wait). Throws SocketError when polling itself fails.
void pollSockets(std::span<PollEntry> entries, int timeoutMs);

}  // namespace net

#endif  // TALVO_NET_SOCKET_IO_H_
