#ifndef TALVO_SIMULATOR_WEB_WEB_SESSION_H_
#define TALVO_SIMULATOR_WEB_WEB_SESSION_H_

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

namespace sim::web {

using base::SteadyTime;

// Who may use the console: the run's token and the Host header values that
// name the console's own listener ("127.0.0.1:8080"; "[::1]:8080"; for a
// loopback address also "localhost:8080"). A request's Origin, when
// present, must be "http://" and one of these hosts.
struct AccessPolicy {
  std::string token;
  std::vector<std::string> hosts;
  // The name of the cookie that carries the token: one per port, as
  // browsers share cookies across the ports of one host.
  std::string cookieName;
};

// The reply to a command run from the console.
struct CommandResult {
  bool ok = false;
  // The control port's reply lines, each ending in "\n", without the empty
  // line that ends a reply there.
  std::string text;
};

// What the console asks of the server it runs in.
class WebHost {
 public:
  // The body of GET /api/state (see state_json.h).
  virtual std::string stateJson(SteadyTime now) = 0;
  // One control command line, run by the control interpreter.
  virtual CommandResult runCommand(std::string_view line, SteadyTime now) = 0;

 protected:
  ~WebHost() = default;
};

// One web console connection without I/O: bytes in, response bytes out.
// Requests are parsed by the HTTP library, checked against the policy
// (Host, Origin, fetch site, token, method) and answered; a request over a
// limit is answered with its status and the connection closes. GET
// /api/events turns the connection into an event stream: from then on the
// console sends events (eventText()) and what the peer sends is dropped.
class WebSession {
 public:
  static constexpr std::size_t kMaxHeaderBytes = 8 * 1024;
  static constexpr std::size_t kMaxBodyBytes = 16 * 1024;
  // The headers of a request must be complete this long after the
  // connection opened or the previous response was made; the connection
  // is closed otherwise.
  static constexpr std::chrono::seconds kHeaderTimeout{10};
  // One call answers pipelined requests until it has made this many
  // bytes; the rest are answered by later calls.
  static constexpr std::size_t kMaxResponseBytes = 64 * 1024;

  WebSession(const AccessPolicy& policy, WebHost& host, SteadyTime opened);

  // Bytes from the peer at `now`. Returns the bytes to send in reply
  // (empty while a request is incomplete). Pipelined requests are answered
  // in order; after a response that closes, the rest is ignored.
  std::string received(std::span<const std::uint8_t> bytes, SteadyTime now);

  // The connection closes once what was returned is sent: a refused or
  // malformed request, a request over a limit, "Connection: close".
  bool closing() const { return closing_; }
  // The last response started the event stream.
  bool streaming() const { return streaming_; }
  // A request has shown the token.
  bool admitted() const { return admitted_; }
  // Requests received and not yet answered wait: call received() again,
  // with nothing, once the responses made so far have gone.
  bool requestsWaiting() const;
  // When the console closes the connection unless a request's headers are
  // complete by then (the deadline holds until the request is answered, so
  // that a body sent slowly does not hold the connection either); closing,
  // when it is closed whether or not its peer has read the last response.
  // nullopt while streaming.
  std::optional<SteadyTime> headerDeadline() const;

 private:
  const AccessPolicy& policy_;
  WebHost& host_;
  SteadyTime waitingSince_;
  bool closing_ = false;
  bool streaming_ = false;
  bool admitted_ = false;
  bool held_ = false;  // the last call stopped with requests left to answer
  // The library's parser state lives behind this, so that only the
  // session's source includes the library.
  struct Parser;
  struct ParserDeleter {
    void operator()(Parser* parser) const;
  };
  std::unique_ptr<Parser, ParserDeleter> parser_;

  // The response to the request the parser holds, whole.
  std::string respond(SteadyTime now);
};

// One Server-Sent Event: "event: NAME\n", a "data: " line for each line of
// `data`, and the empty line.
std::string eventText(std::string_view name, std::string_view data);

}  // namespace sim::web

#endif  // TALVO_SIMULATOR_WEB_WEB_SESSION_H_
