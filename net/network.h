#ifndef TALVO_NET_NETWORK_H_
#define TALVO_NET_NETWORK_H_

// Where an event loop's sockets come from: non-blocking listeners, accepted
// and outbound connections, and poll. The system's Network (systemNetwork(),
// system_network.cc) is the platform's socket interface, written once on the
// hooks of platform.h; tests put an in-memory Network in its place
// (net/fake_network.h).

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "net/io_result.h"
#include "net/poll.h"
#include "net/socket.h"
#include "net/socket_address.h"

namespace net {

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

#endif  // TALVO_NET_NETWORK_H_
