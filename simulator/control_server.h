#ifndef TALVO_SIMULATOR_CONTROL_SERVER_H_
#define TALVO_SIMULATOR_CONTROL_SERVER_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "net/socket_io.h"
#include "simulator/control/control_command.h"
#include "simulator/control/control_interpreter.h"
#include "simulator/device/device_clock.h"

namespace sim {

// The control port's sockets: a listener and at most kMaxConnections
// control connections, each cut into lines and run by the interpreter. It
// has no loop of its own: the simulator's poll loop polls its sockets with
// the clients' and hands it the results, so a control connection never
// holds up device traffic.
//
// A control client that sends commands and does not read the replies is
// not read from while kMaxUnsentBytes or more of its replies wait to be
// sent: its own socket then holds it up, and what is kept for it stays
// under that plus one reply, plus one read's lines in its line reader.
class ControlServer {
 public:
  static constexpr std::size_t kMaxConnections = 8;
  static constexpr std::size_t kMaxUnsentBytes = 16 * 1024;

  explicit ControlServer(ControlInterpreter& interpreter) : interpreter_(interpreter) {}
  ~ControlServer();

  ControlServer(const ControlServer&) = delete;
  ControlServer& operator=(const ControlServer&) = delete;

  // Opens the listener and returns the address bound (port 0 resolved).
  // Throws net::SocketError.
  std::string listen(const net::Endpoint& at);

  // Appends the entries to poll: the listener's, then one per connection.
  void addPollEntries(std::vector<net::PollEntry>& entries) const;
  // Handles the poll results of the entries addPollEntries appended, in
  // the same order, at real time `now`.
  void serve(std::span<const net::PollEntry> entries, SteadyTime now);

 private:
  struct Connection {
    net::NativeSocket socket = net::kNoSocket;
    ControlLineReader reader;
    std::string outbox;      // reply bytes the socket has not taken yet
    bool backlog = false;    // the reader may hold lines not yet run
    bool peerDone = false;   // the peer has finished sending
    bool finishing = false;  // no more lines are run: close once the outbox is sent
    bool closed = false;
  };

  static bool wantsInput(const Connection& connection);
  void acceptAll();
  void readFrom(Connection& connection, SteadyTime now);
  // Runs the received lines while the unsent replies stay under the limit.
  void runLines(Connection& connection, SteadyTime now);
  // Sends what the socket takes, and closes a connection that is done or
  // whose socket failed.
  void flush(Connection& connection);
  void close(Connection& connection);

  ControlInterpreter& interpreter_;
  net::NativeSocket listener_ = net::kNoSocket;
  std::vector<std::unique_ptr<Connection>> connections_;
  std::array<std::uint8_t, 4096> readBuffer_{};
};

}  // namespace sim

#endif  // TALVO_SIMULATOR_CONTROL_SERVER_H_
