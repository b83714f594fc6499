#ifndef TALVO_CHECKER_SCRIPTED_NETWORK_H_
#define TALVO_CHECKER_SCRIPTED_NETWORK_H_

// The in-memory network of the checker's tests: net::FakeNetwork, with the
// test's server played in hooks, since the checker waits inside its own
// calls. Before each poll the server takes its turn; while the checker
// writes, the server may act too (answer before the write returns). A poll
// that finds nothing ready moves the fake clock on by its time-out, as a
// real wait would have taken it.

#include <cstdint>
#include <functional>
#include <span>

#include "checker/fake_clock.h"
#include "net/fake_network.h"
#include "net/network.h"

namespace checker {

class ScriptedNetwork final : public net::Network {
 public:
  explicit ScriptedNetwork(FakeClock& clock) : clock_(clock) {}

  net::FakeNetwork& fake() { return fake_; }

  // The server's turn, before every poll.
  std::function<void()> onPoll;
  // Called with the bytes the checker's socket took, as it writes them.
  std::function<void(std::span<const std::uint8_t>)> onSend;

  net::Listener openListener(const net::Endpoint& at) override;
  net::OutboundConnection startConnect(const net::Endpoint& to) override;
  void poll(std::span<net::PollEntry> entries, int timeoutMs) override;

 private:
  // The fake's socket made this network's: its operations come through here.
  net::Socket adopt(net::Socket socket);
  // The fake's own Socket for a handle, given up again after one operation.
  template <typename Operation>
  auto onFake(net::NativeSocket handle, Operation operation);

  std::optional<net::AcceptedConnection> accept(net::NativeSocket listener) override;
  net::ConnectResult finishConnect(net::NativeSocket socket) override;
  net::IoResult receiveSome(net::NativeSocket socket, std::span<std::uint8_t> buffer) override;
  net::IoResult sendSome(net::NativeSocket socket, std::span<const std::uint8_t> bytes) override;
  void finishSending(net::NativeSocket socket) override;
  void close(net::NativeSocket socket, bool reset) override;

  FakeClock& clock_;
  net::FakeNetwork fake_;
};

}  // namespace checker

#endif  // TALVO_CHECKER_SCRIPTED_NETWORK_H_
