#include "simulator/simulator_server.h"

#include <algorithm>
#include <chrono>
#include <span>
#include <utility>

namespace sim {

SimulatorServer::SimulatorServer(const Options& options, TrafficLog& log, std::ostream& errors,
                                 std::optional<ReplayTable> replay)
    : options_(options),
      log_(log),
      errors_(errors),
      clock_(std::chrono::steady_clock::now(), options.speed),
      faults_(options.seed ? *options.seed : randomSeed(), options.faults),
      replay_(std::move(replay)),
      modelAnswers_(options.modelAnswers()),
      interpreter_(device_, clock_, faults_, *this) {}

SimulatorServer::~SimulatorServer() {
  for (auto& connection : connections_) {
    close(*connection, "shutdown");
  }
  for (const net::NativeSocket listener : listeners_) {
    net::closeSocket(listener);
  }
}

std::vector<std::string> SimulatorServer::listen() {
  std::vector<std::string> bound;
  for (const ListenAddress& address : options_.listen) {
    try {
      net::Listener listener = net::openListener(address);
      listeners_.push_back(listener.socket);
      bound.push_back(std::move(listener.address));
    } catch (const net::SocketError& e) {
      if (!options_.defaultListen || !e.familyUnavailable()) {
        throw;
      }
      errors_ << "talvoW6Sim: skipping " << address.text() << ": " << e.what() << std::endl;
    }
  }
  if (bound.empty()) {
    throw net::SocketError("no address to listen on");
  }
  if (options_.control) {
    control_ = std::make_unique<ControlServer>(interpreter_);
    controlAddress_ = control_->listen(*options_.control);
  }
  if (scenario_) {
    const SteadyTime listening = std::chrono::steady_clock::now();
    scenarioRunner_.emplace(std::move(*scenario_), listening);
    scenario_.reset();
    scenarioRunner_->runDue(interpreter_, listening, errors_);
  }
  return bound;
}

void SimulatorServer::run(const net::StopSignal& stop) {
  std::vector<net::PollEntry> entries;
  while (!stop.requested()) {
    SteadyTime now = std::chrono::steady_clock::now();
    if (scenarioRunner_) {
      scenarioRunner_->runDue(interpreter_, now, errors_);
    }
    for (auto& connection : connections_) {
      service(*connection, now);
    }
    std::erase_if(connections_, [](const auto& c) { return c->closed; });

    entries.clear();
    entries.push_back({.socket = stop.pollHandle(), .wantRead = true});
    for (const net::NativeSocket listener : listeners_) {
      entries.push_back({.socket = listener, .wantRead = true});
    }
    for (const auto& connection : connections_) {
      entries.push_back({.socket = connection->socket,
                         .wantRead = wantsInput(*connection),
                         .wantWrite = !connection->outbox.empty()});
      if (connection->upstream) {
        entries.push_back(connection->upstream->pollEntry(wantsReplies(*connection)));
      }
    }
    const std::size_t controlStart = entries.size();
    if (control_) {
      control_->addPollEntries(entries);
    }
    net::pollSockets(entries, pollTimeoutMs(now));
    if (stop.requested()) {
      break;
    }

    now = std::chrono::steady_clock::now();
    const std::size_t polled = connections_.size();
    std::size_t index = 1;
    for (const net::NativeSocket listener : listeners_) {
      if (entries[index++].readable) {
        acceptAll(listener, now);
      }
    }
    // Connections accepted just now have no entry; they are polled next time.
    for (std::size_t i = 0; i < polled; ++i) {
      Connection& connection = *connections_[i];
      const net::PollEntry& entry = entries[index++];
      if ((entry.readable || entry.broken) && entry.wantRead) {
        readFrom(connection, now);
      } else if (entry.broken && !connection.closed) {
        close(connection, "connection lost");
      }
      if (entry.writable && !connection.closed && !flush(connection)) {
        close(connection, "send failed");
      }
      if (connection.upstream) {
        const auto replies = connection.upstream->serviced(entries[index++], readBuffer_, now);
        if (!replies.empty() && !connection.closed) {
          connection.session->upstreamReceived(replies, now);
        }
      }
    }
    // Last, so that a command closing client connections leaves them to be
    // cleared at the top of the loop.
    if (control_) {
      control_->serve(std::span(entries).subspan(controlStart), now);
    }
  }
}

bool SimulatorServer::wantsInput(const Connection& connection) {
  return connection.reading && connection.session->wantsInput(
                                   connection.outbox.size(),
                                   connection.upstream ? connection.upstream->unsentBytes() : 0);
}

bool SimulatorServer::wantsReplies(const Connection& connection) {
  return !connection.closed && connection.session->wantsReplies(connection.outbox.size());
}

void SimulatorServer::acceptAll(net::NativeSocket listener, SteadyTime now) {
  while (auto accepted = net::acceptConnection(listener)) {
    log_.opened(accepted->peer);
    if (!cablePlugged_) {
      net::closeSocket(accepted->socket);
      log_.closed(accepted->peer, "cable unplugged");
      continue;
    }
    if (connections_.size() >= kMaxConnections) {
      net::closeSocket(accepted->socket);
      log_.closed(accepted->peer, "connection limit");
      continue;
    }
    Answering answering;
    if (options_.upstream) {
      answering.source = Answering::Source::Upstream;
    } else if (replay_) {
      answering = {Answering::Source::Replay, &*replay_,
                   options_.replayMiss == Options::ReplayMiss::Model};
    }
    auto connection = std::make_unique<Connection>();
    connection->socket = accepted->socket;
    connection->session = std::make_unique<ConnectionSession>(
        std::move(accepted->peer), device_, clock_, faults_, log_, kMaxUnsentBytes, answering);
    // A connection closed by a fault at once never reaches the server.
    if (options_.upstream && !connection->session->ending()) {
      connection->upstream = std::make_unique<UpstreamLink>(*options_.upstream, now);
    }
    connections_.push_back(std::move(connection));
  }
}

void SimulatorServer::readFrom(Connection& connection, SteadyTime now) {
  const net::IoResult result = net::receiveSome(connection.socket, readBuffer_);
  switch (result.status) {
    case net::IoStatus::Done:
      connection.session->received(std::span(readBuffer_.data(), result.bytes), now,
                                   connection.outbox.size());
      break;
    case net::IoStatus::Closed:
      connection.reading = false;
      connection.session->peerFinished();
      break;
    case net::IoStatus::Failed:
      close(connection, result.error);
      break;
    case net::IoStatus::WouldBlock:
      break;
  }
}

void SimulatorServer::relay(Connection& connection, SteadyTime now) {
  UpstreamLink& link = *connection.upstream;
  ConnectionSession& session = *connection.session;
  link.queue(session.takeUpstreamBytes());
  if (session.clientFinished()) {
    link.finishSending();
  }
  link.expire(now);
  link.flush(now);
  if (link.state() == UpstreamLink::State::Ended && !connection.upstreamEnded) {
    connection.upstreamEnded = true;
    // The server closing after the client has finished is the usual end.
    if (!session.ending() && !session.clientFinished()) {
      errors_ << "talvoW6Sim: " << session.peer() << ": " << link.endReason()
              << (link.ending() == UpstreamLink::Ending::Reset ? "; connection reset"
                                                               : "; connection closed")
              << std::endl;
    }
    if (link.ending() == UpstreamLink::Ending::Silent) {
      session.upstreamSilent(link.endReason(), now);
    } else {
      session.upstreamEnded(link.ending() == UpstreamLink::Ending::Reset
                                ? ConnectionSession::Ending::How::Reset
                                : ConnectionSession::Ending::How::Close,
                            link.endReason(), now);
    }
  }
}

void SimulatorServer::service(Connection& connection, SteadyTime now) {
  if (connection.closed) {
    return;
  }
  ConnectionSession& session = *connection.session;
  if (connection.upstream) {
    relay(connection, now);
  }
  session.work(now, connection.outbox.size());
  for (const std::string& notice : session.takeNotices()) {
    errors_ << "talvoW6Sim: " << session.peer() << ": " << notice << std::endl;
  }
  using Ending = ConnectionSession::Ending;
  const std::optional<Ending>& ending = session.ending();
  if (ending && ending->when == Ending::When::Now) {
    // Replies to the messages before a close go out if the socket takes
    // them at once; the connection does not wait for them.
    if (ending->how == Ending::How::Close) {
      const auto due = session.takeDue(now);
      connection.outbox.insert(connection.outbox.end(), due.begin(), due.end());
      flush(connection);
    }
    close(connection, session.endReason(), ending->how == Ending::How::Reset);
    return;
  }
  const auto due = session.takeDue(now);
  connection.outbox.insert(connection.outbox.end(), due.begin(), due.end());
  if (!flush(connection)) {
    close(connection, "send failed");
    return;
  }
  if (ending && connection.outbox.empty() && !session.nextDue()) {
    close(connection, session.endReason(), ending->how == Ending::How::Reset);
  }
}

bool SimulatorServer::flush(Connection& connection) {
  std::size_t sent = 0;
  while (sent < connection.outbox.size()) {
    const net::IoResult result =
        net::sendSome(connection.socket, std::span(connection.outbox).subspan(sent));
    if (result.status == net::IoStatus::WouldBlock) {
      break;
    }
    if (result.status != net::IoStatus::Done) {
      return false;
    }
    sent += result.bytes;
  }
  connection.outbox.erase(connection.outbox.begin(),
                          connection.outbox.begin() + static_cast<std::ptrdiff_t>(sent));
  return true;
}

void SimulatorServer::close(Connection& connection, const std::string& reason, bool reset) {
  if (connection.closed) {
    return;
  }
  if (reset) {
    net::resetSocket(connection.socket);
  } else {
    net::closeSocket(connection.socket);
  }
  connection.closed = true;
  if (connection.upstream) {
    connection.upstream->close();
  }
  log_.closed(connection.session->peer(), reason);
}

int SimulatorServer::pollTimeoutMs(SteadyTime now) const {
  std::optional<SteadyTime> earliest = scenarioRunner_ ? scenarioRunner_->nextDue() : std::nullopt;
  for (const auto& connection : connections_) {
    // More to make now, the outbox having room for it.
    if (!connection->closed && connection->session->hasWork(connection->outbox.size())) {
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
    return -1;
  }
  if (*earliest <= now) {
    return 0;
  }
  // Rounded up: waking early would only poll again.
  const auto wait = std::chrono::ceil<std::chrono::milliseconds>(*earliest - now).count();
  return static_cast<int>(std::min<std::int64_t>(wait, 60'000));
}

std::vector<ConnectionInfo> SimulatorServer::connections() const {
  std::vector<ConnectionInfo> open;
  for (const auto& connection : connections_) {
    if (!connection->closed) {
      const ConnectionSession& session = *connection->session;
      open.push_back({session.peer(), session.requestsReceived(), session.repliesSent(),
                      session.pendingBytes() + connection->outbox.size()});
    }
  }
  return open;
}

void SimulatorServer::setCablePlugged(bool plugged) {
  cablePlugged_ = plugged;
  if (!plugged) {
    for (auto& connection : connections_) {
      close(*connection, "cable unplugged");
    }
  }
}

}  // namespace sim
