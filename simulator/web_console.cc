#include "simulator/web_console.h"

#include <algorithm>
#include <span>
#include <utility>

#include "base/hex_bytes.h"
#include "base/random_bytes.h"
#include "net/socket_address.h"
#include "net/text_bytes.h"

namespace sim {

using net::bytesOf;

WebConsole::WebConsole(web::WebHost& host, net::Network& network, TrafficLog& log,
                       std::string token)
    : host_(host), network_(network), log_(log) {
  policy_.token = std::move(token);
}

WebConsole::~WebConsole() {
  if (tapped_) {
    log_.removeSink(*this);
  }
}

std::string WebConsole::newToken() {
  std::array<std::uint8_t, 16> bytes{};
  base::randomBytes(bytes);
  std::string token = base::hexBytes(bytes, base::HexCase::Lower);
  std::erase(token, ' ');
  return token;
}

std::string WebConsole::listen(const net::Endpoint& at) {
  port_.emplace(network_.openListener(at),
                [this](net::AcceptedConnection accepted, net::LoopTime now) {
                  accept(std::move(accepted), now);
                });
  address_ = port_->address();
  const auto bound = net::parseEndpoint(address_);
  const std::string port = bound ? std::to_string(bound->port) : "0";
  policy_.hosts = {address_};
  if (bound && net::isLoopback(*bound)) {
    policy_.hosts.push_back("localhost:" + port);
  }
  policy_.cookieName = "talvo_token_" + port;
  return address_;
}

std::string WebConsole::url() const {
  return "http://" + address_ + "/?token=" + policy_.token;
}

void WebConsole::accept(net::AcceptedConnection accepted, SteadyTime now) {
  // Connections closed in this turn of the loop no longer count.
  const auto open =
      std::ranges::count_if(connections_, [](const auto& c) { return c->socket.isOpen(); });
  if (static_cast<std::size_t>(open) >= kMaxConnections) {
    // Full: the oldest connection that has not shown the token makes room,
    // so that connections left idle by whoever can reach the port do not
    // shut the operator's page out. With none such, the new one goes.
    const auto stranger = std::ranges::find_if(
        connections_, [](const auto& c) { return c->socket.isOpen() && !c->session.admitted(); });
    if (stranger == connections_.end()) {
      accepted.socket.close();
      return;
    }
    (*stranger)->socket.close();
  }
  connections_.push_back(std::make_unique<Connection>(*this, std::move(accepted.socket), now));
}

void WebConsole::addPollEntries(std::vector<net::PollEntry>& entries) {
  std::erase_if(connections_, [](const auto& c) { return !c->socket.isOpen(); });
  updateTap();
  for (const auto& connection : connections_) {
    entries.push_back(connection->socket.pollEntry(wantsInput(*connection), *connection));
  }
  // Last: a connection that ends in the same turn frees its place first.
  if (port_) {
    entries.push_back(port_->pollEntry());
  }
}

bool WebConsole::wantsInput(const Connection& connection) {
  // A stream is read whatever waits, to see its peer go; the session drops
  // what it sends.
  return !connection.socket.inputEnded() && !connection.session.closing() &&
         (connection.streaming || (connection.socket.unsentBytes() < kMaxUnsentBytes &&
                                   !connection.session.requestsWaiting()));
}

void WebConsole::handlePoll(Connection& connection, const net::PollEntry& entry, SteadyTime now) {
  if ((entry.readable || entry.broken) && entry.wantRead) {
    receive(connection, now);
  } else if (entry.broken) {
    connection.socket.close();
  }
  if (entry.writable) {
    flush(connection);
  }
}

void WebConsole::answer(Connection& connection, std::span<const std::uint8_t> bytes,
                        SteadyTime now) {
  connection.socket.queue(bytesOf(connection.session.received(bytes, now)));
  if (connection.session.streaming() && !connection.streaming) {
    connection.streaming = true;
    connection.skippedBefore = linesSkipped_;  // lines it could not have had
    updateTap();
    sendState(connection, host_.stateJson(now));
    if (!nextTick_) {
      nextTick_ = now + kStateTick;
    }
  }
}

void WebConsole::receive(Connection& connection, SteadyTime now) {
  const net::IoResult result = connection.socket.receive(readBuffer_);
  switch (result.status) {
    case net::IoStatus::Done:
      answer(connection, std::span(readBuffer_.data(), result.bytes), now);
      break;
    case net::IoStatus::Closed:
      // A request cut off, or a stream whose browser has gone: nothing more
      // is asked, so nothing more is sent.
      if (connection.streaming || connection.socket.unsentBytes() == 0) {
        connection.socket.close();
        updateTap();
        return;
      }
      break;
    case net::IoStatus::Failed:
      connection.socket.close();
      updateTap();
      return;
    case net::IoStatus::WouldBlock:
      return;
  }
  flush(connection);
}

void WebConsole::flush(Connection& connection) {
  if (!connection.socket.isOpen()) {
    return;
  }
  if (connection.socket.flush().status == net::IoStatus::Failed) {
    connection.socket.close();
    return;
  }
  if (connection.socket.unsentBytes() > 0) {
    return;
  }
  if (connection.session.closing() || connection.socket.inputEnded()) {
    connection.socket.discardInputAndClose(readBuffer_);
    return;
  }
  // A stream caught up tells what it lost.
  if (connection.streaming && connection.dropped > 0) {
    tellDropped(connection);
    if (connection.socket.flush().status == net::IoStatus::Failed) {
      connection.socket.close();
    }
  }
}

void WebConsole::advance(SteadyTime now) {
  for (const auto& connection : connections_) {
    Connection& c = *connection;
    if (!c.socket.isOpen()) {
      continue;
    }
    if (const auto deadline = c.session.headerDeadline(); deadline && *deadline <= now) {
      c.socket.close();
      continue;
    }
    // Pipelined requests left unanswered until their peer had read the
    // responses before them: as many as the socket takes now, as nothing
    // else would wake the loop for them.
    for (int i = 0; i < 64 && c.socket.isOpen() && c.session.requestsWaiting() &&
                    c.socket.unsentBytes() < kMaxUnsentBytes;
         ++i) {
      answer(c, {}, now);
      flush(c);
    }
  }
  updateTap();
  if (!tapped_) {
    traffic_.clear();
    trafficLines_ = 0;
    linesLeft_ = kTrafficLinesPerTick;
    linesSkipped_ = 0;
    nextTick_.reset();
    stateChanged_ = false;
    return;
  }
  const bool tick = nextTick_ && *nextTick_ <= now;
  if (tick) {
    // Traffic goes out once a tick: a few large writes, where a write a
    // turn would cost the loop a system call for every client's request.
    sendTraffic();
    for (const auto& connection : connections_) {
      if (connection->streaming && connection->socket.isOpen()) {
        connection->dropped += linesSkipped_ - connection->skippedBefore;
      }
      connection->skippedBefore = 0;
    }
    linesSkipped_ = 0;
    linesLeft_ = kTrafficLinesPerTick;
  }
  if (tick || stateChanged_) {
    const std::string state = host_.stateJson(now);
    for (const auto& connection : connections_) {
      if (connection->streaming && connection->socket.isOpen() && connection->lastState != state) {
        sendState(*connection, state);
      }
    }
    stateChanged_ = false;
  }
  if (tick) {
    // The next tick after this one: a loop held up skips the ticks missed.
    nextTick_ = std::max(*nextTick_, now - kStateTick) + kStateTick;
  }
  for (const auto& connection : connections_) {
    if (connection->streaming) {
      flush(*connection);
    }
  }
}

std::optional<SteadyTime> WebConsole::nextDue() const {
  std::optional<SteadyTime> earliest = tapped_ ? nextTick_ : std::nullopt;
  for (const auto& connection : connections_) {
    if (!connection->socket.isOpen()) {
      continue;
    }
    if (connection->session.requestsWaiting() &&
        connection->socket.unsentBytes() < kMaxUnsentBytes) {
      return SteadyTime{};  // requests to answer now: no wait
    }
    if (const auto deadline = connection->session.headerDeadline()) {
      earliest = earliest ? std::min(*earliest, *deadline) : *deadline;
    }
  }
  return earliest;
}

void WebConsole::sendState(Connection& connection, const std::string& state) {
  // A state that does not fit is not counted: the stream gets the state
  // again on the next tick, as its last one is not this one.
  if (offer(connection, web::eventText("state", state), 0)) {
    connection.lastState = state;
  }
}

bool WebConsole::offer(Connection& c, const std::string& event, std::uint64_t lines) {
  if (c.dropped > 0 && c.socket.unsentBytes() == 0) {
    tellDropped(c);
  }
  if (c.socket.unsentBytes() + event.size() > kMaxStreamBytes) {
    c.dropped += lines;
    return false;
  }
  c.socket.queue(bytesOf(event));
  return true;
}

void WebConsole::tellDropped(Connection& connection) {
  connection.socket.queue(bytesOf(web::eventText("dropped", std::to_string(connection.dropped))));
  connection.dropped = 0;
}

void WebConsole::updateTap() {
  tapped_ = std::ranges::any_of(connections_,
                                [](const auto& c) { return c->streaming && c->socket.isOpen(); });
  log_.setSink(*this, tapped_);
}

void WebConsole::sendTraffic() {
  if (traffic_.empty()) {
    return;
  }
  const std::string event = web::eventText("traffic", traffic_);
  traffic_.clear();
  for (const auto& connection : connections_) {
    if (connection->streaming && connection->socket.isOpen()) {
      offer(*connection, event, trafficLines_);
    }
  }
  trafficLines_ = 0;
}

bool WebConsole::takesLine() {
  if (linesLeft_ == 0) {
    ++linesSkipped_;
    return false;
  }
  --linesLeft_;
  return true;
}

void WebConsole::write(std::string_view line) {
  if (line.ends_with('\n')) {
    line.remove_suffix(1);
  }
  // A turn that logs a great deal goes out in several events, each of
  // which fits a stream.
  if (traffic_.size() + line.size() > kMaxTrafficEventBytes) {
    sendTraffic();
  }
  if (!traffic_.empty()) {
    traffic_ += '\n';
  }
  traffic_ += line;
  ++trafficLines_;
}

}  // namespace sim
