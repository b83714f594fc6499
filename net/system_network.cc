// The system's Network, written once on the common socket names; what
// differs per platform comes from platform.h.

#include "net/network.h"

#include <algorithm>
#include <climits>
#include <utility>

#include "net/platform.h"

namespace net {

namespace {

// Socket calls take lengths as int on Windows.
int clampedLength(std::size_t size) {
  return static_cast<int>(std::min<std::size_t>(size, INT_MAX));
}

void setNoDelay(SOCKET socket) {
  // Small messages leave at once.
  const int on = 1;
  setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on);
}

std::string notAnAddress(const Endpoint& at) {
  return std::string("not an ") + (at.ipv6 ? "IPv6" : "IPv4") + " address: " + at.host;
}

// The platform's sockets.
class SystemNetwork final : public Network {
 public:
  Listener openListener(const Endpoint& at) override;
  OutboundConnection startConnect(const Endpoint& to) override;
  void poll(std::span<PollEntry> entries, int timeoutMs) override {
    detail::pollSockets(entries, timeoutMs);
  }

 private:
  std::optional<AcceptedConnection> accept(NativeSocket listener) override;
  ConnectResult finishConnect(NativeSocket socket) override;
  IoResult receiveSome(NativeSocket socket, std::span<std::uint8_t> buffer) override;
  IoResult sendSome(NativeSocket socket, std::span<const std::uint8_t> bytes) override;
  void finishSending(NativeSocket socket) override;
  void close(NativeSocket socket, bool reset) override;
};

}  // namespace

Network& systemNetwork() {
  static SystemNetwork network;
  return network;
}

Listener SystemNetwork::openListener(const Endpoint& at) {
  startSockets();
  sockaddr_storage address{};
  socklen_t length = 0;
  if (!detail::toSocketAddress(at, address, length)) {
    throw SocketError(notAnAddress(at));
  }
  const std::string where = at.text();

  const SOCKET socket = detail::openSocket(address.ss_family);
  if (socket == INVALID_SOCKET) {
    const int error = WSAGetLastError();
    throw SocketError(detail::errorText("socket for " + where, error),
                      detail::familyUnavailable(error));
  }
  try {
    detail::prepareListener(socket);
    if (at.ipv6) {
      // An IPv6 wildcard must not take the IPv4 port as well.
      const int on = 1;
      setsockopt(socket, IPPROTO_IPV6, IPV6_V6ONLY, reinterpret_cast<const char*>(&on), sizeof on);
    }
    if (bind(socket, reinterpret_cast<const sockaddr*>(&address), length) == SOCKET_ERROR) {
      const int error = WSAGetLastError();
      throw SocketError(detail::errorText("bind " + where, error),
                        detail::familyUnavailable(error));
    }
    if (listen(socket, SOMAXCONN) == SOCKET_ERROR) {
      throw SocketError(detail::errorText("listen " + where, WSAGetLastError()));
    }
    sockaddr_storage actual{};
    socklen_t actualLength = sizeof actual;
    if (getsockname(socket, reinterpret_cast<sockaddr*>(&actual), &actualLength) == SOCKET_ERROR) {
      throw SocketError(detail::errorText("getsockname", WSAGetLastError()));
    }
    return {Socket(*this, socket), detail::fromSocketAddress(actual).text()};
  } catch (...) {
    closesocket(socket);
    throw;
  }
}

std::optional<AcceptedConnection> SystemNetwork::accept(NativeSocket listener) {
  for (;;) {
    sockaddr_storage peer{};
    socklen_t length = sizeof peer;
    const SOCKET socket = ::accept(listener, reinterpret_cast<sockaddr*>(&peer), &length);
    if (socket == INVALID_SOCKET) {
      const int error = WSAGetLastError();
      // A connection that failed while queued is taken off the queue by the
      // failing accept: go on with the ones behind it, which would otherwise
      // wait for the next poll, one failed connection at a time.
      if (detail::interrupted(error) || detail::pendingConnectionFailed(error)) {
        continue;
      }
      // Would block: nothing pending. Any other error (no descriptors left,
      // say) leaves the queue as it is, for a later call.
      return std::nullopt;
    }
    if (!detail::adoptAccepted(socket)) {
      closesocket(socket);
      continue;
    }
    setNoDelay(socket);
    return AcceptedConnection{Socket(*this, socket), detail::fromSocketAddress(peer).text()};
  }
}

OutboundConnection SystemNetwork::startConnect(const Endpoint& to) {
  startSockets();
  sockaddr_storage address{};
  socklen_t length = 0;
  if (!detail::toSocketAddress(to, address, length)) {
    return {Socket(), {ConnectStatus::Failed, notAnAddress(to)}};
  }
  const SOCKET socket = detail::openSocket(address.ss_family);
  if (socket == INVALID_SOCKET) {
    return {Socket(), {ConnectStatus::Failed, detail::errorText("socket", WSAGetLastError())}};
  }
  setNoDelay(socket);
  if (connect(socket, reinterpret_cast<const sockaddr*>(&address), length) != SOCKET_ERROR) {
    return {Socket(*this, socket), {ConnectStatus::Connected, {}}};
  }
  const int error = WSAGetLastError();
  if (detail::connectPending(error)) {
    return {Socket(*this, socket), {ConnectStatus::Pending, {}}};
  }
  closesocket(socket);
  return {Socket(), {ConnectStatus::Failed, detail::errorText("connect", error)}};
}

ConnectResult SystemNetwork::finishConnect(NativeSocket socket) {
  // A failed connect leaves its error with the socket.
  int error = 0;
  socklen_t length = sizeof error;
  if (getsockopt(socket, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &length) ==
      SOCKET_ERROR) {
    return {ConnectStatus::Failed, detail::errorText("getsockopt", WSAGetLastError())};
  }
  if (error != 0) {
    return {ConnectStatus::Failed, detail::errorText("connect", error)};
  }
  // No error is also what a connect still under way shows: only a peer
  // address tells that it is made.
  sockaddr_storage peer{};
  socklen_t peerLength = sizeof peer;
  if (getpeername(socket, reinterpret_cast<sockaddr*>(&peer), &peerLength) != SOCKET_ERROR) {
    return {ConnectStatus::Connected, {}};
  }
  const int peerError = WSAGetLastError();
  if (detail::notConnected(peerError)) {
    return {ConnectStatus::Pending, {}};
  }
  return {ConnectStatus::Failed, detail::errorText("getpeername", peerError)};
}

IoResult SystemNetwork::receiveSome(NativeSocket socket, std::span<std::uint8_t> buffer) {
  for (;;) {
    const auto n =
        recv(socket, reinterpret_cast<char*>(buffer.data()), clampedLength(buffer.size()), 0);
    if (n > 0) {
      return {IoStatus::Done, static_cast<std::size_t>(n), {}};
    }
    if (n == 0) {
      return {IoStatus::Closed, 0, {}};
    }
    const int error = WSAGetLastError();
    if (detail::interrupted(error)) {
      continue;
    }
    if (detail::wouldBlock(error)) {
      return {IoStatus::WouldBlock, 0, {}};
    }
    return {IoStatus::Failed, 0, detail::errorText("recv", error), detail::connectionReset(error)};
  }
}

IoResult SystemNetwork::sendSome(NativeSocket socket, std::span<const std::uint8_t> bytes) {
  // A plain send: startSockets has made a send on a closed connection fail
  // rather than raise a signal.
  for (;;) {
    const auto n =
        send(socket, reinterpret_cast<const char*>(bytes.data()), clampedLength(bytes.size()), 0);
    if (n != SOCKET_ERROR) {
      return {IoStatus::Done, static_cast<std::size_t>(n), {}};
    }
    const int error = WSAGetLastError();
    if (detail::interrupted(error)) {
      continue;
    }
    if (detail::wouldBlock(error)) {
      return {IoStatus::WouldBlock, 0, {}};
    }
    return {IoStatus::Failed, 0, detail::errorText("send", error), detail::connectionReset(error)};
  }
}

void SystemNetwork::finishSending(NativeSocket socket) {
  shutdown(socket, SD_SEND);
}

void SystemNetwork::close(NativeSocket socket, bool reset) {
  if (reset) {
    // Lingering for zero seconds makes the close send a reset instead of a FIN.
    const linger abort{1, 0};
    setsockopt(socket, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&abort), sizeof abort);
  }
  closesocket(socket);
}

}  // namespace net
