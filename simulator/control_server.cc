#include "simulator/control_server.h"

#include <algorithm>
#include <string_view>
#include <utility>

#include "net/text_bytes.h"

namespace sim {

using net::bytesOf;

ControlServer::~ControlServer() {
  if (tapped_) {
    log_.removeSink(*this);
  }
}

std::string ControlServer::listen(const net::Endpoint& at) {
  port_.emplace(network_.openListener(at), [this](net::AcceptedConnection accepted, net::LoopTime) {
    accept(std::move(accepted));
  });
  return port_->address();
}

void ControlServer::addPollEntries(std::vector<net::PollEntry>& entries) {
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

bool ControlServer::wantsInput(const Connection& connection) {
  // A watcher is read whatever waits for it, so that a line ends its watch
  // at once; the watch's own bound keeps its outbox small.
  return !connection.socket.inputEnded() && !connection.finishing && connection.lines.empty() &&
         !connection.tooLong &&
         (connection.watching || connection.socket.unsentBytes() < kMaxUnsentBytes);
}

void ControlServer::accept(net::AcceptedConnection accepted) {
  // Connections closed in this turn of the loop no longer count.
  const auto open =
      std::ranges::count_if(connections_, [](const auto& c) { return c->socket.isOpen(); });
  if (static_cast<std::size_t>(open) >= kMaxConnections) {
    // A fresh socket takes these few bytes at once; it closes as it goes.
    static const std::string refusal =
        "error: at most " + std::to_string(kMaxConnections) + " control connections\n\n";
    accepted.socket.sendSome(bytesOf(refusal));
    return;
  }
  connections_.push_back(
      std::make_unique<Connection>(*this, std::move(accepted.socket), std::move(accepted.peer)));
}

void ControlServer::handlePoll(Connection& connection, const net::PollEntry& entry,
                               SteadyTime now) {
  if ((entry.readable || entry.broken) && entry.wantRead) {
    receiveLines(connection, now);
  } else if (entry.broken) {
    // Not reading, and the socket has failed or been hung up.
    connection.socket.close();
  }
  if (!connection.socket.isOpen()) {
    return;
  }
  if (entry.writable) {
    flush(connection);
  }
  if ((!connection.lines.empty() || connection.tooLong) && connection.socket.isOpen()) {
    runLines(connection, now);
    flush(connection);
  }
}

void ControlServer::receiveLines(Connection& connection, SteadyTime now) {
  const net::IoResult result = connection.socket.receive(readBuffer_);
  switch (result.status) {
    case net::IoStatus::Done: {
      const std::string_view bytes(reinterpret_cast<const char*>(readBuffer_.data()), result.bytes);
      if (const auto protocol = webProtocolAtStart(connection, bytes)) {
        refuseWeb(connection, *protocol);
        return;
      }
      connection.reader.append(bytes);
      // Every line of the read is looked at before any runs: HTTP anywhere
      // in it runs none of them. (Nothing is read while earlier lines wait.)
      while (auto line = connection.reader.next()) {
        if (looksLikeHttp(*line)) {
          refuseWeb(connection, "HTTP");
          return;
        }
        connection.lines.push_back(std::move(*line));
      }
      connection.tooLong = connection.reader.tooLong();
      break;
    }
    case net::IoStatus::Closed:
      // Lines already received are still run and answered; an unfinished
      // last line is dropped.
      break;
    case net::IoStatus::Failed:
      connection.socket.close();
      return;
    case net::IoStatus::WouldBlock:
      return;
  }
  runLines(connection, now);
  flush(connection);
}

void ControlServer::runLines(Connection& connection, SteadyTime now) {
  while (!connection.finishing) {
    if (connection.lines.empty()) {
      if (connection.tooLong) {
        if (connection.watching) {
          endWatch(connection);
        }
        connection.socket.queue(bytesOf(ControlInterpreter::lineTooLong().text));
        connection.finishing = true;
      }
      break;
    }
    // Any line ends a watch at once, whatever waits, and is then run as any
    // other: it waits, as the lines after it do, while the replies do (so
    // that `watch` sent over and over cannot grow the outbox).
    if (connection.watching) {
      endWatch(connection);
    }
    if (connection.socket.unsentBytes() >= kMaxUnsentBytes) {
      return;
    }
    const std::string line = std::move(connection.lines.front());
    connection.lines.pop_front();
    if (const auto reply = interpreter_.handleLine(line, now)) {
      connection.socket.queue(bytesOf(reply->text));
      connection.finishing = reply->close;
      if (reply->watch) {
        connection.watching = true;
        updateTap();
      }
    }
  }
  if (connection.socket.inputEnded()) {
    if (connection.watching) {
      endWatch(connection);
    }
    connection.finishing = true;
  }
}

void ControlServer::flush(Connection& connection) {
  if (!connection.socket.isOpen()) {
    return;
  }
  if (connection.socket.flush().status == net::IoStatus::Failed) {
    connection.socket.close();
    return;
  }
  if (connection.finishing && connection.socket.unsentBytes() == 0) {
    connection.socket.discardInputAndClose(readBuffer_);
  }
}

std::optional<std::string_view> ControlServer::webProtocolAtStart(Connection& connection,
                                                                  std::string_view bytes) {
  if (connection.headTold) {
    return std::nullopt;
  }
  const std::size_t end =
      std::min({bytes.find('\n'), bytes.size(), kHeadBytes - connection.head.size()});
  connection.head.append(bytes.substr(0, end));
  const auto protocol = webProtocolOf(connection.head);
  if (protocol || end < bytes.size() || connection.head.size() >= kHeadBytes) {
    connection.headTold = true;
    std::string().swap(connection.head);
  }
  return protocol;
}

void ControlServer::refuseWeb(Connection& connection, std::string_view protocol) {
  errors_ << "talvoW6Sim: control connection from " << connection.peer << " closed: it spoke "
          << protocol << " (a web page may be trying to reach the control port)" << std::endl;
  connection.lines.clear();
  connection.watching = false;
  connection.socket.close();
  updateTap();
}

void ControlServer::endWatch(Connection& connection) {
  if (connection.dropped > 0) {
    connection.socket.queue(bytesOf(dropNotice(connection.dropped)));
    connection.dropped = 0;
  }
  connection.socket.queue(bytesOf("\n"));
  connection.watching = false;
  updateTap();
}

void ControlServer::updateTap() {
  tapped_ = std::ranges::any_of(connections_,
                                [](const auto& c) { return c->watching && c->socket.isOpen(); });
  log_.setSink(*this, tapped_);
}

void ControlServer::watchLine(std::string_view line) {
  for (const auto& connection : connections_) {
    Connection& c = *connection;
    if (!c.watching || !c.socket.isOpen()) {
      continue;
    }
    if (c.dropped > 0) {
      if (c.socket.unsentBytes() > 0) {
        ++c.dropped;  // not caught up yet
        continue;
      }
      c.socket.queue(bytesOf(dropNotice(c.dropped)));
      c.dropped = 0;
    }
    if (c.socket.unsentBytes() + line.size() > kMaxWatchBytes) {
      ++c.dropped;
      continue;
    }
    c.socket.queue(bytesOf(line));
  }
}

std::string ControlServer::dropNotice(std::uint64_t count) {
  return "talvoW6Sim: " + std::to_string(count) + (count == 1 ? " watch line" : " watch lines") +
         " dropped: this connection did not read them fast enough\n";
}

}  // namespace sim
