#ifndef TALVO_NET_BUFFERED_CONNECTION_H_
#define TALVO_NET_BUFFERED_CONNECTION_H_

// What every connection of an event loop does with its socket, written once:
// the bytes waiting to be sent, sending what the socket takes, reading what
// is there, finishing the stream once the waiting bytes are gone, and the
// end by a close or a reset.

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "net/io_result.h"
#include "net/poll.h"
#include "net/socket.h"

namespace net {

class BufferedConnection {
 public:
  BufferedConnection() = default;
  explicit BufferedConnection(Socket socket) : socket_(std::move(socket)) {}

  bool isOpen() const { return socket_.isOpen(); }
  const Socket& socket() const { return socket_; }

  // Bytes to send after those queued before; dropped once closed.
  void queue(std::span<const std::uint8_t> bytes);
  std::size_t unsentBytes() const { return outbox_.size(); }

  // Once every queued byte has gone, ends this side's stream: the peer
  // reads its end, and may go on sending.
  void finishSending() { finishing_ = true; }
  // The stream has been ended.
  bool finishedSending() const { return finished_; }

  // Sends what the socket takes now of the queued bytes, then ends the
  // stream if asked and nothing waits. Done with the bytes sent, or Failed
  // (the connection stays open for its owner to end).
  IoResult flush();

  // Reads what is there, at most `buffer.size()` bytes. Closed is the end of
  // the peer's stream, which inputEnded() then remembers.
  IoResult receive(std::span<std::uint8_t> buffer);
  bool inputEnded() const { return inputEnded_; }

  // The entry to poll: for reading if `wantRead`, for writing while bytes
  // wait; `owner` handles the result.
  PollEntry pollEntry(bool wantRead, PollOwner& owner) const;

  // Orderly close, or a reset that the peer sees as one; what waits is
  // dropped. Nothing when already closed.
  void close();
  void reset();
  // Reads and drops what the peer sent and was not read (at most
  // kDiscardReads reads into `scratch`), then closes: closing with unread
  // input resets the connection, which can cost the peer the last reply
  // before it has read it.
  static constexpr int kDiscardReads = 4;
  void discardInputAndClose(std::span<std::uint8_t> scratch);

 private:
  Socket socket_;
  std::vector<std::uint8_t> outbox_;
  bool finishing_ = false;
  bool finished_ = false;
  bool inputEnded_ = false;
};

}  // namespace net

#endif  // TALVO_NET_BUFFERED_CONNECTION_H_
