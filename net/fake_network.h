#ifndef TALVO_NET_FAKE_NETWORK_H_
#define TALVO_NET_FAKE_NETWORK_H_

// An in-memory Network for tests of the classes that own sockets: listeners,
// connections either way, and a poll that never waits. The test plays every
// peer through Remote, the far end of a connection, and passes time in
// itself, so that what takes seconds on real sockets takes none.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "net/network.h"

namespace net {

class FakeNetwork final : public Network {
 public:
  // What a connect to an address meets: the connection is made, refused,
  // or never answered.
  enum class Answer { Accept, Refuse, Silence };

  // How many bytes each direction of a connection holds before its reader
  // takes them: a socket takes no more once that many wait.
  static constexpr std::size_t kDefaultBufferBytes = 16 * 1024;

 private:
  struct Stream;

 public:
  // The test's end of a connection. Its operations happen at once; the end
  // under test sees them at its next poll.
  class Remote {
   public:
    Remote() = default;

    // Bytes for the other end to read. The test's end holds any amount.
    void send(std::span<const std::uint8_t> bytes);
    // Takes every byte the other end has sent and this end has not taken.
    std::vector<std::uint8_t> take();
    // Bytes the other end has sent and this end has not taken.
    std::size_t waiting() const;
    // Bytes this end has sent and the other end has not read yet.
    std::size_t unread() const;

    // Ends this end's stream (a half-close); the other end may go on sending.
    void finishSending();
    // Closes; with bytes not taken, the kernel would answer with a reset.
    void close();
    void reset();

    // The other end has ended its stream (finished sending or closed)
    // without a reset.
    bool ended() const;
    // The other end has closed its socket (not only finished sending).
    bool closed() const;
    // The other end reset the connection, or closed it with bytes unread.
    bool wasReset() const;

    // This end's address, as the other end sees it ("127.0.0.1:50000").
    const std::string& address() const;

   private:
    friend class FakeNetwork;
    explicit Remote(std::shared_ptr<Stream> stream) : stream_(std::move(stream)) {}
    std::shared_ptr<Stream> stream_;
  };

  explicit FakeNetwork(std::size_t bufferBytes = kDefaultBufferBytes) : bufferBytes_(bufferBytes) {}
  ~FakeNetwork() = default;

  // A new connection from the test to the listener bound at `address`
  // ("127.0.0.1:40001"), waiting there to be accepted. Throws
  // std::logic_error when nothing listens there.
  Remote connect(const std::string& address);

  // What a connect to `at` meets from now on (by default it is refused).
  void answer(const Endpoint& at, Answer answer) { answers_[at.text()] = answer; }
  // The oldest connection to `at` that was accepted and not taken yet.
  std::optional<Remote> takeAccepted(const Endpoint& at);

  // The wait the last poll was asked for, in milliseconds (-1: none).
  int lastTimeoutMs() const { return lastTimeoutMs_; }

  // Network.
  Listener openListener(const Endpoint& at) override;
  OutboundConnection startConnect(const Endpoint& to) override;
  void poll(std::span<PollEntry> entries, int timeoutMs) override;

 private:
  enum class Connect { Made, Pending, Refused, Silent };

  struct Side {
    std::deque<std::uint8_t> inbox;  // bytes for this side to read
    bool finished = false;           // this side ended its stream
    bool closed = false;             // this side closed its socket
  };

  struct Stream {
    std::size_t capacity = 0;
    Side side[2];  // 0: the socket under test; 1: the test's Remote
    std::optional<int> resetBy;
    Connect connect = Connect::Made;
    std::string remoteAddress;  // the test's end
  };

  struct ListenerState {
    std::string address;
    std::deque<std::pair<std::shared_ptr<Stream>, std::string>> pending;
  };

  std::optional<AcceptedConnection> accept(NativeSocket listener) override;
  ConnectResult finishConnect(NativeSocket socket) override;
  IoResult receiveSome(NativeSocket socket, std::span<std::uint8_t> buffer) override;
  IoResult sendSome(NativeSocket socket, std::span<const std::uint8_t> bytes) override;
  void finishSending(NativeSocket socket) override;
  void close(NativeSocket socket, bool reset) override;

  NativeSocket newHandle() { return static_cast<NativeSocket>(nextHandle_++); }
  Stream& stream(NativeSocket socket);
  std::shared_ptr<Stream> newStream();

  std::size_t bufferBytes_;
  int nextHandle_ = 100;
  int nextPort_ = 40000;
  int nextPeerPort_ = 50000;
  int lastTimeoutMs_ = -1;
  std::map<NativeSocket, ListenerState> listeners_;
  std::map<NativeSocket, std::shared_ptr<Stream>> sockets_;
  std::map<std::string, Answer> answers_;
  std::map<std::string, std::deque<Remote>> accepted_;
};

}  // namespace net

#endif  // TALVO_NET_FAKE_NETWORK_H_
