#ifndef TALVO_SIMULATOR_SIMULATOR_SERVER_H_
#define TALVO_SIMULATOR_SIMULATOR_SERVER_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "net/buffered_connection.h"
#include "net/listening_port.h"
#include "net/network.h"
#include "net/stop_signal.h"
#include "simulator/connection_session.h"
#include "simulator/control/control_interpreter.h"
#include "simulator/control/scenario.h"
#include "simulator/control_server.h"
#include "simulator/device/device_clock.h"
#include "simulator/device/device_model.h"
#include "simulator/options.h"
#include "simulator/replay/replay_table.h"
#include "simulator/traffic/traffic_log.h"
#include "simulator/upstream_link.h"
#include "simulator/web/web_session.h"
#include "simulator/web_console.h"

namespace sim {

// The simulator's network side: one thread, one poll over the listeners and
// every connection, all sockets non-blocking. Every client talks to the same
// device (or the same recording); delayed and split replies wait in their
// connection's queue, so no client ever holds up another. With an upstream,
// each client gets its own connection to the real server, polled beside
// its own. The control port and a scenario's timed lines are served in the
// same loop, and so is the web console, whose commands the same
// interpreter runs.
class SimulatorServer : private ControlHost, private web::WebHost {
 public:
  static constexpr std::size_t kMaxConnections = 64;
  // A connection whose replies not yet sent (due or not) reach this many
  // bytes is not read from, and gets no more replies made, until they drop
  // below it: a client that sends and never reads is held up by its own
  // socket, and what the simulator keeps for it stays under this plus one
  // read's worth of requests and one reply, however many replies a
  // recording gives one request. Relaying,
  // the same holds for the requests not yet sent up: the client is not read
  // from while they reach it, nor the real server while the client's
  // unsent replies do.
  static constexpr std::size_t kMaxUnsentBytes = 64 * 1024;

  // `errors` receives the diagnostics that are not traffic (framing errors,
  // failures); the traffic goes to `log`. With `replay`, it answers the
  // requests (options.upstream relays them instead). Its sockets come from
  // `network`, and `start` is when the device's clock starts; the upstream
  // links keep `limits`.
  SimulatorServer(const Options& options, TrafficLog& log, std::ostream& errors,
                  net::Network& network, SteadyTime start,
                  std::optional<ReplayTable> replay = std::nullopt,
                  UpstreamLink::Limits limits = {});
  // The same on the machine's sockets, starting now.
  SimulatorServer(const Options& options, TrafficLog& log, std::ostream& errors,
                  std::optional<ReplayTable> replay = std::nullopt);
  // Closes every connection still open, for the reason "shutdown".
  ~SimulatorServer();

  SimulatorServer(const SimulatorServer&) = delete;
  SimulatorServer& operator=(const SimulatorServer&) = delete;

  // A scenario to run from listen() on: its lines without a time there,
  // the others in run() when due.
  void setScenario(Scenario scenario) { scenario_ = std::move(scenario); }

  // Opens the listeners and returns the addresses bound. With the default
  // addresses, one whose family the machine lacks is skipped as long as
  // another one opens. Then opens the control port, if there is one, and
  // runs the scenario's lines without a time, at `now` (by default, the
  // loop's clock). Throws net::SocketError.
  std::vector<std::string> listen(SteadyTime now);
  std::vector<std::string> listen();

  // The control port's address as bound; nullopt without --control.
  const std::optional<std::string>& controlAddress() const { return controlAddress_; }
  // The web console's address with its token ("http://127.0.0.1:8080/?token=..."),
  // once listening; nullopt without --web.
  std::optional<std::string> webUrl() const;

  // Serves until `stop` is requested; the connections still open close
  // when the server is destroyed. Its clock is the only one the server
  // reads.
  void run(const net::StopSignal& stop);

  // One turn of the loop on a network that does not wait (tests): polls the
  // entries of the last turn and handles what is ready as of `now`, when
  // the wait ended, then does what is due at `now` and builds the next
  // entries. Returns how long the next poll would wait, in milliseconds
  // (-1: until something happens).
  int turn(SteadyTime now);

  // The faults in force, shared by every connection.
  const FaultList& faults() const { return faults_; }

 private:
  struct Connection final : net::PollOwner {
    Connection(SimulatorServer& server, net::Socket socket,
               std::unique_ptr<ConnectionSession> session, std::string since)
        : server(server),
          socket(std::move(socket)),
          session(std::move(session)),
          since(std::move(since)) {}
    // The client's socket is ready.
    void polled(const net::PollEntry& entry, net::LoopTime now) override {
      server.handleClientPoll(*this, entry, now);
    }

    SimulatorServer& server;
    net::BufferedConnection socket;
    std::unique_ptr<ConnectionSession> session;
    std::unique_ptr<UpstreamLink> upstream;  // relaying: the link to the real server
    std::string since;                       // when accepted, as the traffic log writes times
  };

  // True while the connection takes more bytes from its peer.
  static bool wantsInput(const Connection& connection);
  // Relaying: true while the connection takes more replies from the server.
  static bool wantsReplies(const Connection& connection);
  void accept(net::AcceptedConnection accepted, SteadyTime now);
  // What the poll of the client's socket found: reads once when it was
  // asked to, sends what waits, and tells the session of a socket that
  // ended.
  void handleClientPoll(Connection& connection, const net::PollEntry& entry, SteadyTime now);
  void receiveFromClient(Connection& connection, SteadyTime now);
  // Does what is due on an open connection at `now`: passes requests to the
  // real server and its link's end to the session, lets the session work,
  // prints its notices, sends the replies due and carries out its ending.
  void advanceConnection(Connection& connection, SteadyTime now);
  // Relaying: passes the requests up, sends them, and tells the session
  // how the link ended, if it has.
  void exchangeWithUpstream(Connection& connection, SteadyTime now);
  // The client's socket ended for `reason` (or the server lets it go): the
  // session decides, and its ending is carried out.
  void endOnSocket(Connection& connection, CloseReason reason, std::string_view detail = {});
  // Carries out the session's ending once its time has come, sending what
  // is due first where the ending sends it; nothing while the session goes
  // on.
  void carryOutEnding(Connection& connection, SteadyTime now);
  // Closes or resets the socket as the session's ending says, closes the
  // link, and prints the session's notices and logs the close line.
  void closeAsEnded(Connection& connection);
  void printNotices(ConnectionSession& session);
  // The first half of a turn: what is due at `now` is done, the closed
  // connections go, and the entries to poll are built, with `stop`'s first
  // when given. Returns how long the poll may wait.
  int prepareNextPoll(SteadyTime now, const net::StopSignal* stop);
  int pollTimeoutMs(SteadyTime now) const;

  // What the control commands ask of the server.
  bool modelAnswers() const override { return modelAnswers_; }
  std::vector<ConnectionInfo> connections() const override;
  void setCablePlugged(bool plugged) override;
  void deviceStateChanged(const DeviceModel::State& state) override;

  // What the web console asks of the server.
  std::string stateJson(SteadyTime now) override;
  web::CommandResult runCommand(std::string_view line, SteadyTime now) override;

  // The device's state at `now` while someone watches the control port;
  // nullopt otherwise (the web console's streams see a client's change on
  // their next tick). Taken before what a client sent is handled, and given
  // to watchStateAfter() with the client's address.
  std::optional<std::string> watchStateBefore(SteadyTime now);
  // Tells the watchers (and the web console) of the state at `now` if it is
  // not `before`, as changed by `who`. Before and after are at the same
  // device time, so counts that rose with the clock are no change.
  void watchStateAfter(const std::optional<std::string>& before, std::string_view who,
                       SteadyTime now);

  const Options& options_;
  TrafficLog& log_;
  std::ostream& errors_;
  net::Network& network_;
  UpstreamLink::Limits limits_;
  DeviceModel device_;
  DeviceClock clock_;
  FaultList faults_;
  std::optional<ReplayTable> replay_;
  // False when requests are passed on or replayed rather than answered by
  // the device model: the control commands about the model then fail.
  bool modelAnswers_;
  bool cablePlugged_ = true;  // false: every client connection is closed at once
  ControlInterpreter interpreter_;
  std::unique_ptr<ControlServer> control_;
  std::optional<std::string> controlAddress_;
  std::unique_ptr<WebConsole> web_;
  std::optional<Scenario> scenario_;  // until listen() hands it to the runner
  std::optional<ScenarioRunner> scenarioRunner_;
  std::vector<net::ListeningPort> listeners_;
  std::vector<std::unique_ptr<Connection>> connections_;
  std::vector<net::PollEntry> entries_;
  int waitMs_ = 0;  // turn(): the wait prepared for the next poll
  std::array<std::uint8_t, 4096> readBuffer_{};
};

}  // namespace sim

#endif  // TALVO_SIMULATOR_SIMULATOR_SERVER_H_
