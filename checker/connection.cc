#include "checker/connection.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <utility>

#include "protocol/wire_header.h"

namespace checker {

namespace {

using TimePoint = Clock::TimePoint;

TimePoint deadlineIn(Clock& clock, int ms) {
  return clock.now() + std::chrono::milliseconds(ms);
}

// Milliseconds left until `deadline`, rounded up, 0 once it has passed.
int msLeft(Clock& clock, TimePoint deadline) {
  const double left = msBetween(clock.now(), deadline);
  return left <= 0 ? 0 : static_cast<int>(std::ceil(left));
}

// Waits until the socket is ready as asked or `deadline` passes; false when
// it passed first. A deadline already passed still looks once.
bool waitFor(net::Network& network, Clock& clock, const net::Socket& socket, bool write,
             TimePoint deadline) {
  for (;;) {
    const int left = msLeft(clock, deadline);
    net::PollEntry entry{.socket = socket.handle(), .wantRead = !write, .wantWrite = write};
    network.poll(std::span(&entry, 1), left);
    if (entry.readable || entry.writable || entry.broken) {
      return true;
    }
    if (left == 0) {
      return false;
    }
  }
}

// After a wait said ready and the socket still had nothing: false once
// `deadline` has passed, so that a wait that keeps saying ready (a hang-up
// that Winsock reports again and again) cannot hold the checker; otherwise a
// pause, so that it does not spin meanwhile.
bool againBefore(Clock& clock, TimePoint deadline) {
  const TimePoint now = clock.now();
  if (now >= deadline) {
    return false;
  }
  clock.sleepUntil(std::min(now + std::chrono::milliseconds(1), deadline));
  return true;
}

// The reply that `received` begins is whole and framed: the grace read
// that follows tells whether anything came after it.
bool wholeReply(std::span<const std::uint8_t> received) {
  const auto header = wire::Header::parse(received);
  return header && header->magicOk() && header->lengthOk() &&
         received.size() >= header->messageSize();
}

Ending endingOf(const net::IoResult& result) {
  if (result.status == net::IoStatus::Closed) {
    return Ending::Closed;
  }
  return result.reset ? Ending::Reset : Ending::Failed;
}

}  // namespace

Connection Connection::open(net::Network& network, Clock& clock,
                            const std::vector<net::Endpoint>& addresses, int timeoutMs) {
  std::string errors;
  const auto failed = [&errors](const net::Endpoint& at, const std::string& why) {
    errors += (errors.empty() ? "" : "; ") + at.text() + ": " + why;
  };
  for (const net::Endpoint& address : addresses) {
    const TimePoint start = clock.now();
    const TimePoint deadline = deadlineIn(clock, timeoutMs);
    net::OutboundConnection outbound = network.startConnect(address);
    if (outbound.result.status == net::ConnectStatus::Failed) {
      failed(address, outbound.result.error);
      continue;
    }
    net::ConnectResult result = outbound.result;
    bool ended = false;  // the wait said ready, and still no connection
    while (result.status == net::ConnectStatus::Pending) {
      if (!waitFor(network, clock, outbound.socket, true, deadline)) {
        break;
      }
      result = outbound.socket.finishConnect();
      ended = result.status == net::ConnectStatus::Pending;
      if (ended && !againBefore(clock, deadline)) {
        break;
      }
    }
    if (result.status == net::ConnectStatus::Connected) {
      return Connection(network, clock, std::move(outbound.socket), address,
                        msBetween(start, clock.now()));
    }
    outbound.socket.close();
    if (result.status == net::ConnectStatus::Failed) {
      failed(address, result.error);
    } else {
      failed(address, ended ? "connect: the connection ended as it was made"
                            : "no connection within " + std::to_string(timeoutMs) + " ms");
    }
  }
  throw ConnectFailed(errors.empty() ? "no address to connect to" : errors);
}

void Connection::close() {
  socket_.close();
}

void Connection::reset() {
  socket_.reset();
}

void Connection::finishSending() {
  if (socket_.isOpen()) {
    socket_.finishSending();
  }
}

std::optional<Connection::SendFailure> Connection::sendAll(std::span<const std::uint8_t> bytes,
                                                           int timeoutMs) {
  const TimePoint deadline = deadlineIn(*clock_, timeoutMs);
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    const net::IoResult result = socket_.sendSome(bytes.subspan(sent));
    switch (result.status) {
      case net::IoStatus::Done:
        sent += result.bytes;
        break;
      case net::IoStatus::WouldBlock:
        if (!waitFor(*network_, *clock_, socket_, true, deadline) ||
            !againBefore(*clock_, deadline)) {
          return SendFailure{Ending::TimedOut,
                             "not sent within " + std::to_string(timeoutMs) + " ms"};
        }
        break;
      case net::IoStatus::Closed:
      case net::IoStatus::Failed:
        return SendFailure{result.reset ? Ending::Reset : Ending::Failed, result.error};
    }
  }
  return std::nullopt;
}

Observation Connection::exchange(std::span<const std::uint8_t> request, int timeoutMs,
                                 int graceMs) {
  Observation seen;
  // A round trip: from before the request is written to the reply whole.
  const TimePoint start = clock_->now();
  if (auto failure = sendAll(request, timeoutMs)) {
    seen.requestSent = false;
    seen.ending = failure->ending;
    seen.error = std::move(failure->error);
    return seen;
  }
  const TimePoint deadline = deadlineIn(*clock_, timeoutMs);
  std::vector<std::uint8_t> received;
  for (;;) {
    const std::size_t missing = received.empty() ? 1 : bytesStillNeeded(received);
    if (missing == 0) {
      seen.ending = Ending::Done;
      break;
    }
    if (!waitFor(*network_, *clock_, socket_, false, deadline)) {
      seen.ending = Ending::TimedOut;
      break;
    }
    // The first read as the client's; each later one takes all that has
    // come, so that the reads are the pieces as they arrived. Any byte past
    // the reply is one nobody asked for, and is judged so.
    std::vector<std::uint8_t> buffer(received.empty() ? kClientReceiveSize
                                                      : std::max(missing, kClientReceiveSize));
    const net::IoResult result = socket_.receiveSome(buffer);
    if (result.status == net::IoStatus::WouldBlock) {
      if (!againBefore(*clock_, deadline)) {
        seen.ending = Ending::TimedOut;
        break;
      }
      continue;
    }
    if (result.status != net::IoStatus::Done) {
      seen.ending = endingOf(result);
      seen.error = result.error;
      break;
    }
    buffer.resize(result.bytes);
    received.insert(received.end(), buffer.begin(), buffer.end());
    seen.reads.push_back({std::move(buffer), msBetween(start, clock_->now())});
  }
  if (seen.ending != Ending::Done || !wholeReply(received)) {
    return seen;
  }

  const TimePoint graceEnd = deadlineIn(*clock_, graceMs);
  while (seen.unaskedBytes < kGraceReadLimit &&
         waitFor(*network_, *clock_, socket_, false, graceEnd)) {
    std::vector<std::uint8_t> buffer(kGraceReadLimit - seen.unaskedBytes);
    const net::IoResult result = socket_.receiveSome(buffer);
    if (result.status == net::IoStatus::WouldBlock) {
      if (!againBefore(*clock_, graceEnd)) {
        break;
      }
      continue;
    }
    if (result.status != net::IoStatus::Done) {
      seen.endedAfter = endingOf(result);
      seen.error = result.error;
      break;
    }
    seen.unaskedBytes += result.bytes;
    const std::size_t show =
        std::min(result.bytes, kShownBytes - std::min(kShownBytes, seen.unaskedStart.size()));
    seen.unaskedStart.insert(seen.unaskedStart.end(), buffer.begin(),
                             buffer.begin() + static_cast<std::ptrdiff_t>(show));
  }
  return seen;
}

Observation Connection::waitForServer(int timeoutMs) {
  Observation seen;
  const TimePoint start = clock_->now();
  const TimePoint deadline = deadlineIn(*clock_, timeoutMs);
  while (waitFor(*network_, *clock_, socket_, false, deadline)) {
    std::vector<std::uint8_t> buffer(kGraceReadLimit);
    const net::IoResult result = socket_.receiveSome(buffer);
    if (result.status == net::IoStatus::WouldBlock) {
      if (!againBefore(*clock_, deadline)) {
        break;
      }
      continue;
    }
    if (result.status != net::IoStatus::Done) {
      seen.ending = endingOf(result);
      seen.error = result.error;
      return seen;
    }
    buffer.resize(result.bytes);
    seen.reads.push_back({std::move(buffer), msBetween(start, clock_->now())});
    seen.ending = Ending::Done;
    return seen;
  }
  seen.ending = Ending::TimedOut;
  return seen;
}

}  // namespace checker
