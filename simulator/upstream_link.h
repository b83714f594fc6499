#ifndef TALVO_SIMULATOR_UPSTREAM_LINK_H_
#define TALVO_SIMULATOR_UPSTREAM_LINK_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "net/socket_io.h"
#include "simulator/device/device_clock.h"

namespace sim {

// One proxied client's connection to the real server: the socket, opened
// without blocking when the client is accepted, and the requests waiting to
// go up. The server's event loop polls it beside the client's socket and
// hands what it reads to the client's session, which frames it.
class UpstreamLink {
 public:
  // A connect not made by then counts as failed: Windows may never report a
  // failed connect through poll.
  static constexpr std::chrono::seconds kConnectTimeout{10};
  // Once the link has passed the client's end on, a server that neither
  // closes nor sends anything for this long ends it: a server that waits
  // for its client's close would otherwise hold the connection for good.
  static constexpr std::chrono::seconds kSilenceTimeout{10};

  enum class State { Connecting, Open, Ended };
  // How an ended link ended: the server closed (or could not be reached or
  // was lost), reset, or stayed silent for kSilenceTimeout after the
  // client's end.
  enum class Ending { Closed, Reset, Silent };

  // Starts connecting to `server` at `now`; a connect refused at once ends
  // the link.
  UpstreamLink(const net::Endpoint& server, SteadyTime now);
  ~UpstreamLink();

  UpstreamLink(const UpstreamLink&) = delete;
  UpstreamLink& operator=(const UpstreamLink&) = delete;

  State state() const { return state_; }
  // Why the link ended, as the client's close line gives it ("upstream
  // closed", "upstream reset", "upstream unreachable: ...", "upstream
  // silent after the client's end").
  const std::string& endReason() const { return endReason_; }
  Ending ending() const { return ending_; }

  // Request bytes to send after those queued before; dropped once ended.
  void queue(std::span<const std::uint8_t> bytes);
  std::size_t unsentBytes() const { return outbox_.size(); }
  // The client has finished sending: so does the link, once every queued
  // byte has gone up. The server may still answer.
  void finishSending();

  // What to poll for: the connect, queued bytes, and, with `wantReplies`,
  // what the server sends. An entry that wants nothing has no socket.
  net::PollEntry pollEntry(bool wantReplies) const;
  // After a poll with `entry` at `now`: completes the connect, sends, and
  // reads once into `buffer` if the entry wanted to read. Returns the bytes
  // read.
  std::span<const std::uint8_t> serviced(const net::PollEntry& entry,
                                         std::span<std::uint8_t> buffer, SteadyTime now);
  // Sends what the socket takes of the queued bytes at `now`.
  void flush(SteadyTime now);

  // When a pending connect gives up, or, once the client's end is passed
  // on, when the server's silence ends the link; nullopt otherwise.
  std::optional<SteadyTime> deadline() const;
  // Gives up a connect, or ends a silent link, whose deadline has passed at
  // `now`.
  void expire(SteadyTime now);

  // Closes the connection without a reason: the client's has ended.
  void close();

 private:
  void end(std::string reason, Ending ending);
  // Ends the link after a receive or send failed.
  void endFailed(const net::IoResult& result);

  net::NativeSocket socket_ = net::kNoSocket;
  State state_ = State::Connecting;
  // The connect's deadline, then, once finished_, the silence's.
  SteadyTime deadline_;
  std::vector<std::uint8_t> outbox_;
  bool finishRequested_ = false;
  bool finished_ = false;
  std::string endReason_;
  Ending ending_ = Ending::Closed;
};

}  // namespace sim

#endif  // TALVO_SIMULATOR_UPSTREAM_LINK_H_
