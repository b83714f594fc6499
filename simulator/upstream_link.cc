#include "simulator/upstream_link.h"

#include <utility>

namespace sim {

namespace {

const std::string kUnreachable = "upstream unreachable: ";

}  // namespace

UpstreamLink::UpstreamLink(const net::Endpoint& server, SteadyTime now)
    : deadline_(now + kConnectTimeout) {
  net::OutboundConnection connection = net::startConnect(server);
  socket_ = connection.socket;
  switch (connection.result.status) {
    case net::ConnectStatus::Connected:
      state_ = State::Open;
      break;
    case net::ConnectStatus::Pending:
      break;
    case net::ConnectStatus::Failed:
      end(kUnreachable + connection.result.error, Ending::Closed);
      break;
  }
}

UpstreamLink::~UpstreamLink() {
  close();
}

void UpstreamLink::queue(std::span<const std::uint8_t> bytes) {
  if (state_ != State::Ended) {
    outbox_.insert(outbox_.end(), bytes.begin(), bytes.end());
  }
}

void UpstreamLink::finishSending() {
  finishRequested_ = true;
}

net::PollEntry UpstreamLink::pollEntry(bool wantReplies) const {
  net::PollEntry entry;
  if (state_ == State::Connecting) {
    // Poll reports the outcome of a connect as writable, or as an error.
    entry.wantWrite = true;
  } else if (state_ == State::Open) {
    entry.wantRead = wantReplies;
    entry.wantWrite = !outbox_.empty();
  }
  // A socket polled for nothing would still report a hang-up, at once and
  // again at every poll, while the client holds the replies back.
  if (entry.wantRead || entry.wantWrite) {
    entry.socket = socket_;
  }
  return entry;
}

std::span<const std::uint8_t> UpstreamLink::serviced(const net::PollEntry& entry,
                                                     std::span<std::uint8_t> buffer,
                                                     SteadyTime now) {
  // The server's silence counts only while its replies are read: while the
  // client holds them back, what the server sends waits unread.
  if (finished_ && state_ == State::Open && !entry.wantRead) {
    deadline_ = now + kSilenceTimeout;
  }
  if (entry.socket == net::kNoSocket) {
    return {};
  }
  if (state_ == State::Connecting) {
    if (entry.readable || entry.writable || entry.broken) {
      const net::ConnectResult result = net::finishConnect(socket_);
      if (result.status == net::ConnectStatus::Connected) {
        state_ = State::Open;
        flush(now);
      } else if (result.status == net::ConnectStatus::Failed) {
        end(kUnreachable + result.error, Ending::Closed);
      }
    }
    return {};
  }
  if (entry.writable) {
    flush(now);
  }
  if (state_ != State::Open || !entry.wantRead || !(entry.readable || entry.broken)) {
    return {};
  }
  const net::IoResult result = net::receiveSome(socket_, buffer);
  switch (result.status) {
    case net::IoStatus::Done:
      if (finished_) {
        deadline_ = now + kSilenceTimeout;
      }
      return buffer.first(result.bytes);
    case net::IoStatus::Closed:
      end("upstream closed", Ending::Closed);
      break;
    case net::IoStatus::Failed:
      endFailed(result);
      break;
    case net::IoStatus::WouldBlock:
      break;
  }
  return {};
}

void UpstreamLink::flush(SteadyTime now) {
  if (state_ != State::Open) {
    return;
  }
  std::size_t sent = 0;
  while (sent < outbox_.size()) {
    const net::IoResult result = net::sendSome(socket_, std::span(outbox_).subspan(sent));
    if (result.status == net::IoStatus::WouldBlock) {
      break;
    }
    if (result.status != net::IoStatus::Done) {
      endFailed(result);
      return;
    }
    sent += result.bytes;
  }
  outbox_.erase(outbox_.begin(), outbox_.begin() + static_cast<std::ptrdiff_t>(sent));
  if (outbox_.empty() && finishRequested_ && !finished_) {
    net::finishSending(socket_);
    finished_ = true;
    deadline_ = now + kSilenceTimeout;
  }
}

std::optional<SteadyTime> UpstreamLink::deadline() const {
  if (state_ == State::Connecting || (state_ == State::Open && finished_)) {
    return deadline_;
  }
  return std::nullopt;
}

void UpstreamLink::expire(SteadyTime now) {
  if (now < deadline_) {
    return;
  }
  if (state_ == State::Connecting) {
    end(kUnreachable + "no connection within " + std::to_string(kConnectTimeout.count()) + " s",
        Ending::Closed);
  } else if (state_ == State::Open && finished_) {
    end("upstream silent after the client's end", Ending::Silent);
  }
}

void UpstreamLink::close() {
  if (socket_ != net::kNoSocket) {
    net::closeSocket(socket_);
    socket_ = net::kNoSocket;
  }
  state_ = State::Ended;
  outbox_.clear();
}

void UpstreamLink::endFailed(const net::IoResult& result) {
  if (result.reset) {
    end("upstream reset", Ending::Reset);
  } else {
    end("upstream lost: " + result.error, Ending::Closed);
  }
}

void UpstreamLink::end(std::string reason, Ending ending) {
  close();
  endReason_ = std::move(reason);
  ending_ = ending;
}

}  // namespace sim
