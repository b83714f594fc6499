#include "simulator/connection_session.h"

#include <algorithm>
#include <utility>

#include "simulator/device/device_message.h"

namespace sim {

namespace {

using How = ConnectionSession::Ending::How;
using When = ConnectionSession::Ending::When;

}  // namespace

ConnectionSession::ConnectionSession(std::string peer, DeviceModel& device,
                                     const DeviceClock& clock, FaultList& faults, TrafficLog& log,
                                     std::size_t maxUnsentBytes, Answering answering)
    : peer_(std::move(peer)),
      device_(device),
      clock_(clock),
      log_(log),
      faults_(faults),
      maxUnsentBytes_(maxUnsentBytes),
      answering_(answering) {
  if (faults_.closeOnAccept()) {
    end({How::Close, When::Now}, CloseReason::FaultClose);
  }
}

void ConnectionSession::received(std::span<const std::uint8_t> bytes, SteadyTime now,
                                 std::size_t unsent) {
  if (ending_ || clientFinished_) {
    return;
  }
  decoder_.append(bytes);
  inputWaiting_ = true;
  work(now, unsent);
}

void ConnectionSession::work(SteadyTime now, std::size_t unsent) {
  for (std::size_t steps = 0; steps < kMaxStepsPerCall && !ending_ && roomFor(unsent); ++steps) {
    if (!step(now)) {
      break;
    }
  }
  endIfPeerDone();
}

void ConnectionSession::endIfPeerDone() {
  // The peer's end comes after every request it sent.
  if (clientFinished_ && !workLeft() && answering_.source != Answering::Source::Upstream) {
    end({How::Close, When::AfterDue}, CloseReason::PeerClosed);
  }
}

bool ConnectionSession::hasWork(std::size_t unsent) const {
  return workLeft() && roomFor(unsent);
}

bool ConnectionSession::wantsInput(std::size_t unsent, std::size_t unsentUp) const {
  return !clientFinished_ && !workLeft() && roomFor(unsent) &&
         upstream_.size() + unsentUp < maxUnsentBytes_;
}

bool ConnectionSession::wantsReplies(std::size_t unsent) const {
  return roomFor(unsent);
}

bool ConnectionSession::step(SteadyTime now) {
  if (cursor_) {
    replayNext();
    return true;
  }
  if (!inputWaiting_) {
    return false;
  }
  const std::optional<wire::Frame> frame = decoder_.next();
  if (!frame) {
    inputWaiting_ = false;
    if (decoder_.failed()) {
      end({How::Close, When::Now}, CloseReason::FramingError, decoder_.error(), true);
    }
    return false;
  }
  log_.message(peer_, TrafficLog::Direction::In, frame->bytes());
  ++requests_;
  const FaultInjector::Decision decision = faults_.onMessage(frame->header().type);
  switch (decision.action) {
    case FaultInjector::Action::Reset:
      end({How::Reset, When::Now}, CloseReason::FaultReset);
      break;
    case FaultInjector::Action::Ignore:
      break;
    case FaultInjector::Action::Answer:
      answer(*frame, decision, now);
      break;
  }
  return true;
}

void ConnectionSession::answer(const wire::Frame& request, const FaultInjector::Decision& decision,
                               SteadyTime now) {
  switch (answering_.source) {
    case Answering::Source::Upstream:
      // The real server answers when it does; the reply meets the decision then.
      upstream_.insert(upstream_.end(), request.bytes().begin(), request.bytes().end());
      decisions_.push(request.header().type, decision);
      return;
    case Answering::Source::Replay:
      sendRecordedAtOnce(now);
      if (auto replies = answering_.replay->answer(request.bytes())) {
        // Made one at a time as room allows: a recording may hold any
        // number of replies to one request.
        if (replies->size() > 0) {
          cursor_.emplace(ReplayCursor{std::move(*replies), 0, decision, now});
        }
        return;
      }
      if (!answering_.missToModel) {
        end({How::Close, When::AfterDue}, CloseReason::ReplayMiss,
            replayMissReason(request.bytes()), true);
        return;
      }
      break;
    case Answering::Source::Model:
      break;
  }
  queueReply(encodeReply(device_.handle(commandFromFrame(request), clock_.at(now))), decision, now);
}

void ConnectionSession::replayNext() {
  ReplayCursor& cursor = *cursor_;
  const auto& reply = cursor.replies[cursor.next];
  std::vector<std::uint8_t> bytes(reply.bytes.begin(), reply.bytes.end());
  // Each reply's delay counts from its request, whenever it is made.
  SteadyTime due = cursor.requested + reply.delay;
  const FaultInjector::Decision decision = cursor.decision;
  // The others leave apart from the first: the client's receive for the
  // request takes the first only. The first leaves apart from what came
  // before once the client may have bytes waiting that it reads for this
  // request: it must not race that receive.
  const bool gapBefore = cursor.next == 1 || (cursor.next == 0 && behind_);
  if (cursor.next > 0) {
    behind_ = true;
  } else if (behind_) {
    due = std::max(due, cursor.requested + kReplayGap);
  }
  const bool recordedTime = !decision.splitGap && decision.delay == std::chrono::milliseconds(0);
  if (++cursor.next == cursor.replies.size()) {
    cursor_.reset();
  }
  queueReply(std::move(bytes), decision, due, gapBefore, recordedTime);
}

void ConnectionSession::queueReply(std::vector<std::uint8_t> reply,
                                   const FaultInjector::Decision& decision, SteadyTime now,
                                   bool gapBefore, bool recordedTime) {
  for (auto& piece : faults_.shape(std::move(reply), decision, now)) {
    if (recordedTime) {
      // Its time is the recording's, which the next request may bring
      // forward: not held back by the time an earlier reply had.
      piece.due = now;
    }
    pendingBytes_ += piece.bytes.size();
    pending_.push_back({std::move(piece), gapBefore, recordedTime});
    gapBefore = false;  // a split reply's pieces keep the split's gap
  }
  if (faults_.repliesExhausted()) {
    end({How::Close, When::AfterDue}, CloseReason::FaultDropAfter);
  }
}

void ConnectionSession::queueUnframed(std::vector<std::uint8_t> bytes, SteadyTime now) {
  if (bytes.empty()) {
    return;
  }
  const SteadyTime due = pending_.empty() ? now : std::max(now, pending_.back().piece.due);
  pendingBytes_ += bytes.size();
  pending_.push_back({{due, bytes, bytes, true}});
}

void ConnectionSession::sendRecordedAtOnce(SteadyTime now) {
  // The recording has these replies before this request: the client that
  // sent it had them waiting, together, for its receive.
  for (Queued& queued : pending_) {
    if (queued.recordedTime) {
      queued.piece.due = std::min(queued.piece.due, now);
      queued.gapBefore = false;
    }
  }
}

void ConnectionSession::peerFinished() {
  clientFinished_ = true;
  endIfPeerDone();
}

std::vector<std::uint8_t> ConnectionSession::takeUpstreamBytes() {
  return std::exchange(upstream_, {});
}

void ConnectionSession::upstreamReceived(std::span<const std::uint8_t> bytes, SteadyTime now) {
  if (ending_) {
    return;
  }
  if (unframed_) {
    queueUnframed(std::vector<std::uint8_t>(bytes.begin(), bytes.end()), now);
    return;
  }
  replies_.append(bytes);
  while (!ending_) {
    const std::optional<wire::Frame> reply = replies_.next();
    if (!reply) {
      break;
    }
    queueReply(reply->bytes(), decisions_.take(reply->header().type), now);
  }
  if (!ending_ && replies_.failed()) {
    unframed_ = true;
    const std::string what = "upstream framing lost: " + replies_.error() + "; relaying unframed";
    log_.note(peer_, what);
    notices_.push_back(what);
    queueUnframed(replies_.takeUnframed(), now);
  }
}

void ConnectionSession::upstreamEnded(CloseReason reason, std::string_view detail, SteadyTime now) {
  const How how = reason == CloseReason::UpstreamReset ? How::Reset : How::Close;
  // The server's end after the client has finished is the usual end, unless
  // it reset or the link gave up on its silence. Standard error hears of the
  // server's end only when it came before the client's.
  const bool usualEnd =
      clientFinished_ && how == How::Close && reason != CloseReason::UpstreamSilent;
  // A reply the server had only begun reaches the client as it came, unless
  // the connection had already ended.
  std::vector<std::uint8_t> begun =
      unframed_ ? std::vector<std::uint8_t>{} : replies_.takeUnframed();
  if (end({how, When::AfterDue}, usualEnd ? CloseReason::PeerClosed : reason,
          usualEnd ? std::string_view() : detail, !clientFinished_)) {
    queueUnframed(std::move(begun), now);
  }
}

void ConnectionSession::socketEnded(CloseReason reason, std::string_view detail) {
  end({How::Close, When::NowSendingNothing}, reason, detail);
}

std::optional<SteadyTime> ConnectionSession::nextDue() const {
  if (pending_.empty() || (ending_ && ending_->atOnce())) {
    return std::nullopt;
  }
  return dueOf(pending_.front());
}

SteadyTime ConnectionSession::dueOf(const Queued& queued) const {
  if (queued.gapBefore && lastTaken_) {
    return std::max(queued.piece.due, *lastTaken_ + kReplayGap);
  }
  return queued.piece.due;
}

std::vector<std::uint8_t> ConnectionSession::takeDue(SteadyTime now) {
  std::vector<std::uint8_t> out;
  // A piece that leaves alone is due kReplayGap after those taken here.
  while (!pending_.empty() && dueOf(pending_.front()) <= now) {
    lastTaken_ = now;
    OutgoingPiece& piece = pending_.front().piece;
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
  endingTold_ = false;
  return std::exchange(notices_, {});
}

bool ConnectionSession::end(Ending ending, CloseReason reason, std::string_view detail, bool told) {
  if (ending_ && !ending.supersedes(*ending_)) {
    return false;
  }
  // Standard error tells the ending that stands, as the close line does.
  if (endingTold_) {
    notices_.pop_back();
  }
  ending_ = ending;
  closeReason_ = reason;
  closeDetail_ = detail;
  endingTold_ = told;
  if (told) {
    notices_.push_back(endReason() +
                       (ending.how == How::Reset ? "; connection reset" : "; connection closed"));
  }
  // What was not taken or made by now never is.
  inputWaiting_ = false;
  cursor_.reset();
  return true;
}

}  // namespace sim
