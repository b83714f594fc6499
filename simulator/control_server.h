#ifndef TALVO_SIMULATOR_CONTROL_SERVER_H_
#define TALVO_SIMULATOR_CONTROL_SERVER_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "base/steady_time.h"
#include "net/buffered_connection.h"
#include "net/listening_port.h"
#include "net/network.h"
#include "simulator/control/control_command.h"
#include "simulator/control/control_interpreter.h"
#include "simulator/traffic/traffic_log.h"

namespace sim {

using base::SteadyTime;

// The control port's sockets: a listener and at most kMaxConnections
// control connections, each cut into lines and run by the interpreter. It
// has no loop of its own: the simulator's poll loop polls its entries with
// the clients' and hands each result to its owner here, so a control
// connection never holds up device traffic.
//
// A control client that sends commands and does not read the replies is
// not read from while kMaxUnsentBytes or more of its replies wait to be
// sent: its own socket then holds it up, and what is kept for it stays
// under that plus one reply, plus one read's lines.
//
// A connection that sends HTTP (a web page posting to the port) is closed
// at once: the lines of each read are checked before any of them runs, and
// the first bytes of a connection before its first line has ended, so that
// a request line too long for a line or a TLS handshake (a page asking for
// https:// on the port) is told too.
//
// A connection that watches gets every line of the traffic log, and the
// lines the server hands to watchLine(), until it sends another line. It is
// a sink of the log only while someone watches. Its watch lines wait in its
// outbox, at most kMaxWatchBytes of them: a line that does not fit is
// dropped and counted, and once the outbox has emptied a line says how many
// were, so a watcher that falls behind loses lines and holds nobody up.
class ControlServer final : private LineSink {
 public:
  static constexpr std::size_t kMaxConnections = 8;
  static constexpr std::size_t kMaxUnsentBytes = 16 * 1024;
  static constexpr std::size_t kMaxWatchBytes = 256 * 1024;
  // How much of a connection's first line is kept to tell a web browser's.
  static constexpr std::size_t kHeadBytes = 64;

  // The traffic goes to the watchers from `log`; `errors` is told of the
  // connections that spoke HTTP.
  ControlServer(ControlInterpreter& interpreter, net::Network& network, TrafficLog& log,
                std::ostream& errors)
      : interpreter_(interpreter), network_(network), log_(log), errors_(errors) {}
  ~ControlServer() override;

  ControlServer(const ControlServer&) = delete;
  ControlServer& operator=(const ControlServer&) = delete;

  // Opens the listener and returns the address bound (port 0 resolved).
  // Throws net::SocketError.
  std::string listen(const net::Endpoint& at);

  // Drops the connections closed since the last call, then appends the
  // entries to poll, each with its owner: one per connection, then the
  // listener's.
  void addPollEntries(std::vector<net::PollEntry>& entries);

  // Whether a connection watches now.
  bool watching() const { return tapped_; }
  // One line, its line feed included, for every connection that watches.
  void watchLine(std::string_view line);

  // "talvoW6Sim: N watch lines dropped: this connection did not read them fast enough"
  static std::string dropNotice(std::uint64_t count);

 private:
  struct Connection final : net::PollOwner {
    Connection(ControlServer& server, net::Socket socket, std::string peer)
        : server(server), socket(std::move(socket)), peer(std::move(peer)) {}
    void polled(const net::PollEntry& entry, net::LoopTime now) override {
      server.handlePoll(*this, entry, now);
    }

    ControlServer& server;
    net::BufferedConnection socket;
    std::string peer;
    ControlLineReader reader;
    std::deque<std::string> lines;  // received and not yet run
    bool tooLong = false;           // after `lines`, a line over the limit came
    bool finishing = false;         // no more lines are run: close once the replies are sent
    bool watching = false;
    std::uint64_t dropped = 0;  // watch lines dropped since the last notice
    std::string head;           // the first line's first bytes, until told
    bool headTold = false;      // whether the first bytes told a web browser's or not
  };

  static bool wantsInput(const Connection& connection);
  void accept(net::AcceptedConnection accepted);
  // Handles the result of a connection's poll entry at real time `now`.
  void handlePoll(Connection& connection, const net::PollEntry& entry, SteadyTime now);
  // Reads once and takes the lines that came, refusing a web page's.
  void receiveLines(Connection& connection, SteadyTime now);
  // Runs the received lines while the unsent replies stay under the limit.
  void runLines(Connection& connection, SteadyTime now);
  // Sends what the socket takes, and closes a connection that is done or
  // whose socket failed.
  void flush(Connection& connection);
  // The web protocol that the connection's first bytes, these the latest
  // of them, start; nullopt once they were told to start none.
  static std::optional<std::string_view> webProtocolAtStart(Connection& connection,
                                                            std::string_view bytes);
  // Closes a connection that spoke HTTP or TLS, running nothing more of it.
  void refuseWeb(Connection& connection, std::string_view protocol);
  void endWatch(Connection& connection);
  // A sink of the log while a connection watches, and only then.
  void updateTap();
  void write(std::string_view line) override { watchLine(line); }

  ControlInterpreter& interpreter_;
  net::Network& network_;
  TrafficLog& log_;
  std::ostream& errors_;
  bool tapped_ = false;
  std::optional<net::ListeningPort> port_;
  std::vector<std::unique_ptr<Connection>> connections_;
  std::array<std::uint8_t, 4096> readBuffer_{};
};

}  // namespace sim

#endif  // TALVO_SIMULATOR_CONTROL_SERVER_H_
