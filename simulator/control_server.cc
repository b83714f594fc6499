#include "simulator/control_server.h"

#include <algorithm>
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

ControlServer::~ControlServer() {
  for (auto& connection : connections_) {
    close(*connection);
  }
  if (listener_ != net::kNoSocket) {
    net::closeSocket(listener_);
  }
}

std::string ControlServer::listen(const net::Endpoint& at) {
  net::Listener listener = net::openListener(at);
  listener_ = listener.socket;
  return std::move(listener.address);
}

void ControlServer::addPollEntries(std::vector<net::PollEntry>& entries) const {
  entries.push_back({.socket = listener_, .wantRead = true});
  for (const auto& connection : connections_) {
    entries.push_back({.socket = connection->socket,
                       .wantRead = wantsInput(*connection),
                       .wantWrite = !connection->outbox.empty()});
  }
}

void ControlServer::serve(std::span<const net::PollEntry> entries, SteadyTime now) {
  // Connections accepted below have no entry; they are polled next time.
  for (std::size_t i = 1; i < entries.size(); ++i) {
    Connection& connection = *connections_[i - 1];
    const net::PollEntry& entry = entries[i];
    if ((entry.readable || entry.broken) && entry.wantRead) {
      readFrom(connection, now);
    } else if (entry.broken) {
      // Not reading, and the socket has failed or been hung up.
      close(connection);
    }
    if (connection.closed) {
      continue;
    }
    if (entry.writable) {
      flush(connection);
    }
    if (connection.backlog && !connection.closed) {
      runLines(connection, now);
      flush(connection);
    }
  }
  std::erase_if(connections_, [](const auto& c) { return c->closed; });
  if (!entries.empty() && entries[0].readable) {
    acceptAll();
  }
}

bool ControlServer::wantsInput(const Connection& connection) {
  return !connection.peerDone && !connection.finishing && !connection.backlog &&
         connection.outbox.size() < kMaxUnsentBytes;
}

void ControlServer::acceptAll() {
  while (auto accepted = net::acceptConnection(listener_)) {
    if (connections_.size() >= kMaxConnections) {
      // A fresh socket takes these few bytes at once.
      static const std::string refusal =
          "error: at most " + std::to_string(kMaxConnections) + " control connections\n\n";
      net::sendSome(accepted->socket, bytesOf(refusal));
      net::closeSocket(accepted->socket);
      continue;
    }
    auto connection = std::make_unique<Connection>();
    connection->socket = accepted->socket;
    connections_.push_back(std::move(connection));
  }
}

void ControlServer::readFrom(Connection& connection, SteadyTime now) {
  const net::IoResult result = net::receiveSome(connection.socket, readBuffer_);
  switch (result.status) {
    case net::IoStatus::Done:
      connection.reader.append(std::span(readBuffer_.data(), result.bytes));
      break;
    case net::IoStatus::Closed:
      // Lines already received are still run and answered; an unfinished
      // last line is dropped.
      connection.peerDone = true;
      break;
    case net::IoStatus::Failed:
      close(connection);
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
    if (connection.outbox.size() >= kMaxUnsentBytes) {
      connection.backlog = true;
      return;
    }
    const auto line = connection.reader.next();
    if (!line) {
      if (connection.reader.tooLong()) {
        connection.outbox += ControlInterpreter::lineTooLong().text;
        connection.finishing = true;
      }
      break;
    }
    if (const auto reply = interpreter_.handleLine(*line, now)) {
      connection.outbox += reply->text;
      connection.finishing = reply->close;
    }
  }
  if (connection.peerDone) {
    connection.finishing = true;
  }
}

void ControlServer::flush(Connection& connection) {
  std::size_t sent = 0;
  while (sent < connection.outbox.size()) {
    const net::IoResult result =
        net::sendSome(connection.socket, bytesOf(connection.outbox).subspan(sent));
    if (result.status == net::IoStatus::WouldBlock) {
      break;
    }
    if (result.status != net::IoStatus::Done) {
      close(connection);
      return;
    }
    sent += result.bytes;
  }
  connection.outbox.erase(0, sent);
  if (connection.finishing && connection.outbox.empty()) {
    if (!connection.peerDone) {
      for (int i = 0; i < kDiscardReads; ++i) {
        if (net::receiveSome(connection.socket, readBuffer_).status != net::IoStatus::Done) {
          break;
        }
      }
    }
    close(connection);
  }
}

void ControlServer::close(Connection& connection) {
  if (!connection.closed) {
    net::closeSocket(connection.socket);
    connection.closed = true;
  }
}

}  // namespace sim
