/*
 * The simulator's single-threaded event loop. listen() opens the listeners, then the control port
 * and web console, and starts the scenario. After that, each turn polls the entries built in the
 * previous turn and dispatches what is ready: listeners call accept() and connections call
 * handleClientPoll(). prepareNextPoll() then runs due scenario lines, advances every connection
 * through the upstream exchange, session work, due replies and ending, drops closed connections,
 * rebuilds the poll list and picks its timeout. run() drives this with the steady clock and a stop
 * signal; turn() does one step at a time the caller gives. All connections share device_, clock_,
 * faults_ and readBuffer_.
 */
#include "simulator/simulator_server.h"

#include <algorithm>
#include <chrono>
#include <span>
#include <utility>

#include "simulator/web/state_json.h"

namespace sim {

namespace {

// The loop's clock: the one place the server reads the time.
SteadyTime loopClock() {
  // A steady clock, so a change to the wall clock cannot move due times or poll waits.
  return std::chrono::steady_clock::now();
}

// A watch line about the device's state, shaped as the traffic log's lines:
// "TIME WHO state connected=1 ...", WHO the client's address or "control".
std::string stateLine(std::string_view who, std::string_view state) {
  // Stamped with the wall clock, as a connection's since time is, not with the loop's steady time.
  std::string line = formatTimestamp(std::chrono::system_clock::now());
  line += ' ';
  line += who;
  line += " state ";
  line += state;
  line += '\n';
  return line;
}

}  // namespace

// The fault list is seeded from options.seed when set, otherwise from randomSeed(). interpreter_
// is declared after device_, clock_ and faults_, so they are built before it takes references to
// them.
SimulatorServer::SimulatorServer(const Options& options, TrafficLog& log, std::ostream& errors,
                                 net::Network& network, SteadyTime start,
                                 std::optional<ReplayTable> replay, UpstreamLink::Limits limits)
    : options_(options),
      log_(log),
      errors_(errors),
      network_(network),
      limits_(limits),
      clock_(start, options.speed),
      faults_(options.seed ? *options.seed : randomSeed(), options.faults),
      replay_(std::move(replay)),
      modelAnswers_(options.modelAnswers()),
      interpreter_(device_, clock_, faults_, *this) {}

SimulatorServer::SimulatorServer(const Options& options, TrafficLog& log, std::ostream& errors,
                                 std::optional<ReplayTable> replay)
    : SimulatorServer(options, log, errors, net::systemNetwork(), loopClock(), std::move(replay)) {}

SimulatorServer::~SimulatorServer() {
  // endOnSocket skips sockets already closed, so each connection still open gets one Shutdown
  // ending and one close line.
  for (auto& connection : connections_) {
    endOnSocket(*connection, CloseReason::Shutdown);
  }
}

std::vector<std::string> SimulatorServer::listen() {
  return listen(loopClock());
}

// Each listener's callback captures this; the listeners are members, so they are destroyed with
// the server.
std::vector<std::string> SimulatorServer::listen(SteadyTime now) {
  std::vector<std::string> bound;
  for (const ListenAddress& address : options_.listen) {
    try {
      listeners_.emplace_back(network_.openListener(address),
                              [this](net::AcceptedConnection accepted, net::LoopTime now) {
                                accept(std::move(accepted), now);
                              });
      bound.push_back(listeners_.back().address());
    } catch (const net::SocketError& e) {
      // Only a default address whose family the machine lacks is skipped and noted. Any other
      // failure, and any failure on an address the user gave, propagates.
      if (!options_.defaultListen || !e.familyUnavailable()) {
        throw;
      }
      errors_ << "talvoW6Sim: skipping " << address.text() << ": " << e.what() << std::endl;
    }
  }
  // Reached when every default address was skipped.
  if (bound.empty()) {
    throw net::SocketError("no address to listen on");
  }
  if (options_.control) {
    control_ = std::make_unique<ControlServer>(interpreter_, network_, log_, errors_);
    controlAddress_ = control_->listen(*options_.control);
  }
  if (options_.web) {
    web_ = std::make_unique<WebConsole>(static_cast<web::WebHost&>(*this), network_, log_,
                                        WebConsole::newToken());
    web_->listen(*options_.web);
  }
  // The scenario is handed to the runner once, timed from `now`, and runDue at once runs its lines
  // that have no time.
  if (scenario_) {
    scenarioRunner_.emplace(std::move(*scenario_), now);
    scenario_.reset();
    scenarioRunner_->runDue(interpreter_, now, errors_);
  }
  return bound;
}

void SimulatorServer::run(const net::StopSignal& stop) {
  // The stop signal's handle is the first entry, so a stop wakes the poll. The check after the
  // wait keeps a stop from dispatching anything more. The clock is read again after the wait, so
  // handlers see when the wait ended.
  while (!stop.requested()) {
    const int timeoutMs = prepareNextPoll(loopClock(), &stop);
    network_.poll(entries_, timeoutMs);
    if (stop.requested()) {
      break;
    }
    net::dispatchPolled(entries_, loopClock());
  }
}

// The reverse of run's order: it polls first, with the wait that the previous turn prepared. Right
// after listen(), entries_ is empty, so the first turn only builds the entries; this is why tests
// turn several times.
int SimulatorServer::turn(SteadyTime now) {
  network_.poll(entries_, waitMs_);
  net::dispatchPolled(entries_, now);
  waitMs_ = prepareNextPoll(now, nullptr);
  return waitMs_;
}

int SimulatorServer::prepareNextPoll(SteadyTime now, const net::StopSignal* stop) {
  if (scenarioRunner_) {
    scenarioRunner_->runDue(interpreter_, now, errors_);
  }
  for (auto& connection : connections_) {
    advanceConnection(*connection, now);
  }
  // After the connections, so that the traffic lines of this turn go out
  // together.
  if (web_) {
    web_->advance(now);
  }
  // Nothing polled last time is destroyed before its results are handled.
  std::erase_if(connections_, [](const auto& c) { return !c->socket.isOpen(); });

  // Rebuilt from scratch each turn, so the list always matches the current listeners and open
  // connections.
  entries_.clear();
  if (stop != nullptr) {
    entries_.push_back({.socket = stop->pollHandle(), .wantRead = true});
  }
  for (net::ListeningPort& listener : listeners_) {
    entries_.push_back(listener.pollEntry());
  }
  // Connections accepted in this turn have no entry; they are polled next time.
  for (const auto& connection : connections_) {
    // The connection is the poll owner, so dispatch reaches its polled() and then
    // handleClientPoll().
    entries_.push_back(connection->socket.pollEntry(wantsInput(*connection), *connection));
    // The upstream entry is kept even while the client is not read, so its replies are read only
    // while wantsReplies holds.
    if (connection->upstream) {
      entries_.push_back(connection->upstream->pollEntry(wantsReplies(*connection)));
    }
  }
  // Last, so that a command closing client connections leaves them to be
  // cleared in the next turn.
  if (control_) {
    control_->addPollEntries(entries_);
  }
  if (web_) {
    web_->addPollEntries(entries_);
  }
  return pollTimeoutMs(now);
}

bool SimulatorServer::wantsInput(const Connection& connection) {
  // Back-pressure: the session weighs the client's unsent replies and the requests not yet sent
  // upstream against its bound (kMaxUnsentBytes).
  return !connection.socket.inputEnded() &&
         connection.session->wantsInput(
             connection.socket.unsentBytes(),
             connection.upstream ? connection.upstream->unsentBytes() : 0);
}

bool SimulatorServer::wantsReplies(const Connection& connection) {
  return connection.socket.isOpen() &&
         connection.session->wantsReplies(connection.socket.unsentBytes());
}

void SimulatorServer::accept(net::AcceptedConnection accepted, SteadyTime now) {
  // The open line is logged before any refusal, so each refused connection still gets an open line
  // and a close line.
  log_.opened(accepted.peer);
  if (!cablePlugged_) {
    accepted.socket.close();
    log_.closed(accepted.peer, closeReasonText(CloseReason::CableUnplugged));
    return;
  }
  // Closed connections stay in the list until the next prepareNextPoll, so they still count toward
  // this limit.
  if (connections_.size() >= kMaxConnections) {
    accepted.socket.close();
    log_.closed(accepted.peer, closeReasonText(CloseReason::ConnectionLimit));
    return;
  }
  Answering answering;
  // With both an upstream and a replay table, the upstream wins. With neither, the Answering's
  // default source is kept.
  if (options_.upstream) {
    answering.source = Answering::Source::Upstream;
  } else if (replay_) {
    answering = {Answering::Source::Replay, &*replay_,
                 options_.replayMiss == Options::ReplayMiss::Model};
  }
  auto connection = std::make_unique<Connection>(
      *this, std::move(accepted.socket),
      std::make_unique<ConnectionSession>(std::move(accepted.peer), device_, clock_, faults_, log_,
                                          kMaxUnsentBytes, answering),
      formatTimestamp(std::chrono::system_clock::now()));
  // A connection closed by a fault at once never reaches the server.
  if (options_.upstream && !connection->session->ending()) {
    // The connection lives on the heap, so this reference stays valid after the unique_ptr is
    // moved into connections_.
    Connection& c = *connection;
    // readBuffer_ is shared with the client reads; one thread uses it, and each read is handed on
    // before the next one.
    connection->upstream =
        std::make_unique<UpstreamLink>(network_, *options_.upstream, now, limits_, readBuffer_,
                                       [&c](std::span<const std::uint8_t> replies, SteadyTime at) {
                                         // Replies that arrive after the client's socket closed
                                         // are dropped.
                                         if (c.socket.isOpen()) {
                                           c.session->upstreamReceived(replies, at);
                                         }
                                       });
  }
  connections_.push_back(std::move(connection));
}

void SimulatorServer::handleClientPoll(Connection& connection, const net::PollEntry& entry,
                                       SteadyTime now) {
  const std::optional<std::string> before = watchStateBefore(now);
  // When a broken socket was being read, receive() reports the close or failure itself. When it
  // was not being read, the connection counts as lost.
  if ((entry.readable || entry.broken) && entry.wantRead) {
    receiveFromClient(connection, now);
  } else if (entry.broken) {
    endOnSocket(connection, CloseReason::ConnectionLost);
  }
  // A flush is tried only on a writable socket that the read above left open.
  if (entry.writable && connection.socket.isOpen() &&
      connection.socket.flush().status == net::IoStatus::Failed) {
    endOnSocket(connection, CloseReason::SendFailed);
  }
  watchStateAfter(before, connection.session->peer(), now);
}

void SimulatorServer::receiveFromClient(Connection& connection, SteadyTime now) {
  // At most 4096 bytes per poll, the size of readBuffer_; the rest waits for the next poll.
  const net::IoResult result = connection.socket.receive(readBuffer_);
  switch (result.status) {
    case net::IoStatus::Done:
      connection.session->received(std::span(readBuffer_.data(), result.bytes), now,
                                   connection.socket.unsentBytes());
      break;
    case net::IoStatus::Closed:
      // The client finished sending. The socket stays open, so replies can still go out; the
      // session decides what follows.
      connection.session->peerFinished();
      break;
    case net::IoStatus::Failed:
      endOnSocket(connection, CloseReason::ReceiveFailed, result.error);
      break;
    case net::IoStatus::WouldBlock:
      break;
  }
}

void SimulatorServer::exchangeWithUpstream(Connection& connection, SteadyTime now) {
  UpstreamLink& link = *connection.upstream;
  ConnectionSession& session = *connection.session;
  // The order matters. Requests are queued before finishSending, so the end of input follows them.
  // The deadline is checked before sending, and the link's end is read last, after the flush.
  link.queue(session.takeUpstreamBytes());
  if (session.clientFinished()) {
    link.finishSending();
  }
  link.expire(now);
  link.flush(now);
  if (const auto end = link.takeEnd()) {
    session.upstreamEnded(end->reason, end->detail, now);
  }
}

void SimulatorServer::advanceConnection(Connection& connection, SteadyTime now) {
  if (!connection.socket.isOpen()) {
    return;
  }
  const std::optional<std::string> before = watchStateBefore(now);
  ConnectionSession& session = *connection.session;
  if (connection.upstream) {
    exchangeWithUpstream(connection, now);
    // What the link brought (its framing lost, its end) is printed first, in
    // the order it came; once the link has ended the connection, the work
    // adds nothing.
    printNotices(session);
  }
  // unsentBytes lets the session hold back new replies while the socket's queue is at its bound.
  session.work(now, connection.socket.unsentBytes());
  printNotices(session);
  // An ending that acts at once sends nothing more here. Other endings still send what is due
  // first.
  if (!session.ending() || !session.ending()->atOnce()) {
    connection.socket.queue(session.takeDue(now));
    if (connection.socket.flush().status == net::IoStatus::Failed) {
      endOnSocket(connection, CloseReason::SendFailed);
    }
  }
  // Runs after the send above, so an AfterDue ending sees the queue this turn left.
  carryOutEnding(connection, now);
  watchStateAfter(before, session.peer(), now);
}

void SimulatorServer::endOnSocket(Connection& connection, CloseReason reason,
                                  std::string_view detail) {
  if (!connection.socket.isOpen()) {
    return;
  }
  connection.session->socketEnded(reason, detail);
  closeAsEnded(connection);
}

void SimulatorServer::carryOutEnding(Connection& connection, SteadyTime now) {
  using When = ConnectionSession::Ending::When;
  ConnectionSession& session = *connection.session;
  const std::optional<ConnectionSession::Ending>& ending = session.ending();
  if (!ending || !connection.socket.isOpen()) {
    return;
  }
  switch (ending->when) {
    case When::AfterDue:
      // Waits until the socket's queue is empty and the session has nothing more due. Example: 200
      // unsent bytes keep the connection open for another turn.
      if (connection.socket.unsentBytes() > 0 || session.nextDue()) {
        return;
      }
      break;
    case When::Now:
      // Replies to the messages before a close go out if the socket takes
      // them at once; the connection does not wait for them.
      if (ending->how == ConnectionSession::Ending::How::Close) {
        // A single flush with no wait; what the socket does not take is lost with the close.
        connection.socket.queue(session.takeDue(now));
        connection.socket.flush();
      }
      break;
    case When::NowSendingNothing:
      break;
  }
  closeAsEnded(connection);
}

void SimulatorServer::closeAsEnded(Connection& connection) {
  ConnectionSession& session = *connection.session;
  // Requires the session to have an ending; endOnSocket and carryOutEnding both make sure it has
  // one before calling.
  if (session.ending()->how == ConnectionSession::Ending::How::Reset) {
    connection.socket.reset();
  } else {
    connection.socket.close();
  }
  if (connection.upstream) {
    connection.upstream->close();
  }
  // Notices are printed before the close line, so they come out in the order they happened.
  printNotices(session);
  log_.closed(session.peer(), session.endReason());
}

void SimulatorServer::printNotices(ConnectionSession& session) {
  for (const std::string& notice : session.takeNotices()) {
    errors_ << "talvoW6Sim: " << session.peer() << ": " << notice << std::endl;
  }
}

int SimulatorServer::pollTimeoutMs(SteadyTime now) const {
  // Each source of due times (scenario, web console, connection schedules, upstream deadlines) may
  // be missing; the earliest one present wins.
  std::optional<SteadyTime> earliest = scenarioRunner_ ? scenarioRunner_->nextDue() : std::nullopt;
  if (const auto due = web_ ? web_->nextDue() : std::nullopt) {
    earliest = earliest ? std::min(*earliest, *due) : *due;
  }
  for (const auto& connection : connections_) {
    // More to make now, the outbox having room for it.
    if (connection->socket.isOpen() &&
        connection->session->hasWork(connection->socket.unsentBytes())) {
      // A connection that can make more output now means the poll does not wait at all.
      return 0;
    }
    for (const auto due :
         {connection->session->nextDue(),
          connection->upstream ? connection->upstream->deadline() : std::nullopt}) {
      if (due) {
        earliest = earliest ? std::min(*earliest, *due) : *due;
      }
    }
  }
  if (!earliest) {
    // Nothing is due anywhere: wait until a socket is ready.
    return -1;
  }
  if (*earliest <= now) {
    return 0;
  }
  // Rounded up: waking early would only poll again.
  const auto wait = std::chrono::ceil<std::chrono::milliseconds>(*earliest - now).count();
  // Capped at 60 s so the value fits an int. Example: 10 minutes ahead gives 60000; the loop then
  // wakes and works out the wait again.
  return static_cast<int>(std::min<std::int64_t>(wait, 60'000));
}

std::vector<ConnectionInfo> SimulatorServer::connections() const {
  std::vector<ConnectionInfo> open;
  for (const auto& connection : connections_) {
    if (connection->socket.isOpen()) {
      const ConnectionSession& session = *connection->session;
      // Pending counts both the replies the session still holds and the bytes queued on the
      // socket.
      open.push_back({session.peer(), session.requestsReceived(), session.repliesSent(),
                      session.pendingBytes() + connection->socket.unsentBytes(), connection->since,
                      connection->upstream
                          ? std::optional<std::string>(connection->upstream->stateText())
                          : std::nullopt});
    }
  }
  return open;
}

void SimulatorServer::setCablePlugged(bool plugged) {
  cablePlugged_ = plugged;
  // Unplugging ends every open connection at once. accept() then refuses new ones until the cable
  // is plugged again.
  if (!plugged) {
    for (auto& connection : connections_) {
      endOnSocket(*connection, CloseReason::CableUnplugged);
    }
  }
}

void SimulatorServer::deviceStateChanged(const DeviceModel::State& state) {
  if (control_ && control_->watching()) {
    // Called for changes made by control commands, so the line names "control" as the one who made
    // the change.
    control_->watchLine(stateLine("control", state.text()));
  }
  if (web_) {
    web_->stateChanged();
  }
}

std::optional<std::string> SimulatorServer::watchStateBefore(SteadyTime now) {
  // Only for the control port's watchers: the web console's streams look
  // at the state on their tick, which spares every client's read the two
  // looks while a page is open.
  if (!(control_ && control_->watching())) {
    return std::nullopt;
  }
  // This and watchStateAfter both read at clock_.at(now), so only what the handling changed counts
  // as a change.
  return device_.state(clock_.at(now)).text();
}

void SimulatorServer::watchStateAfter(const std::optional<std::string>& before,
                                      std::string_view who, SteadyTime now) {
  if (!before) {
    return;
  }
  const std::string after = device_.state(clock_.at(now)).text();
  if (after == *before) {
    return;
  }
  if (control_ && control_->watching()) {
    control_->watchLine(stateLine(who, after));
  }
  if (web_) {
    web_->stateChanged();
  }
}

std::optional<std::string> SimulatorServer::webUrl() const {
  return web_ ? std::optional<std::string>(web_->url()) : std::nullopt;
}

std::string SimulatorServer::stateJson(SteadyTime now) {
  using State = web::ConsoleState;
  State state;
  // The device section is filled only when the model answers requests. When relaying or replaying,
  // the JSON has none.
  if (modelAnswers_) {
    const DeviceModel::State device = device_.state(clock_.at(now));
    state.device = State::Device{device.connected,  device.acquiring,  device.lasers,
                                 device.intervalMs, device.imageCount, device.triggerCount};
  }
  state.clock = {clock_.speed(), clock_.paused()};
  state.cablePlugged = cablePlugged_;
  for (ConnectionInfo& c : connections()) {
    state.connections.push_back({std::move(c.peer), c.requests, c.replies, c.pendingBytes,
                                 std::move(c.since), std::move(c.upstream)});
  }
  for (const FaultList::Entry& entry : faults_.entries()) {
    state.faults.push_back({entry.id, entry.fault.text()});
  }
  // Proxy mode shows the upstream address; replay mode shows the file and its match counts.
  // Otherwise the state's default mode stays.
  if (options_.upstream) {
    state.mode = State::Mode::Proxy;
    state.upstream = options_.upstream->text();
  } else if (replay_) {
    state.mode = State::Mode::Replay;
    state.replayFile = options_.replayFile.value_or("");
    state.replayMatched = replay_->matched();
    state.replayMissed = replay_->missed();
  }
  return web::stateJson(state);
}

web::CommandResult SimulatorServer::runCommand(std::string_view line, SteadyTime now) {
  // The session hands over one line, without its line end; it is held to
  // the control port's bound on a line.
  std::optional<ControlReply> reply = line.size() > ControlLineReader::kMaxLine
                                          ? ControlInterpreter::lineTooLong()
                                          : interpreter_.handleLine(line, now);
  // Whatever the command was, the streams see its effect at once.
  web_->stateChanged();
  if (!reply) {
    return {true, ""};  // a blank or comment line
  }
  if (reply->watch) {
    return {false,
            "error: watch streams on the control port; this console's stream is /api/events\n"};
  }
  // Without the empty line that ends a reply on the control port; a quit
  // closes nothing here.
  if (reply->text.ends_with("\n\n")) {
    reply->text.pop_back();
  }
  return {!reply->failed, std::move(reply->text)};
}

}  // namespace sim
