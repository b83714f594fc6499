/*
 * Wraps a net::FakeNetwork so that each socket it hands out sends its operations back through this
 * network, where a test's hooks can act. Handles the fake opens are adopted into sockets of this
 * network. Each later operation borrows the fake's Socket for that handle and releases it again,
 * so the handle stays open. poll runs onPoll first, sendSome passes the bytes taken to onSend, and
 * a poll that finds nothing ready moves the clock on.
 */
#include "checker/scripted_network.h"

#include <utility>

namespace checker {

template <typename Operation>
auto ScriptedNetwork::onFake(net::NativeSocket handle, Operation operation) {
  // The borrowed socket must not close the handle. Release gives it up on every way out, a
  // throwing operation included.
  net::Socket socket(fake_, handle);
  struct Release {
    net::Socket& socket;
    ~Release() { socket.release(); }
  } release{socket};
  return operation(socket);
}

net::Socket ScriptedNetwork::adopt(net::Socket socket) {
  // release passes the handle over without closing it. A socket that is not open becomes an empty
  // default socket.
  return socket.isOpen() ? net::Socket(*this, socket.release()) : net::Socket();
}

net::Listener ScriptedNetwork::openListener(const net::Endpoint& at) {
  net::Listener listener = fake_.openListener(at);
  listener.socket = adopt(std::move(listener.socket));
  return listener;
}

net::OutboundConnection ScriptedNetwork::startConnect(const net::Endpoint& to) {
  net::OutboundConnection outbound = fake_.startConnect(to);
  outbound.socket = adopt(std::move(outbound.socket));
  return outbound;
}

void ScriptedNetwork::poll(std::span<net::PollEntry> entries, int timeoutMs) {
  if (onPoll) {
    onPoll();
  }
  fake_.poll(entries, timeoutMs);
  for (const net::PollEntry& entry : entries) {
    // Anything ready means a real wait would have ended at once, so the clock stays where it is.
    if (entry.readable || entry.writable || entry.broken) {
      return;
    }
  }
  // The clock moves by the time-out the fake last used; a zero time-out moves nothing.
  if (fake_.lastTimeoutMs() > 0) {
    clock_.advance(std::chrono::milliseconds(fake_.lastTimeoutMs()));
  }
}

std::optional<net::AcceptedConnection> ScriptedNetwork::accept(net::NativeSocket listener) {
  auto accepted = onFake(listener, [](net::Socket& socket) { return socket.accept(); });
  if (accepted) {
    // Accepted sockets are adopted too, so the server side's operations also come through here.
    accepted->socket = adopt(std::move(accepted->socket));
  }
  return accepted;
}

net::ConnectResult ScriptedNetwork::finishConnect(net::NativeSocket socket) {
  return onFake(socket, [](net::Socket& s) { return s.finishConnect(); });
}

net::IoResult ScriptedNetwork::receiveSome(net::NativeSocket socket,
                                           std::span<std::uint8_t> buffer) {
  return onFake(socket, [buffer](net::Socket& s) { return s.receiveSome(buffer); });
}

net::IoResult ScriptedNetwork::sendSome(net::NativeSocket socket,
                                        std::span<const std::uint8_t> bytes) {
  const net::IoResult result =
      onFake(socket, [bytes](net::Socket& s) { return s.sendSome(bytes); });
  // Only the bytes the fake took, result.bytes of them, reach onSend, so it never sees bytes that
  // were not sent.
  if (onSend && result.status == net::IoStatus::Done) {
    onSend(bytes.first(result.bytes));
  }
  return result;
}

void ScriptedNetwork::finishSending(net::NativeSocket socket) {
  onFake(socket, [](net::Socket& s) { s.finishSending(); });
}

void ScriptedNetwork::close(net::NativeSocket socket, bool reset) {
  // Nothing is released here: closing or resetting this socket ends the handle on the fake.
  net::Socket fakeSocket(fake_, socket);
  if (reset) {
    fakeSocket.reset();
  } else {
    fakeSocket.close();
  }
}

}  // namespace checker
