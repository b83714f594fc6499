#include "checker/connection.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <thread>
#include <utility>

#include "net/network.h"
#include "protocol/wire_header.h"

namespace checker {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kShownBytes = 16;

double msSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

Clock::time_point deadlineIn(int ms) {
  return Clock::now() + std::chrono::milliseconds(ms);
}

// Milliseconds left until `deadline`, rounded up, 0 once it has passed.
int msLeft(Clock::time_point deadline) {
  const double left = std::chrono::duration<double, std::milli>(deadline - Clock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(std::ceil(left));
}

// Waits until the socket is ready as asked or `deadline` passes; false when
// it passed first. A deadline already passed still looks once.
bool waitFor(const net::Socket& socket, bool write, Clock::time_point deadline) {
  for (;;) {
    const int left = msLeft(deadline);
    net::PollEntry entry{.socket = socket.handle(), .wantRead = !write, .wantWrite = write};
    net::systemNetwork().poll(std::span(&entry, 1), left);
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
bool againBefore(Clock::time_point deadline) {
  if (Clock::now() >= deadline) {
    return false;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(1));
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

Connection Connection::open(const std::vector<net::Endpoint>& addresses, int timeoutMs) {
  std::string errors;
  const auto failed = [&errors](const net::Endpoint& at, const std::string& why) {
    errors += (errors.empty() ? "" : "; ") + at.text() + ": " + why;
  };
  for (const net::Endpoint& address : addresses) {
    const Clock::time_point start = Clock::now();
    const Clock::time_point deadline = deadlineIn(timeoutMs);
    net::OutboundConnection outbound = net::systemNetwork().startConnect(address);
    if (outbound.result.status == net::ConnectStatus::Failed) {
      failed(address, outbound.result.error);
      continue;
    }
    net::ConnectResult result = outbound.result;
    bool ended = false;  // the wait said ready, and still no connection
    while (result.status == net::ConnectStatus::Pending) {
      if (!waitFor(outbound.socket, true, deadline)) {
        break;
      }
      result = outbound.socket.finishConnect();
      ended = result.status == net::ConnectStatus::Pending;
      if (ended && !againBefore(deadline)) {
        break;
      }
    }
    if (result.status == net::ConnectStatus::Connected) {
      return Connection(std::move(outbound.socket), address, msSince(start));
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
  const Clock::time_point deadline = deadlineIn(timeoutMs);
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    const net::IoResult result = socket_.sendSome(bytes.subspan(sent));
    switch (result.status) {
      case net::IoStatus::Done:
        sent += result.bytes;
        break;
      case net::IoStatus::WouldBlock:
        if (!waitFor(socket_, true, deadline) || !againBefore(deadline)) {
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
  const Clock::time_point start = Clock::now();
  if (auto failure = sendAll(request, timeoutMs)) {
    seen.requestSent = false;
    seen.ending = failure->ending;
    seen.error = std::move(failure->error);
    return seen;
  }
  const Clock::time_point deadline = deadlineIn(timeoutMs);
  std::vector<std::uint8_t> received;
  for (;;) {
    const std::size_t missing = received.empty() ? 1 : bytesStillNeeded(received);
    if (missing == 0) {
      seen.ending = Ending::Done;
      break;
    }
    if (!waitFor(socket_, false, deadline)) {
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
      if (!againBefore(deadline)) {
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
    seen.reads.push_back({std::move(buffer), msSince(start)});
  }
  if (seen.ending != Ending::Done || !wholeReply(received)) {
    return seen;
  }

  const Clock::time_point graceEnd = deadlineIn(graceMs);
  while (seen.unaskedBytes < kGraceReadLimit && waitFor(socket_, false, graceEnd)) {
    std::vector<std::uint8_t> buffer(kGraceReadLimit - seen.unaskedBytes);
    const net::IoResult result = socket_.receiveSome(buffer);
    if (result.status == net::IoStatus::WouldBlock) {
      if (!againBefore(graceEnd)) {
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
  const Clock::time_point start = Clock::now();
  const Clock::time_point deadline = deadlineIn(timeoutMs);
  while (waitFor(socket_, false, deadline)) {
    std::vector<std::uint8_t> buffer(kGraceReadLimit);
    const net::IoResult result = socket_.receiveSome(buffer);
    if (result.status == net::IoStatus::WouldBlock) {
      if (!againBefore(deadline)) {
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
    seen.reads.push_back({std::move(buffer), msSince(start)});
    seen.ending = Ending::Done;
    return seen;
  }
  seen.ending = Ending::TimedOut;
  return seen;
}

}  // namespace checker
