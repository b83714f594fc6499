#ifndef TALVO_SIMULATOR_CONTROL_SERVER_H_
#define TALVO_SIMULATOR_CONTROL_SERVER_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "net/buffered_connection.h"
#include "net/socket_io.h"
#include "simulator/control/control_command.h"
#include "simulator/control/control_interpreter.h"
#include "simulator/time_types.h"

namespace sim {

// The control port's sockets: a listener and at most kMaxConnections
// control connections, each cut into lines and run by the interpreter. It
// has no loop of its own: the simulator's poll loop polls its entries with
// the clients' and hands each result to its owner here, so a control
// connection never holds up device traffic.
//
// A control client that sends commands and does not read the replies is
// not read from while kMaxUnsentBytes or more of its replies wait to be
// sent: its own socket then holds it up, and what is kept for it stays
// under that plus one reply, plus one read's lines in its line reader.
class ControlServer {
 public:
  static constexpr std::size_t kMaxConnections = 8;
  static constexpr std::size_t kMaxUnsentBytes = 16 * 1024;

  ControlServer(ControlInterpreter& interpreter, net::Network& network)
      : interpreter_(interpreter), network_(network) {}

  ControlServer(const ControlServer&) = delete;
  ControlServer& operator=(const ControlServer&) = delete;

  // Opens the listener and returns the address bound (port 0 resolved).
  // Throws net::SocketError.
  std::string listen(const net::Endpoint& at);

  // Drops the connections closed since the last call, then appends the
  // entries to poll, each with its owner: one per connection, then the
  // listener's.
  void addPollEntries(std::vector<net::PollEntry>& entries);

 private:
  struct Connection final : net::PollOwner {
    Connection(ControlServer& server, net::Socket socket)
        : server(server), socket(std::move(socket)) {}
    void polled(const net::PollEntry& entry, net::LoopTime now) override {
      server.serve(*this, entry, now);
    }

    ControlServer& server;
    net::BufferedConnection socket;
    ControlLineReader reader;
    bool backlog = false;    // the reader may hold lines not yet run
    bool finishing = false;  // no more lines are run: close once the replies are sent
  };

  static bool wantsInput(const Connection& connection);
  void accept(net::AcceptedConnection accepted);
  // Handles the result of a connection's poll entry at real time `now`.
  void serve(Connection& connection, const net::PollEntry& entry, SteadyTime now);
  void readFrom(Connection& connection, SteadyTime now);
  // Runs the received lines while the unsent replies stay under the limit.
  void runLines(Connection& connection, SteadyTime now);
  // Sends what the socket takes, and closes a connection that is done or
  // whose socket failed.
  void flush(Connection& connection);

  ControlInterpreter& interpreter_;
  net::Network& network_;
  std::optional<net::ListeningPort> port_;
  std::vector<std::unique_ptr<Connection>> connections_;
  std::array<std::uint8_t, 4096> readBuffer_{};
};

}  // namespace sim

#endif  // TALVO_SIMULATOR_CONTROL_SERVER_H_
