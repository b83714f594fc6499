// Feeds arbitrary bytes to one web console connection without a socket, as
// pieces whose sizes and arrival times the input's first two bytes choose,
// with a stand-in for the server and a policy whose Host and token the seeds
// carry, so that requests get past the checks as well as fail them.
//
// Checked: whatever the session returns is one or more responses, starting
// with "HTTP/1.1 "; once it closes or streams it returns nothing more; a
// stream has no deadline, and otherwise the deadline is the last response's
// time (or the opening) plus the header timeout; requests left waiting are
// answered by later calls without input; a command reaches the server only
// as one line, without line ends.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "fuzz/fuzz_support.h"
#include "simulator/web/web_session.h"

namespace {

using fuzz::require;

class Host : public sim::web::WebHost {
 public:
  std::string stateJson(sim::web::SteadyTime) override { return "{\"device\":null}"; }
  sim::web::CommandResult runCommand(std::string_view line, sim::web::SteadyTime) override {
    require(line.find_first_of("\r\n") == std::string_view::npos);
    return {true, std::string(line) + "\n"};
  }
};

const sim::web::AccessPolicy kPolicy{
    "0123456789abcdef0123456789abcdef", {"127.0.0.1:8080", "localhost:8080"}, "talvo_token_8080"};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) {
    return 0;
  }
  const std::size_t pieceSeed = data[0];
  const std::size_t stepSeed = data[1];
  const std::span<const std::uint8_t> input(data + 2, size - 2);

  Host host;
  sim::web::SteadyTime now{std::chrono::hours(1)};
  sim::web::WebSession session(kPolicy, host, now);
  sim::web::SteadyTime lastResponse = now;
  for (std::size_t at = 0; at < input.size();) {
    const std::size_t piece =
        std::min<std::size_t>(input.size() - at, 1 + (at * 31 + pieceSeed * 7) % (pieceSeed + 1));
    now += std::chrono::milliseconds((at + stepSeed) % (stepSeed + 1) * 20);
    const bool wasDone = session.closing() || session.streaming();
    std::string out = session.received(input.subspan(at, piece), now);
    for (int i = 0; i < 64 && session.requestsWaiting(); ++i) {
      out += session.received({}, now);
    }
    require(!session.requestsWaiting());
    at += piece;
    if (wasDone) {
      require(out.empty());
    }
    if (!out.empty()) {
      require(out.starts_with("HTTP/1.1 "));
      lastResponse = now;
    }
    if (session.streaming()) {
      require(!session.headerDeadline());
    } else {
      require(session.headerDeadline() == lastResponse + sim::web::WebSession::kHeaderTimeout);
    }
  }
  return 0;
}
