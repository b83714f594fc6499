#ifndef TALVO_CHECKER_CONNECTION_H_
#define TALVO_CHECKER_CONNECTION_H_

// The checker's side of one connection to the server under test: requests
// sent and replies received as the client would receive them, with a time-out
// on every wait and a bound on every read. Its sockets come from a
// net::Network and its time from a Clock, both passed in.

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "checker/clock.h"
#include "checker/reply_judge.h"
#include "net/network.h"
#include "net/socket.h"
#include "net/socket_address.h"

namespace checker {

// No address of the server took a connection; the text names each one and
// what it said.
class ConnectFailed : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class Connection {
 public:
  // The most read after a whole reply, in the grace time: enough to tell
  // that unasked bytes came, bounded against a server that floods.
  static constexpr std::size_t kGraceReadLimit = 4096;

  // Connects to the first of `addresses` that takes a connection within
  // `timeoutMs` (each address has the whole time). Throws ConnectFailed.
  static Connection open(net::Network& network, Clock& clock,
                         const std::vector<net::Endpoint>& addresses, int timeoutMs);

  // Move-only, through the socket it owns; destroying it closes the
  // connection.
  Connection(Connection&& other) noexcept = default;
  Connection& operator=(Connection&& other) noexcept = default;

  const net::Endpoint& peer() const { return peer_; }
  double connectMs() const { return connectMs_; }

  // Sends `request` and receives its reply as the client does: the first
  // read takes at most the client's 512 bytes; further reads take what has
  // come, until the reply its header frames is whole (at most 13 + 1399
  // bytes) or `timeoutMs` after the request left. A reply that came whole is
  // followed by a grace read of `graceMs`, at most kGraceReadLimit bytes.
  // Each read's time is from just before the request began to be written, so
  // that a reply that came while it was written counts that time too.
  Observation exchange(std::span<const std::uint8_t> request, int timeoutMs, int graceMs);

  // Sends bytes within `timeoutMs`. When they could not all go: how the
  // connection ended (Reset, or Failed for anything else) and the error.
  struct SendFailure {
    Ending ending;
    std::string error;
  };
  std::optional<SendFailure> sendAll(std::span<const std::uint8_t> bytes, int timeoutMs);

  // Waits up to `timeoutMs` for what the server does next, reading at most
  // kGraceReadLimit bytes: Done with the bytes that came, or how the
  // connection ended, or TimedOut with none.
  Observation waitForServer(int timeoutMs);

  void finishSending();
  // Orderly close, or an abortive one that the server sees as a reset.
  void close();
  void reset();

 private:
  Connection(net::Network& network, Clock& clock, net::Socket socket, net::Endpoint peer,
             double connectMs)
      : network_(&network),
        clock_(&clock),
        socket_(std::move(socket)),
        peer_(std::move(peer)),
        connectMs_(connectMs) {}

  net::Network* network_;
  Clock* clock_;
  net::Socket socket_;
  net::Endpoint peer_;
  double connectMs_ = 0;
};

}  // namespace checker

#endif  // TALVO_CHECKER_CONNECTION_H_
