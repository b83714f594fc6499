// The Socket that owns a handle, and the socket library's start-up.

#include "net/socket.h"

#include <type_traits>
#include <utility>

#include "net/network.h"
#include "net/platform.h"

namespace net {

static_assert(std::is_same_v<NativeSocket, SOCKET>);
static_assert(kNoSocket == INVALID_SOCKET);

namespace {

// The socket library for the life of the process.
class SocketLibrary {
 public:
  SocketLibrary() {
    WSADATA data{};
    const int error = WSAStartup(0x0202, &data);
    if (error != 0) {
      throw SocketError(detail::errorText("WSAStartup", error));
    }
  }
  ~SocketLibrary() { WSACleanup(); }

  SocketLibrary(const SocketLibrary&) = delete;
  SocketLibrary& operator=(const SocketLibrary&) = delete;
};

}  // namespace

void startSockets() {
  // Constructed once; a failed start throws and is tried again on the next call.
  static const SocketLibrary library;
}

Socket::Socket(Socket&& other) noexcept
    : network_(other.network_), handle_(std::exchange(other.handle_, kNoSocket)) {}

Socket& Socket::operator=(Socket&& other) noexcept {
  if (this != &other) {
    close();
    network_ = other.network_;
    handle_ = std::exchange(other.handle_, kNoSocket);
  }
  return *this;
}

std::optional<AcceptedConnection> Socket::accept() const {
  return network_->accept(handle_);
}

ConnectResult Socket::finishConnect() const {
  return network_->finishConnect(handle_);
}

IoResult Socket::receiveSome(std::span<std::uint8_t> buffer) const {
  return network_->receiveSome(handle_, buffer);
}

IoResult Socket::sendSome(std::span<const std::uint8_t> bytes) const {
  return network_->sendSome(handle_, bytes);
}

void Socket::finishSending() const {
  network_->finishSending(handle_);
}

void Socket::close() {
  if (isOpen()) {
    network_->close(std::exchange(handle_, kNoSocket), false);
  }
}

void Socket::reset() {
  if (isOpen()) {
    network_->close(std::exchange(handle_, kNoSocket), true);
  }
}

NativeSocket Socket::release() {
  return std::exchange(handle_, kNoSocket);
}

}  // namespace net
