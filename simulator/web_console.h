#ifndef TALVO_SIMULATOR_WEB_CONSOLE_H_
#define TALVO_SIMULATOR_WEB_CONSOLE_H_

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/steady_time.h"
#include "net/buffered_connection.h"
#include "net/listening_port.h"
#include "net/network.h"
#include "simulator/traffic/traffic_log.h"
#include "simulator/web/web_session.h"

namespace sim {

using base::SteadyTime;

// The web console's sockets: a listener and at most kMaxConnections
// connections, each a web::WebSession that parses and answers its requests.
// When full, a new connection takes the place of the oldest that has not
// shown the token, so that idle connections of whoever reaches the port do
// not shut the operator's page out; with none such, it is closed.
// Like the control port it has no loop of its own: the simulator's poll loop
// polls its entries, and calls advance() once a turn for what is due.
//
// A connection whose last response started the event stream gets events:
// `state` (the state JSON) when the stream opens and whenever the state
// differs from the last one that stream got, looked at every kStateTick
// while a stream is open and at once after stateChanged(); `traffic`, the
// traffic log's lines since the last tick in one event. The streams take
// at most kTrafficLinesPerTick lines a tick between them: the lines over
// it are not even made, so that watching costs the clients little however
// fast they go, and count as dropped. Each stream
// holds at most kMaxStreamBytes unsent: an event that does not fit is
// dropped, its traffic lines counted, and once the stream's bytes have all
// gone a `dropped` event says how many lines it missed, so a browser that
// stops reading holds nobody up.
class WebConsole final : private LineSink {
 public:
  static constexpr std::size_t kMaxConnections = 8;
  static constexpr std::size_t kMaxStreamBytes = 256 * 1024;
  // A connection that is not a stream is not read from while this many
  // bytes of its responses wait (a pipelining peer that does not read).
  static constexpr std::size_t kMaxUnsentBytes = 64 * 1024;
  static constexpr std::chrono::milliseconds kStateTick{100};
  // 20,000 lines a second: a client's 10,000 messages a second, each in
  // and out.
  static constexpr std::size_t kTrafficLinesPerTick = 2000;
  // The most of a turn's traffic lines one event carries.
  static constexpr std::size_t kMaxTrafficEventBytes = kMaxStreamBytes / 4;

  // The state and the commands come from `host`, the traffic from `log`;
  // `token` (32 hexadecimal digits) lets a browser in.
  WebConsole(web::WebHost& host, net::Network& network, TrafficLog& log, std::string token);
  ~WebConsole() override;

  WebConsole(const WebConsole&) = delete;
  WebConsole& operator=(const WebConsole&) = delete;

  // A fresh token from the operating system's random source: 128 bits as
  // 32 lower-case hexadecimal digits.
  static std::string newToken();

  // Opens the listener and returns the address bound (port 0 resolved);
  // the hosts a request may name follow from it. Throws net::SocketError.
  std::string listen(const net::Endpoint& at);

  // "http://ADDR:PORT/?token=TOKEN", once listening.
  std::string url() const;
  const web::AccessPolicy& policy() const { return policy_; }

  // Does what is due at `now`: closes the connections whose request
  // headers are late, and sends the streams their events.
  void advance(SteadyTime now);
  // Drops the connections closed since the last call, then appends the
  // entries to poll: one per connection, then the listener's.
  void addPollEntries(std::vector<net::PollEntry>& entries);
  // When advance() has something to do next (a time past: at once);
  // nullopt for nothing.
  std::optional<SteadyTime> nextDue() const;

  // The state may have changed: the streams are told at the next advance().
  void stateChanged() { stateChanged_ = true; }

 private:
  struct Connection final : net::PollOwner {
    Connection(WebConsole& console, net::Socket socket, SteadyTime now)
        : console(console),
          socket(std::move(socket)),
          session(console.policy_, console.host_, now) {}
    void polled(const net::PollEntry& entry, net::LoopTime now) override {
      console.handlePoll(*this, entry, now);
    }

    WebConsole& console;
    net::BufferedConnection socket;
    web::WebSession session;
    bool streaming = false;           // its event stream has started
    std::uint64_t skippedBefore = 0;  // lines skipped this tick before it started
    std::string lastState;            // the last state the stream got
    std::uint64_t dropped = 0;        // traffic lines it missed since the last `dropped`
  };

  static bool wantsInput(const Connection& connection);
  void accept(net::AcceptedConnection accepted, SteadyTime now);
  void handlePoll(Connection& connection, const net::PollEntry& entry, SteadyTime now);
  void receive(Connection& connection, SteadyTime now);
  // Hands `bytes` (none: to answer requests left waiting) to the session,
  // queues its responses and starts a stream it has started.
  void answer(Connection& connection, std::span<const std::uint8_t> bytes, SteadyTime now);
  // Sends what the socket takes; closes a connection that is done.
  void flush(Connection& connection);
  // Queues `event`, which carries `lines` traffic lines, on a stream;
  // false when it does not fit, its lines then counted dropped. A stream
  // that has caught up is first told what it lost.
  bool offer(Connection& connection, const std::string& event, std::uint64_t lines);
  void sendState(Connection& connection, const std::string& state);
  // The `dropped` event, the count starting again.
  void tellDropped(Connection& connection);
  // The traffic lines gathered so far, as one event for every stream.
  void sendTraffic();
  // A sink of the log while a stream is open, and only then.
  void updateTap();
  bool takesLine() override;
  void write(std::string_view line) override;

  web::WebHost& host_;
  net::Network& network_;
  TrafficLog& log_;
  web::AccessPolicy policy_;
  std::string address_;
  bool tapped_ = false;
  bool stateChanged_ = false;
  std::optional<SteadyTime> nextTick_;            // while a stream is open
  std::string traffic_;                           // the lines since the last tick
  std::uint64_t trafficLines_ = 0;                // how many
  std::size_t linesLeft_ = kTrafficLinesPerTick;  // lines the streams take until the next tick
  std::uint64_t linesSkipped_ = 0;                // lines not taken since the last tick
  std::optional<net::ListeningPort> port_;
  std::vector<std::unique_ptr<Connection>> connections_;
  std::array<std::uint8_t, 4096> readBuffer_{};
};

}  // namespace sim

#endif  // TALVO_SIMULATOR_WEB_CONSOLE_H_
