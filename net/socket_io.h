#ifndef TALVO_NET_SOCKET_IO_H_
#define TALVO_NET_SOCKET_IO_H_

// The sockets of an event loop: non-blocking listeners, accepted and
// outbound connections, and poll, reached through a Network. The system's
// Network (systemNetwork()) is the platform's socket interface: socket_io.cc
// holds its operations, and socket_io_posix.cc / socket_io_win32.cc what
// differs between POSIX sockets and Winsock 2 (poll or WSAPoll, non-blocking
// mode, error text, library start-up, error codes). Tests put an in-memory
// Network in its place (net/network_testing.h).

#include <chrono>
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
// Windows Winsock is started, and released when the process exits. The
// system's Network calls it before it makes a socket. Throws SocketError.
void startSockets();

enum class ConnectStatus { Connected, Pending, Failed };

struct ConnectResult {
  ConnectStatus status = ConnectStatus::Pending;
  std::string error;  // for Failed
};

enum class IoStatus { Done, WouldBlock, Closed, Failed };

struct IoResult {
  IoStatus status;
  std::size_t bytes = 0;
  std::string error;   // for Failed
  bool reset = false;  // Failed because the peer reset the connection
};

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

struct Listener {
  Socket socket;
  std::string address;  // as bound, port included: "127.0.0.1:41234"
};

struct AcceptedConnection {
  Socket socket;
  std::string peer;  // "127.0.0.1:50000" or "[::1]:50000"
};

struct OutboundConnection {
  Socket socket;  // not open when the start failed
  ConnectResult result;
};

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

// Where sockets come from, and how they are polled. The operations on one
// socket are reached through its Socket.
class Network {
 public:
  // A non-blocking listening socket bound to `at` (port 0: a free port).
  // Throws SocketError.
  virtual Listener openListener(const Endpoint& at) = 0;

  // Starts connecting a new non-blocking socket, Nagle's delay off, to `to`.
  // Usually Pending: poll the socket for writing, and once poll reports it
  // writable, readable or broken, ask its finishConnect. A connection
  // refused at once is Failed, with no socket.
  virtual OutboundConnection startConnect(const Endpoint& to) = 0;

  // Waits until an entry is ready or `timeoutMs` passes (-1: no limit). An
  // interruption by a signal returns early with nothing ready. An entry that
  // wants neither to read nor to write may be left out of the wait (Windows
  // reports a peer's half-close as a hang-up, which would never stop waking
  // the wait); an entry without a socket always is. Throws SocketError when
  // polling itself fails.
  virtual void poll(std::span<PollEntry> entries, int timeoutMs) = 0;

 protected:
  ~Network() = default;

  // The operations of Socket, on a handle this Network made.
  friend class Socket;
  virtual std::optional<AcceptedConnection> accept(NativeSocket listener) = 0;
  virtual ConnectResult finishConnect(NativeSocket socket) = 0;
  virtual IoResult receiveSome(NativeSocket socket, std::span<std::uint8_t> buffer) = 0;
  virtual IoResult sendSome(NativeSocket socket, std::span<const std::uint8_t> bytes) = 0;
  virtual void finishSending(NativeSocket socket) = 0;
  virtual void close(NativeSocket socket, bool reset) = 0;
};

// The machine's sockets.
Network& systemNetwork();

}  // namespace net

#endif  // TALVO_NET_SOCKET_IO_H_
