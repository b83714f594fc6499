/*
 * Drives one non-blocking connection to the upstream server through five states: Connecting, Open,
 * Finished (the client's end sent up), Ended (a reason held for takeEnd) and Closed. The owning
 * loop asks pollEntry what to wait for and hands the outcome to polled. polled completes the
 * connect, flushes queued bytes and reads replies into the shared buffer for the Replies callback.
 * deadline and expire enforce the connect and silence limits. Each failure goes through end(),
 * which closes the socket and keeps the reason until it is taken.
 */
#include "simulator/upstream_link.h"

#include <utility>

namespace sim {

namespace {

// "10 s", or "250 ms" for a limit that is not whole seconds.
std::string durationText(std::chrono::milliseconds limit) {
  // 10000 ms prints as "10 s" and 250 ms as "250 ms".
  if (limit.count() % 1000 == 0) {
    return std::to_string(limit.count() / 1000) + " s";
  }
  return std::to_string(limit.count()) + " ms";
}

}  // namespace

UpstreamLink::UpstreamLink(net::Network& network, const net::Endpoint& server, SteadyTime now,
                           Limits limits, std::span<std::uint8_t> buffer, Replies replies)
    : limits_(limits),
      buffer_(buffer),
      replies_(std::move(replies)),
      state_(Connecting{now + limits.connect}) {
  net::OutboundConnection connection = network.startConnect(server);
  // The socket is wrapped whatever the outcome, so queue() always has a connection to hold bytes;
  // flush sends nothing until the state is Open or Finished.
  connection_ = net::BufferedConnection(std::move(connection.socket));
  switch (connection.result.status) {
    case net::ConnectStatus::Connected:
      state_ = Open{};
      break;
    case net::ConnectStatus::Pending:
      break;
    case net::ConnectStatus::Failed:
      end(CloseReason::UpstreamUnreachable, connection.result.error);
      break;
  }
}

net::PollEntry UpstreamLink::pollEntry(bool wantReplies) {
  net::PollEntry entry{.owner = this};
  // A pending connect is polled only for writing.
  if (std::holds_alternative<Connecting>(state_)) {
    // Poll reports the outcome of a connect as writable, or as an error.
    entry.wantWrite = true;
  } else if (isOpen()) {
    entry = connection_.pollEntry(wantReplies, *this);
  }
  if (!entry.wantRead && !entry.wantWrite) {
    entry.socket = net::kNoSocket;
  } else {
    entry.socket = connection_.socket().handle();
  }
  return entry;
}

void UpstreamLink::polled(const net::PollEntry& entry, net::LoopTime now) {
  // The server's silence counts only while its replies are read: while the
  // client holds them back, what the server sends waits unread.
  if (auto* finished = std::get_if<Finished>(&state_); finished && !entry.wantRead) {
    // With a 10 s silence limit, a client holding replies back until t=30 s moves silentAt to 40
    // s, so silence counts only from when reading resumes.
    finished->silentAt = now + limits_.silence;
  }
  // Nothing was polled, so there is nothing more to handle.
  if (entry.socket == net::kNoSocket) {
    return;
  }
  if (std::holds_alternative<Connecting>(state_)) {
    // Any readiness, a hang-up included, means the outcome can be asked for; a still-pending
    // result stays Connecting.
    if (entry.readable || entry.writable || entry.broken) {
      const net::ConnectResult result = connection_.socket().finishConnect();
      if (result.status == net::ConnectStatus::Connected) {
        state_ = Open{};
        // Bytes queued during the connect go up at once instead of waiting for the next poll.
        flush(now);
      } else if (result.status == net::ConnectStatus::Failed) {
        end(CloseReason::UpstreamUnreachable, result.error);
      }
    }
    return;
  }
  // Sending comes before reading; a failed flush ends the link, so the check below tests isOpen
  // again.
  if (entry.writable) {
    flush(now);
  }
  if (!isOpen() || !entry.wantRead || !(entry.readable || entry.broken)) {
    return;
  }
  const net::IoResult result = connection_.receive(buffer_);
  switch (result.status) {
    case net::IoStatus::Done:
      // Any reply from the server restarts its silence deadline.
      if (auto* finished = std::get_if<Finished>(&state_)) {
        finished->silentAt = now + limits_.silence;
      }
      // Only the bytes just read are handed on; the next receive reuses the same buffer.
      replies_(buffer_.first(result.bytes), now);
      break;
    case net::IoStatus::Closed:
      end(CloseReason::UpstreamClosed);
      break;
    case net::IoStatus::Failed:
      endFailed(result);
      break;
    case net::IoStatus::WouldBlock:
      break;
  }
}

void UpstreamLink::flush(SteadyTime now) {
  if (!isOpen()) {
    return;
  }
  const net::IoResult result = connection_.flush();
  if (result.status == net::IoStatus::Failed) {
    endFailed(result);
  } else if (connection_.finishedSending() && std::holds_alternative<Open>(state_)) {
    state_ = Finished{now + limits_.silence};
  }
}

std::optional<SteadyTime> UpstreamLink::deadline() const {
  if (const auto* connecting = std::get_if<Connecting>(&state_)) {
    return connecting->giveUpAt;
  }
  if (const auto* finished = std::get_if<Finished>(&state_)) {
    return finished->silentAt;
  }
  return std::nullopt;
}

void UpstreamLink::expire(SteadyTime now) {
  const auto due = deadline();
  // Open, Ended and Closed have no deadline, so expire leaves them alone.
  if (!due || now < *due) {
    return;
  }
  if (std::holds_alternative<Connecting>(state_)) {
    // The detail names the configured limit, such as "no connection within 10 s".
    end(CloseReason::UpstreamUnreachable, "no connection within " + durationText(limits_.connect));
  } else {
    end(CloseReason::UpstreamSilent);
  }
}

std::optional<UpstreamLink::End> UpstreamLink::takeEnd() {
  auto* ended = std::get_if<Ended>(&state_);
  if (ended == nullptr) {
    return std::nullopt;
  }
  // The state moves to Closed, so the End is handed out once and later calls return nullopt.
  End end = std::move(ended->end);
  state_ = Closed{};
  return end;
}

void UpstreamLink::close() {
  // A reason not yet taken is dropped.
  connection_.close();
  state_ = Closed{};
}

void UpstreamLink::endFailed(const net::IoResult& result) {
  // A reset has its own reason and no detail; any other failure keeps the error text.
  if (result.reset) {
    end(CloseReason::UpstreamReset);
  } else {
    end(CloseReason::UpstreamLost, result.error);
  }
}

void UpstreamLink::end(CloseReason reason, std::string detail) {
  connection_.close();
  state_ = Ended{{reason, std::move(detail)}};
}

std::string_view UpstreamLink::stateText() const {
  struct Words {
    std::string_view operator()(const Connecting&) const { return "connecting"; }
    std::string_view operator()(const Open&) const { return "open"; }
    std::string_view operator()(const Finished&) const { return "finished"; }
    std::string_view operator()(const Ended&) const { return "ended"; }
    std::string_view operator()(const Closed&) const { return "closed"; }
  };
  // std::visit calls the Words overload that matches the current state.
  return std::visit(Words{}, state_);
}

}  // namespace sim
