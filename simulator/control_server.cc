#include "simulator/control_server.h"

#include <algorithm>
#include <string_view>
#include <utility>

namespace sim {

namespace {

// Reads of what a closing connection's peer sent and was not read. Closing
// a socket with unread input resets the connection, and a reset can cost
// the peer the last reply before it has read it.
constexpr int kDiscardReads = 4;

std::span<const std::uint8_t> bytesOf(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace

std::string ControlServer::listen(const net::Endpoint& at) {
  port_.emplace(network_.openListener(at), [this](net::AcceptedConnection accepted, net::LoopTime) {
    accept(std::move(accepted));
  });
  return port_->address();
}

void ControlServer::addPollEntries(std::vector<net::PollEntry>& entries) {
  std::erase_if(connections_, [](const auto& c) { return !c->socket.isOpen(); });
  for (const auto& connection : connections_) {
    entries.push_back(connection->socket.pollEntry(wantsInput(*connection), *connection));
  }
  // Last: a connection that ends in the same turn frees its place first.
  if (port_) {
    entries.push_back(port_->pollEntry());
  }
}

bool ControlServer::wantsInput(const Connection& connection) {
  return !connection.socket.inputEnded() && !connection.finishing && !connection.backlog &&
         connection.socket.unsentBytes() < kMaxUnsentBytes;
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
  connections_.push_back(std::make_unique<Connection>(*this, std::move(accepted.socket)));
}

void ControlServer::serve(Connection& connection, const net::PollEntry& entry, SteadyTime now) {
  if ((entry.readable || entry.broken) && entry.wantRead) {
    readFrom(connection, now);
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
  if (connection.backlog && connection.socket.isOpen()) {
    runLines(connection, now);
    flush(connection);
  }
}

void ControlServer::readFrom(Connection& connection, SteadyTime now) {
  const net::IoResult result = connection.socket.receive(readBuffer_);
  switch (result.status) {
    case net::IoStatus::Done:
      connection.reader.append(std::span(readBuffer_.data(), result.bytes));
      break;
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
  connection.backlog = false;
  while (!connection.finishing) {
    if (connection.socket.unsentBytes() >= kMaxUnsentBytes) {
      connection.backlog = true;
      return;
    }
    const auto line = connection.reader.next();
    if (!line) {
      if (connection.reader.tooLong()) {
        connection.socket.queue(bytesOf(ControlInterpreter::lineTooLong().text));
        connection.finishing = true;
      }
      break;
    }
    if (const auto reply = interpreter_.handleLine(*line, now)) {
      connection.socket.queue(bytesOf(reply->text));
      connection.finishing = reply->close;
    }
  }
  if (connection.socket.inputEnded()) {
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
    if (!connection.socket.inputEnded()) {
      for (int i = 0; i < kDiscardReads; ++i) {
        if (connection.socket.receive(readBuffer_).status != net::IoStatus::Done) {
          break;
        }
      }
    }
    connection.socket.close();
  }
}

}  // namespace sim
