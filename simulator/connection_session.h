#ifndef TALVO_SIMULATOR_CONNECTION_SESSION_H_
#define TALVO_SIMULATOR_CONNECTION_SESSION_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "protocol/frame_decoder.h"
#include "simulator/close_reason.h"
#include "simulator/device/device_clock.h"
#include "simulator/device/device_model.h"
#include "simulator/faults/fault_injector.h"
#include "simulator/faults/reply_decisions.h"
#include "simulator/replay/replay_table.h"
#include "simulator/traffic/traffic_log.h"

namespace sim {

// What answers a connection's requests.
struct Answering {
  enum class Source {
    Model,     // the shared device model
    Replay,    // a recording
    Upstream,  // the real server, through the server's link to it
  };
  Source source = Source::Model;
  ReplayTable* replay = nullptr;  // for Replay, shared by every connection
  bool missToModel = false;       // Replay: the model answers what the recording lacks
};

// What one client's connection does with the bytes it receives, without the
// socket: cuts them into messages, lets the device model, a recording or
// the real server answer, applies the faults and keeps the replies until
// they are due. For the real server it keeps the requests to pass on and
// frames what comes back; the server moves those bytes.
//
// It alone decides how the connection ends (ending()), and says so on
// standard error (takeNotices()): for its own reasons, and for those the
// server reports, the socket's end (socketEnded()) and the upstream link's
// (upstreamEnded()). The server carries the ending out.
//
// Its work is bounded: it takes requests and makes replies only while the
// replies not yet sent (those it keeps, and the `unsent` ones the server
// has taken and not sent yet) are under `maxUnsentBytes`, and only so many
// in one call. So it keeps at most that bound plus one reply, plus what one
// read brought, and one request answered by a recording with any number of
// replies makes them as the earlier ones leave. The server resumes the work
// as its outbox drains (see work() and hasWork()), and reads from the peer
// only while wantsInput(); relaying, from the real server only while
// wantsReplies().
class ConnectionSession {
 public:
  // How a connection ends, and when.
  struct Ending {
    enum class How {
      Close,  // an orderly close
      Reset,  // an abort: the peer sees a reset
    };
    // From the latest to the soonest.
    enum class When {
      AfterDue,           // once the replies already due are sent (those made
                          // before the end, whatever their delay)
      Now,                // at once: a close sends what is due if the socket takes it
                          // at once; the other replies are dropped
      NowSendingNothing,  // at once, and nothing more is sent: the socket
                          // failed, or the server lets it go
    };
    How how = How::Close;
    When when = When::AfterDue;

    bool operator==(const Ending&) const = default;

    // The one precedence rule, for an ending decided after `earlier`: the
    // first ending stands, unless the later one acts sooner.
    bool supersedes(const Ending& earlier) const { return when > earlier.when; }
    bool atOnce() const { return when != When::AfterDue; }
  };

  // The most requests taken, or replayed replies made, in one call.
  static constexpr std::size_t kMaxStepsPerCall = 1024;

  // Replaying, the client's single receive per request must meet the
  // recorded replies as the recording has them. A request's other replies
  // (the rest of a reply sent in pieces) leave at least this long after its
  // first. From then on the client may read each reply a request late, so
  // a request's first reply leaves at least this long after the request and
  // after the bytes before it: the client's receive takes what was waiting,
  // alone. A request taken while replies the recording has before it are
  // still to leave sends them at once, together, ahead of their time: a
  // client faster than the recorded one reads them as that one did. Faults
  // that time a reply (delay, split) keep their own timing. The process
  // suites know it as REPLAY_GAP (tests/talvo_support/simulator.py), and the
  // manual page and simulator/README.md say it: change them with it.
  static constexpr std::chrono::milliseconds kReplayGap{50};

  // `faults` is the shared list in force: changes to it act at once.
  ConnectionSession(std::string peer, DeviceModel& device, const DeviceClock& clock,
                    FaultList& faults, TrafficLog& log, std::size_t maxUnsentBytes,
                    Answering answering = {});

  const std::string& peer() const { return peer_; }

  // Bytes from the peer, read at `now`: answered at once as far as the
  // bound allows, the rest by work(). `unsent`: bytes of this connection's
  // replies that the server has taken and not yet sent.
  void received(std::span<const std::uint8_t> bytes, SteadyTime now, std::size_t unsent);
  // Takes the requests received and makes the replies still to make, as the
  // bound allows.
  void work(SteadyTime now, std::size_t unsent);
  // True when work() would do something now: requests wait to be taken, or
  // a replayed request's replies to be made, and the bound leaves room.
  bool hasWork(std::size_t unsent) const;
  // True while more bytes from the peer are welcome: it has not finished,
  // every request received has been taken, and the replies not yet sent,
  // and relaying the requests not yet sent up (`unsentUp`: those the server
  // holds), are under the bound. Once the session has ended, what is read
  // is dropped.
  bool wantsInput(std::size_t unsent, std::size_t unsentUp = 0) const;

  // The peer will send nothing more: the requests received are answered,
  // then the connection closes. Relaying, the real server is told so and
  // the connection ends when it closes, or when it stays silent too long.
  void peerFinished();
  bool clientFinished() const { return clientFinished_; }

  // Relaying: the requests to pass on to the real server, taken away.
  std::vector<std::uint8_t> takeUpstreamBytes();
  // Relaying: true while more bytes from the real server are welcome: the
  // replies not yet sent are under the bound. Once the session has ended,
  // what is read is dropped.
  bool wantsReplies(std::size_t unsent) const;
  // Relaying: bytes from the real server, read at `now`. Each reply goes
  // through the faults decided for its request (see ReplyDecisions); once
  // they cannot be framed, they are relayed as they come, without faults.
  void upstreamReceived(std::span<const std::uint8_t> bytes, SteadyTime now);
  // Relaying: the link to the real server has ended (or was never made)
  // for `reason`, one of the Upstream reasons, with its `detail`. This
  // connection ends the same way, by a reset for a reset and a close
  // otherwise, once the replies already received are sent. Once the client
  // has finished, an end other than a reset or the server's silence is the
  // usual end, logged "peer closed"; standard error hears of the server's
  // end only before the client's.
  void upstreamEnded(CloseReason reason, std::string_view detail, SteadyTime now);

  // The server's socket for the peer has ended for `reason`: it was lost,
  // a receive or send failed, the cable was unplugged, or the simulator
  // stops. The connection closes at once and sends nothing more, unless it
  // has already ended that way.
  void socketEnded(CloseReason reason, std::string_view detail = {});

  // When the next pending piece of a reply is due (replaying, kReplayGap
  // after the bytes before it when it must leave alone); nullopt when none
  // is.
  std::optional<SteadyTime> nextDue() const;
  // The pending bytes whose time has come, in order. Each reply is logged
  // here, as it leaves. Replaying, a piece that must leave alone is not
  // taken with bytes before it, nor sooner than kReplayGap after them.
  std::vector<std::uint8_t> takeDue(SteadyTime now);
  // Bytes of replies made and not yet taken, due or not.
  std::size_t pendingBytes() const { return pendingBytes_; }
  // Requests taken, and replies whose first byte has been taken.
  std::uint64_t requestsReceived() const { return requests_; }
  std::uint64_t repliesSent() const { return repliesSent_; }

  // How and when the connection ends; nullopt while it goes on. Once set,
  // the session takes no more requests and makes no more replies.
  const std::optional<Ending>& ending() const { return ending_; }
  // Why, once it ends: the kind, its detail, and the words for the close
  // line (none while it goes on).
  CloseReason closeReason() const { return closeReason_; }
  const std::string& closeDetail() const { return closeDetail_; }
  std::string endReason() const {
    return ending_ ? closeReasonText(closeReason_, closeDetail_) : std::string();
  }

  // Lines for standard error since the last call, without the program's
  // name and the peer: an ending other than the peer's, a fault's or the
  // socket's ("framing error: ...; connection closed", a replay miss, the
  // real server's end before the client's), and a real server's framing
  // lost. An ending's line goes with it: one that supersedes it before the
  // line is taken takes it away.
  std::vector<std::string> takeNotices();

 private:
  // The replies a recording gives one request, as ReplayTable::answer
  // returns them.
  using ReplayedReplies = std::remove_cvref_t<decltype(*std::declval<ReplayTable&>().answer(
      std::span<const std::uint8_t>()))>;
  // A replayed request whose replies are still to be made.
  struct ReplayCursor {
    ReplayedReplies replies;
    std::size_t next = 0;
    FaultInjector::Decision decision;
    SteadyTime requested;
  };

  // A piece of a reply waiting to leave.
  struct Queued {
    OutgoingPiece piece;
    // Replaying: it leaves kReplayGap after the bytes before it, in a write
    // of its own.
    bool gapBefore = false;
    // Replaying: timed by the recording alone, so the next request may send
    // it early.
    bool recordedTime = false;
  };

  bool roomFor(std::size_t unsent) const { return pendingBytes_ + unsent < maxUnsentBytes_; }
  // Work is left: a request received and not taken, or replies to replay.
  bool workLeft() const { return inputWaiting_ || cursor_.has_value(); }
  // One step of work: takes one request, or makes one replayed reply.
  // False when there was none to do.
  bool step(SteadyTime now);
  // Lets the source answer one request.
  void answer(const wire::Frame& request, const FaultInjector::Decision& decision, SteadyTime now);
  // Makes the next reply of the replayed request.
  void replayNext();
  // Shapes a reply by the faults and queues it, its first piece leaving
  // alone when `gapBefore`; drop-after may end the connection.
  void queueReply(std::vector<std::uint8_t> reply, const FaultInjector::Decision& decision,
                  SteadyTime now, bool gapBefore = false, bool recordedTime = false);
  // Replaying: what the recording has before the request taken at `now`
  // and is still to leave goes at once, in one write.
  void sendRecordedAtOnce(SteadyTime now);
  // When `queued`, at the front, may leave.
  SteadyTime dueOf(const Queued& queued) const;
  // Queues bytes to go out as they are, after every reply before them.
  void queueUnframed(std::vector<std::uint8_t> bytes, SteadyTime now);
  // The peer has finished and every request it sent is taken: the
  // connection closes once the replies are sent. Relaying, the real server
  // ends it instead.
  void endIfPeerDone();
  // Every ending is decided here, by Ending::supersedes; false when an
  // earlier one stands. With `told`, standard error hears of it (see
  // takeNotices()).
  bool end(Ending ending, CloseReason reason, std::string_view detail = {}, bool told = false);

  std::string peer_;
  DeviceModel& device_;
  const DeviceClock& clock_;
  TrafficLog& log_;
  FaultInjector faults_;
  std::size_t maxUnsentBytes_;
  Answering answering_;
  wire::FrameDecoder decoder_;
  bool inputWaiting_ = false;  // the decoder may hold a whole request
  std::optional<ReplayCursor> cursor_;
  std::deque<Queued> pending_;
  std::optional<SteadyTime> lastTaken_;  // when bytes were last taken to leave
  // Replaying: a request's replies have left in more than one write, so the
  // client may read each reply one request late from then on.
  bool behind_ = false;
  std::size_t pendingBytes_ = 0;
  std::uint64_t requests_ = 0;
  std::uint64_t repliesSent_ = 0;
  std::optional<Ending> ending_;
  CloseReason closeReason_ = CloseReason::PeerClosed;
  std::string closeDetail_;
  bool clientFinished_ = false;
  std::vector<std::string> notices_;
  bool endingTold_ = false;  // the last of notices_ tells the ending
  // Relaying.
  std::vector<std::uint8_t> upstream_;
  ReplyDecisions decisions_;
  wire::FrameDecoder replies_;
  bool unframed_ = false;
};

}  // namespace sim

#endif  // TALVO_SIMULATOR_CONNECTION_SESSION_H_
