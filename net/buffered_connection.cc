/*
 * Wraps a socket with an outgoing queue: queue appends only while open, and flush sends what the
 * socket takes, drops that prefix and half-closes sending once finishing_ is set and nothing
 * waits. pollEntry asks for writing only while bytes wait.
 */
#include "net/buffered_connection.h"

namespace net {

void BufferedConnection::queue(std::span<const std::uint8_t> bytes) {
  if (isOpen()) {
    outbox_.insert(outbox_.end(), bytes.begin(), bytes.end());
  }
}

IoResult BufferedConnection::flush() {
  if (!isOpen()) {
    return {IoStatus::Done, 0, {}};
  }
  std::size_t sent = 0;
  IoResult result{IoStatus::Done, 0, {}};
  while (sent < outbox_.size()) {
    result = socket_.sendSome(std::span(outbox_).subspan(sent));
    // A zero-byte Done also stops the loop, so a socket taking nothing cannot spin it.
    if (result.status != IoStatus::Done || result.bytes == 0) {
      break;
    }
    sent += result.bytes;
  }
  // Only the sent prefix goes; the rest is sent first next time.
  outbox_.erase(outbox_.begin(), outbox_.begin() + static_cast<std::ptrdiff_t>(sent));
  if (result.status == IoStatus::Failed) {
    // A failure still reports the bytes sent before it.
    result.bytes = sent;
    return result;
  }
  // finished_ keeps finishSending to a single call.
  if (finishing_ && !finished_ && outbox_.empty()) {
    socket_.finishSending();
    finished_ = true;
  }
  return {IoStatus::Done, sent, {}};
}

IoResult BufferedConnection::receive(std::span<std::uint8_t> buffer) {
  if (!isOpen()) {
    return {IoStatus::Failed, 0, "receive: connection closed"};
  }
  IoResult result = socket_.receiveSome(buffer);
  if (result.status == IoStatus::Closed) {
    inputEnded_ = true;
  }
  return result;
}

PollEntry BufferedConnection::pollEntry(bool wantRead, PollOwner& owner) const {
  return {.socket = socket_.handle(),
          .wantRead = wantRead,
          .wantWrite = !outbox_.empty(),
          .owner = &owner};
}

void BufferedConnection::discardInputAndClose(std::span<std::uint8_t> scratch) {
  // At most kDiscardReads reads, ending early at end of input or any status but Done.
  for (int i = 0; i < kDiscardReads && isOpen() && !inputEnded_; ++i) {
    if (receive(scratch).status != IoStatus::Done) {
      break;
    }
  }
  close();
}

void BufferedConnection::close() {
  socket_.close();
  outbox_.clear();
}

void BufferedConnection::reset() {
  socket_.reset();
  outbox_.clear();
}

}  // namespace net
