#include "simulator/connection_session.h"

#include <algorithm>
#include <utility>

#include "simulator/device/device_message.h"

namespace sim {

ConnectionSession::ConnectionSession(std::string peer, DeviceModel& device,
                                     const DeviceClock& clock, FaultList& faults, TrafficLog& log,
                                     Answering answering)
    : peer_(std::move(peer)),
      device_(device),
      clock_(clock),
      log_(log),
      faults_(faults),
      answering_(answering) {
  if (faults_.closeOnAccept()) {
    end(Ending::CloseNow, "fault close");
  }
}

void ConnectionSession::received(std::span<const std::uint8_t> bytes, SteadyTime now) {
  if (ending_ != Ending::None || clientFinished_) {
    return;
  }
  decoder_.append(bytes);
  while (auto frame = decoder_.next()) {
    log_.message(peer_, TrafficLog::Direction::In, frame->bytes());
    ++requests_;
    const FaultInjector::Decision decision = faults_.onMessage(frame->header().type);
    switch (decision.action) {
      case FaultInjector::Action::Reset:
        end(Ending::ResetNow, "fault reset");
        return;
      case FaultInjector::Action::Ignore:
        break;
      case FaultInjector::Action::Answer:
        if (!answer(*frame, decision, now)) {
          return;
        }
        break;
    }
  }
  if (decoder_.failed()) {
    end(Ending::CloseNow, "framing error: " + decoder_.error());
  }
}

bool ConnectionSession::answer(const wire::Frame& request, const FaultInjector::Decision& decision,
                               SteadyTime now) {
  switch (answering_.source) {
    case Answering::Source::Upstream:
      // The real server answers when it does; the reply meets the decision then.
      upstream_.insert(upstream_.end(), request.bytes().begin(), request.bytes().end());
      decisions_.push(request.header().type, decision);
      return true;
    case Answering::Source::Replay:
      if (const auto replies = answering_.replay->answer(request.bytes())) {
        for (const auto& reply : *replies) {
          if (!queueReply({reply.bytes.begin(), reply.bytes.end()}, decision, now + reply.delay)) {
            return false;
          }
        }
        return true;
      }
      if (!answering_.missToModel) {
        std::string reason = replayMissReason(request.bytes());
        notices_.push_back(reason + "; connection closed");
        end(Ending::WhenFlushed, std::move(reason));
        return false;
      }
      break;
    case Answering::Source::Model:
      break;
  }
  return queueReply(encodeReply(device_.handle(commandFromFrame(request), clock_.at(now))),
                    decision, now);
}

bool ConnectionSession::queueReply(std::vector<std::uint8_t> reply,
                                   const FaultInjector::Decision& decision, SteadyTime now) {
  for (auto& piece : faults_.shape(std::move(reply), decision, now)) {
    pendingBytes_ += piece.bytes.size();
    pending_.push_back(std::move(piece));
  }
  if (faults_.repliesExhausted()) {
    end(Ending::WhenFlushed, "fault drop-after");
    return false;
  }
  return true;
}

void ConnectionSession::queueUnframed(std::vector<std::uint8_t> bytes, SteadyTime now) {
  if (bytes.empty()) {
    return;
  }
  const SteadyTime due = pending_.empty() ? now : std::max(now, pending_.back().due);
  pendingBytes_ += bytes.size();
  pending_.push_back({due, bytes, bytes, true});
}

void ConnectionSession::peerFinished() {
  if (answering_.source == Answering::Source::Upstream) {
    clientFinished_ = true;
  } else {
    end(Ending::WhenFlushed, "peer closed");
  }
}

std::vector<std::uint8_t> ConnectionSession::takeUpstreamBytes() {
  return std::exchange(upstream_, {});
}

void ConnectionSession::upstreamReceived(std::span<const std::uint8_t> bytes, SteadyTime now) {
  if (ending_ != Ending::None) {
    return;
  }
  if (unframed_) {
    queueUnframed(std::vector<std::uint8_t>(bytes.begin(), bytes.end()), now);
    return;
  }
  replies_.append(bytes);
  while (auto reply = replies_.next()) {
    const FaultInjector::Decision decision = decisions_.take(reply->header().type);
    if (!queueReply(reply->bytes(), decision, now)) {
      return;
    }
  }
  if (replies_.failed()) {
    unframed_ = true;
    const std::string what = "upstream framing lost: " + replies_.error() + "; relaying unframed";
    log_.note(peer_, what);
    notices_.push_back(what);
    queueUnframed(replies_.takeUnframed(), now);
  }
}

void ConnectionSession::upstreamEnded(const std::string& reason, bool reset, SteadyTime now) {
  if (reset) {
    endRelaying(Ending::ResetWhenFlushed, reason, now);
  } else {
    endRelaying(Ending::WhenFlushed, clientFinished_ ? "peer closed" : reason, now);
  }
}

void ConnectionSession::upstreamSilent(const std::string& reason, SteadyTime now) {
  endRelaying(Ending::WhenFlushed, reason, now);
}

void ConnectionSession::endRelaying(Ending ending, std::string reason, SteadyTime now) {
  if (ending_ != Ending::None) {
    return;
  }
  // A reply the server had only begun reaches the client as it came.
  if (!unframed_) {
    queueUnframed(replies_.takeUnframed(), now);
  }
  end(ending, std::move(reason));
}

std::optional<SteadyTime> ConnectionSession::nextDue() const {
  if (pending_.empty() || ending_ == Ending::CloseNow || ending_ == Ending::ResetNow) {
    return std::nullopt;
  }
  return pending_.front().due;
}

std::vector<std::uint8_t> ConnectionSession::takeDue(SteadyTime now) {
  std::vector<std::uint8_t> out;
  while (!pending_.empty() && pending_.front().due <= now) {
    OutgoingPiece& piece = pending_.front();
    if (piece.unframed) {
      log_.unframed(peer_, piece.bytes);
    } else if (!piece.reply.empty()) {
      log_.message(peer_, TrafficLog::Direction::Out, piece.reply);
      ++repliesSent_;
    }
    out.insert(out.end(), piece.bytes.begin(), piece.bytes.end());
    pendingBytes_ -= piece.bytes.size();
    pending_.pop_front();
  }
  return out;
}

std::vector<std::string> ConnectionSession::takeNotices() {
  return std::exchange(notices_, {});
}

void ConnectionSession::end(Ending ending, std::string reason) {
  // The first reason to end stands, except that an abrupt end overrides a
  // pending orderly one.
  const bool orderly = ending == Ending::WhenFlushed || ending == Ending::ResetWhenFlushed;
  const bool pendingOrderly = ending_ == Ending::WhenFlushed || ending_ == Ending::ResetWhenFlushed;
  if (ending_ == Ending::None || (pendingOrderly && !orderly)) {
    ending_ = ending;
    endReason_ = std::move(reason);
  }
}

}  // namespace sim
