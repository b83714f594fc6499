#ifndef TALVO_SIMULATOR_CONNECTION_SESSION_H_
#define TALVO_SIMULATOR_CONNECTION_SESSION_H_

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "protocol/frame_decoder.h"
#include "simulator/device/device_clock.h"
#include "simulator/device/device_model.h"
#include "simulator/faults/fault_injector.h"
#include "simulator/faults/reply_decisions.h"
#include "simulator/replay/replay_table.h"
#include "simulator/replay/traffic_log.h"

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
class ConnectionSession {
 public:
  enum class Ending {
    None,              // keep going
    WhenFlushed,       // close once every pending reply is sent
    ResetWhenFlushed,  // reset once every pending reply is sent
    CloseNow,          // close at once; pending replies are dropped
    ResetNow,          // abort the connection at once
  };

  // `faults` is the shared list in force: changes to it act at once.
  ConnectionSession(std::string peer, DeviceModel& device, const DeviceClock& clock,
                    FaultList& faults, TrafficLog& log, Answering answering = {});

  const std::string& peer() const { return peer_; }

  // Bytes from the peer, read at `now`.
  void received(std::span<const std::uint8_t> bytes, SteadyTime now);
  // The peer will send nothing more: answer what is pending, then close.
  // Relaying, the real server is told so and the connection ends when it
  // closes, or when it stays silent too long.
  void peerFinished();
  bool clientFinished() const { return clientFinished_; }

  // Relaying: the requests to pass on to the real server, taken away.
  std::vector<std::uint8_t> takeUpstreamBytes();
  std::size_t upstreamBytes() const { return upstream_.size(); }
  // Relaying: bytes from the real server, read at `now`. Each reply goes
  // through the faults decided for its request (see ReplyDecisions); once
  // they cannot be framed, they are relayed as they come, without faults.
  void upstreamReceived(std::span<const std::uint8_t> bytes, SteadyTime now);
  // Relaying: the real server's connection has ended (or was never made)
  // for `reason`. This connection ends the same way, by a close or a
  // reset, once the replies already received are sent.
  void upstreamEnded(const std::string& reason, bool reset, SteadyTime now);
  // Relaying: the client has finished and the real server, told so, has
  // since stayed silent too long, which ends the link for `reason`. This
  // connection closes for that reason once the replies already received
  // are sent.
  void upstreamSilent(const std::string& reason, SteadyTime now);

  // When the next pending piece of a reply is due; nullopt when none is.
  std::optional<SteadyTime> nextDue() const;
  // The pending bytes whose time has come, in order. Each reply is logged
  // here, as it leaves.
  std::vector<std::uint8_t> takeDue(SteadyTime now);
  // Bytes of replies made and not yet taken, due or not.
  std::size_t pendingBytes() const { return pendingBytes_; }
  // Complete requests received, and replies whose first byte has been taken.
  std::uint64_t requestsReceived() const { return requests_; }
  std::uint64_t repliesSent() const { return repliesSent_; }

  Ending ending() const { return ending_; }
  const std::string& endReason() const { return endReason_; }

  // Lines for standard error since the last call (a replay miss, a real
  // server's framing lost), without the program's name and the peer.
  std::vector<std::string> takeNotices();

 private:
  // Lets the source answer one request; false once the connection ends.
  bool answer(const wire::Frame& request, const FaultInjector::Decision& decision, SteadyTime now);
  // Shapes a reply by the faults and queues it; false once drop-after ends
  // the connection.
  bool queueReply(std::vector<std::uint8_t> reply, const FaultInjector::Decision& decision,
                  SteadyTime now);
  // Queues bytes to go out as they are, after every reply before them.
  void queueUnframed(std::vector<std::uint8_t> bytes, SteadyTime now);
  // Ends relaying: a reply the server had only begun goes out as it came.
  void endRelaying(Ending ending, std::string reason, SteadyTime now);
  void end(Ending ending, std::string reason);

  std::string peer_;
  DeviceModel& device_;
  const DeviceClock& clock_;
  TrafficLog& log_;
  FaultInjector faults_;
  Answering answering_;
  wire::FrameDecoder decoder_;
  std::deque<OutgoingPiece> pending_;
  std::size_t pendingBytes_ = 0;
  std::uint64_t requests_ = 0;
  std::uint64_t repliesSent_ = 0;
  Ending ending_ = Ending::None;
  std::string endReason_;
  bool clientFinished_ = false;
  std::vector<std::string> notices_;
  // Relaying.
  std::vector<std::uint8_t> upstream_;
  ReplyDecisions decisions_;
  wire::FrameDecoder replies_;
  bool unframed_ = false;
};

}  // namespace sim

#endif  // TALVO_SIMULATOR_CONNECTION_SESSION_H_
