/*
 * Each connection is a Stream that the handle under test (side 0) and the test's Remote (side 1)
 * share through shared_ptr, with one inbox per side of bytes for that side to read. sendSome fills
 * the other side's inbox up to the stream's capacity, receiveSome drains its own, and finishing,
 * closing and resetting set flags that poll, send and receive read back. resetBy keeps the side
 * that reset first and is not overwritten once set. Connections to a listener wait in its queue
 * until accept hands them out.
 */
#include "net/fake_network.h"

#include <algorithm>
#include <stdexcept>

namespace net {

namespace {

// The side that is not `side`.
int other(int side) {
  return 1 - side;
}

}  // namespace

// The test's end is side 1.

void FakeNetwork::Remote::send(std::span<const std::uint8_t> bytes) {
  Stream& s = *stream_;
  // Once the test's end has finished or closed, or either side has reset the stream, its bytes are
  // dropped without notice.
  if (s.resetBy || s.side[1].finished || s.side[1].closed) {
    return;
  }
  if (s.side[0].closed) {
    // Bytes to a closed socket are answered with a reset.
    s.resetBy = 0;
    return;
  }
  // There is no capacity check here: the test's end may pile up any amount for the socket under
  // test.
  s.side[0].inbox.insert(s.side[0].inbox.end(), bytes.begin(), bytes.end());
}

std::vector<std::uint8_t> FakeNetwork::Remote::take() {
  std::deque<std::uint8_t>& inbox = stream_->side[1].inbox;
  std::vector<std::uint8_t> bytes(inbox.begin(), inbox.end());
  inbox.clear();
  return bytes;
}

std::size_t FakeNetwork::Remote::waiting() const {
  return stream_->side[1].inbox.size();
}

std::size_t FakeNetwork::Remote::unread() const {
  return stream_->side[0].inbox.size();
}

void FakeNetwork::Remote::finishSending() {
  stream_->side[1].finished = true;
}

void FakeNetwork::Remote::close() {
  Stream& s = *stream_;
  // Unlike reset, close becomes a reset only when the test's end left bytes untaken, and only if
  // no side reset first.
  if (!s.side[1].inbox.empty() && !s.resetBy) {
    s.resetBy = 1;
  }
  s.side[1].closed = true;
}

void FakeNetwork::Remote::reset() {
  if (!stream_->resetBy) {
    stream_->resetBy = 1;
  }
  stream_->side[1].closed = true;
}

bool FakeNetwork::Remote::ended() const {
  return !stream_->resetBy && (stream_->side[0].finished || stream_->side[0].closed);
}

bool FakeNetwork::Remote::closed() const {
  return stream_->side[0].closed;
}

bool FakeNetwork::Remote::wasReset() const {
  // True only when side 0 reset first; a reset begun by the test's end reads as false.
  return stream_->resetBy == 0;
}

const std::string& FakeNetwork::Remote::address() const {
  return stream_->remoteAddress;
}

std::shared_ptr<FakeNetwork::Stream> FakeNetwork::newStream() {
  auto s = std::make_shared<Stream>();
  s->capacity = bufferBytes_;
  return s;
}

FakeNetwork::Stream& FakeNetwork::stream(NativeSocket socket) {
  const auto found = sockets_.find(socket);
  if (found == sockets_.end()) {
    throw std::logic_error("fake network: no connection with handle " + std::to_string(socket));
  }
  return *found->second;
}

FakeNetwork::Remote FakeNetwork::connect(const std::string& address) {
  for (auto& [handle, listener] : listeners_) {
    if (listener.address == address) {
      auto s = newStream();
      const auto at = parseEndpoint(address);
      const Endpoint peer{at->ipv6 ? "::1" : "127.0.0.1",
                          static_cast<std::uint16_t>(nextPeerPort_++), at->ipv6};
      s->remoteAddress = peer.text();
      // The stream has no handle yet; accept gives it one.
      listener.pending.emplace_back(s, peer.text());
      return Remote(s);
    }
  }
  throw std::logic_error("fake network: nothing listens on " + address);
}

std::optional<FakeNetwork::Remote> FakeNetwork::takeAccepted(const Endpoint& at) {
  auto& queue = accepted_[at.text()];
  if (queue.empty()) {
    return std::nullopt;
  }
  Remote remote = std::move(queue.front());
  queue.pop_front();
  return remote;
}

Listener FakeNetwork::openListener(const Endpoint& at) {
  Endpoint bound = at;
  if (bound.port == 0) {
    // Port 0 is bound to the next port counted from 40000; any other port is used as given and
    // clashes with a listener already at that address.
    bound.port = static_cast<std::uint16_t>(nextPort_++);
  }
  const std::string address = bound.text();
  for (const auto& [handle, listener] : listeners_) {
    if (listener.address == address) {
      throw SocketError("bind " + address + ": Address already in use");
    }
  }
  const NativeSocket handle = newHandle();
  listeners_[handle].address = address;
  return {Socket(*this, handle), address};
}

OutboundConnection FakeNetwork::startConnect(const Endpoint& to) {
  const auto found = answers_.find(to.text());
  const Answer answer = found == answers_.end() ? Answer::Refuse : found->second;
  auto s = newStream();
  s->remoteAddress = to.text();
  switch (answer) {
    case Answer::Accept:
      s->connect = Connect::Pending;
      accepted_[to.text()].push_back(Remote(s));
      break;
    case Answer::Refuse:
      s->connect = Connect::Refused;
      break;
    case Answer::Silence:
      s->connect = Connect::Silent;
      break;
  }
  const NativeSocket handle = newHandle();
  sockets_[handle] = s;
  // Every connect starts Pending, a refused one too: the answer shows only at poll and
  // finishConnect.
  return {Socket(*this, handle), {ConnectStatus::Pending, {}}};
}

void FakeNetwork::poll(std::span<PollEntry> entries, int timeoutMs) {
  lastTimeoutMs_ = timeoutMs;
  for (PollEntry& entry : entries) {
    // Clearing first keeps a flag from an earlier poll from carrying over.
    entry.readable = entry.writable = entry.broken = false;
    if (const auto listener = listeners_.find(entry.socket); listener != listeners_.end()) {
      // A listener is readable while connections wait, ones reset meanwhile included, which accept
      // then skips.
      entry.readable = entry.wantRead && !listener->second.pending.empty();
      continue;
    }
    const auto found = sockets_.find(entry.socket);
    if (found == sockets_.end()) {
      continue;
    }
    const Stream& s = *found->second;
    switch (s.connect) {
      case Connect::Made:
        break;
      // A pending connect is writable at once, until finishConnect makes it; a refused one is
      // writable and broken, and a silent one never becomes ready.
      case Connect::Pending:
        entry.writable = entry.wantWrite;
        continue;
      case Connect::Refused:
        entry.writable = entry.wantWrite;
        entry.broken = true;
        continue;
      case Connect::Silent:
        continue;
    }
    const Side& mine = s.side[0];
    const Side& theirs = s.side[1];
    entry.broken = s.resetBy.has_value();
    // Side 0 is readable when bytes wait for it, when its peer ended its stream (the read returns
    // Closed), or after a reset (the read fails).
    entry.readable =
        entry.wantRead && (!mine.inbox.empty() || theirs.finished || theirs.closed || entry.broken);
    // Writing is never reported once side 0 has finished; otherwise the socket is writable when
    // the peer's inbox has room, or when a send would fail at once because of a reset or the
    // peer's close.
    entry.writable = entry.wantWrite && !mine.finished &&
                     (entry.broken || theirs.closed || theirs.inbox.size() < s.capacity);
  }
}

std::optional<AcceptedConnection> FakeNetwork::accept(NativeSocket listener) {
  ListenerState& state = listeners_.at(listener);
  while (!state.pending.empty()) {
    auto [s, peer] = std::move(state.pending.front());
    state.pending.pop_front();
    // A connection reset while waiting is dropped, so one accept may pass over several.
    if (s->resetBy) {
      continue;  // failed while it waited
    }
    const NativeSocket handle = newHandle();
    sockets_[handle] = s;
    return AcceptedConnection{Socket(*this, handle), peer};
  }
  return std::nullopt;
}

ConnectResult FakeNetwork::finishConnect(NativeSocket socket) {
  Stream& s = stream(socket);
  switch (s.connect) {
    case Connect::Made:
      return {ConnectStatus::Connected, {}};
    case Connect::Pending:
      s.connect = Connect::Made;
      return {ConnectStatus::Connected, {}};
    case Connect::Refused:
      return {ConnectStatus::Failed, "connect: Connection refused"};
    case Connect::Silent:
      break;
  }
  return {ConnectStatus::Pending, {}};
}

IoResult FakeNetwork::receiveSome(NativeSocket socket, std::span<std::uint8_t> buffer) {
  Stream& s = stream(socket);
  Side& mine = s.side[0];
  if (s.resetBy) {
    return {IoStatus::Failed, 0, "recv: Connection reset by peer", true};
  }
  if (!mine.inbox.empty()) {
    // Reads at most the buffer's size: with 10 bytes waiting and a 4-byte buffer, 4 are read and 6
    // stay.
    const std::size_t n = std::min(buffer.size(), mine.inbox.size());
    std::copy_n(mine.inbox.begin(), n, buffer.begin());
    mine.inbox.erase(mine.inbox.begin(), mine.inbox.begin() + static_cast<std::ptrdiff_t>(n));
    return {IoStatus::Done, n, {}};
  }
  if (s.side[other(0)].finished || s.side[other(0)].closed) {
    return {IoStatus::Closed, 0, {}};
  }
  return {IoStatus::WouldBlock, 0, {}};
}

IoResult FakeNetwork::sendSome(NativeSocket socket, std::span<const std::uint8_t> bytes) {
  Stream& s = stream(socket);
  Side& theirs = s.side[1];
  if (s.resetBy) {
    return {IoStatus::Failed, 0, "send: Connection reset by peer", true};
  }
  if (s.side[0].finished || theirs.closed) {
    return {IoStatus::Failed, 0, "send: Broken pipe"};
  }
  // min keeps room from wrapping should the inbox hold more than capacity. With capacity 1000 and
  // 400 waiting, room is 600, and a 1500-byte send takes 600.
  const std::size_t room = s.capacity - std::min(s.capacity, theirs.inbox.size());
  if (room == 0) {
    return {IoStatus::WouldBlock, 0, {}};
  }
  const std::size_t n = std::min(room, bytes.size());
  theirs.inbox.insert(theirs.inbox.end(), bytes.begin(),
                      bytes.begin() + static_cast<std::ptrdiff_t>(n));
  return {IoStatus::Done, n, {}};
}

void FakeNetwork::finishSending(NativeSocket socket) {
  stream(socket).side[0].finished = true;
}

void FakeNetwork::close(NativeSocket socket, bool reset) {
  // A listener handle closes without touching any stream; its queue of waiting connections is
  // dropped.
  if (listeners_.erase(socket) > 0) {
    return;
  }
  Stream& s = stream(socket);
  // Closing with bytes unread makes the kernel reset the connection.
  if ((reset || !s.side[0].inbox.empty()) && !s.resetBy) {
    s.resetBy = 0;
  }
  s.side[0].closed = true;
  // The handle is gone, but the Stream lives on through the Remote's shared_ptr, so the test can
  // still ask closed() and wasReset().
  sockets_.erase(socket);
}

}  // namespace net
