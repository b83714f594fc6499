#ifndef TALVO_SIMULATOR_UPSTREAM_LINK_H_
#define TALVO_SIMULATOR_UPSTREAM_LINK_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "base/steady_time.h"
#include "net/buffered_connection.h"
#include "net/network.h"
#include "simulator/close_reason.h"

namespace sim {

using base::SteadyTime;

// One proxied client's connection to the real server: the socket, opened
// without blocking when the client is accepted, and the requests waiting to
// go up. It owns its poll entry, beside the client's in the server's loop,
// and hands what it reads to the client's session, which frames it.
class UpstreamLink final : public net::PollOwner {
 public:
  struct Limits {
    // A connect not made by then counts as failed: Windows may never report
    // a failed connect through poll.
    std::chrono::milliseconds connect = std::chrono::seconds(10);
    // Once the link has passed the client's end on, a server that neither
    // closes nor sends anything for this long ends it: a server that waits
    // for its client's close would otherwise hold the connection for good.
    std::chrono::milliseconds silence = std::chrono::seconds(10);
  };

  // How an ended link ended, for the client's session to end by: one of
  // the Upstream reasons (the server closed, reset, could not be reached,
  // was lost, or stayed silent for Limits::silence after the client's end).
  struct End {
    CloseReason reason;
    std::string detail;  // unreachable or lost: why
  };

  // Receives the server's bytes as they are read, at the time they are.
  using Replies = std::function<void(std::span<const std::uint8_t> bytes, SteadyTime now)>;

  // Starts connecting to `server` at `now`; a connect refused at once ends
  // the link. Reads go through `buffer`, which must outlive the link.
  UpstreamLink(net::Network& network, const net::Endpoint& server, SteadyTime now, Limits limits,
               std::span<std::uint8_t> buffer, Replies replies);

  UpstreamLink(const UpstreamLink&) = delete;
  UpstreamLink& operator=(const UpstreamLink&) = delete;

  // Request bytes to send after those queued before; dropped once ended.
  void queue(std::span<const std::uint8_t> bytes) { connection_.queue(bytes); }
  std::size_t unsentBytes() const { return connection_.unsentBytes(); }
  // The client has finished sending: so does the link, once every queued
  // byte has gone up. The server may still answer.
  void finishSending() { connection_.finishSending(); }

  // What to poll for: the connect, queued bytes, and, with `wantReplies`,
  // what the server sends. An entry that wants nothing has no socket: a
  // socket polled for nothing would still report a hang-up, at once and
  // again at every poll, while the client holds the replies back.
  net::PollEntry pollEntry(bool wantReplies);
  // Completes the connect, sends, and reads once if the entry wanted to
  // read, handing what it read on.
  void polled(const net::PollEntry& entry, net::LoopTime now) override;
  // Sends what the socket takes of the queued bytes at `now`.
  void flush(SteadyTime now);

  // When a pending connect gives up, or, once the client's end is passed
  // on, when the server's silence ends the link; nullopt otherwise.
  std::optional<SteadyTime> deadline() const;
  // Gives up a connect, or ends a silent link, whose deadline has passed at
  // `now`.
  void expire(SteadyTime now);

  // How the link ended, once: nullopt before it ends, and after.
  std::optional<End> takeEnd();

  // Closes the connection without a reason: the client's has ended.
  void close();

  // The link's state in words, for the web console: "connecting", "open",
  // "finished" (the client's end passed on, the server's replies awaited),
  // "ended" or "closed".
  std::string_view stateText() const;

 private:
  // The connect goes on until `giveUpAt`.
  struct Connecting {
    SteadyTime giveUpAt;
  };
  struct Open {};
  // The client's end has been passed on; the server's silence ends the
  // link at `silentAt`.
  struct Finished {
    SteadyTime silentAt;
  };
  // Ended, and how, until the server takes it.
  struct Ended {
    End end;
  };
  // Nothing more to do.
  struct Closed {};

  bool isOpen() const {
    return std::holds_alternative<Open>(state_) || std::holds_alternative<Finished>(state_);
  }
  void end(CloseReason reason, std::string detail = {});
  // Ends the link after a receive or send failed.
  void endFailed(const net::IoResult& result);

  Limits limits_;
  std::span<std::uint8_t> buffer_;
  Replies replies_;
  net::BufferedConnection connection_;
  std::variant<Connecting, Open, Finished, Ended, Closed> state_;
};

}  // namespace sim

#endif  // TALVO_SIMULATOR_UPSTREAM_LINK_H_
