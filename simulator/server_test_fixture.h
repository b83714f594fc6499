#ifndef TALVO_SIMULATOR_SERVER_TEST_FIXTURE_H_
#define TALVO_SIMULATOR_SERVER_TEST_FIXTURE_H_

// The simulator's server in-process for tests, on the in-memory network and
// with the time passed in: what takes seconds of real time takes none.

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "net/fake_network.h"
#include "protocol/wire_testing.h"
#include "simulator/simulator_server.h"

namespace sim::testing_support {

using Bytes = std::vector<std::uint8_t>;
using Remote = net::FakeNetwork::Remote;

inline const Bytes kConnect1 = wire::TestMessage(2).setFlag(1).value(1).bytes();
inline const Bytes kCountReply = wire::TestMessage(9).setFlag(1).value(123456).bytes();
constexpr std::size_t kBound = SimulatorServer::kMaxUnsentBytes;
constexpr std::size_t kOneRead = 4096;  // what the server reads at once

inline Bytes repeated(const Bytes& bytes, std::size_t times) {
  Bytes out;
  for (std::size_t i = 0; i < times; ++i) {
    out.insert(out.end(), bytes.begin(), bytes.end());
  }
  return out;
}

inline Bytes bytesOf(std::string_view text) {
  return {text.begin(), text.end()};
}

inline std::string textOf(const Bytes& bytes) {
  return {bytes.begin(), bytes.end()};
}

class ServerTest : public ::testing::Test {
 protected:
  // `bufferBytes`: what each direction of a connection holds.
  explicit ServerTest(std::size_t bufferBytes = net::FakeNetwork::kDefaultBufferBytes)
      : network_(bufferBytes) {
    options_.listen = {{"127.0.0.1", 0, false}};
    options_.defaultListen = false;
    options_.seed = 1;
  }

  void start(UpstreamLink::Limits limits = {}, std::optional<ReplayTable> replay = std::nullopt) {
    server_.reset();
    server_ = std::make_unique<SimulatorServer>(options_, log_, errors_, network_, now_,
                                                std::move(replay), limits);
    address_ = server_->listen(now_).at(0);
  }

  // Turns of the loop, all at the present time.
  void turns(int count = 4) {
    for (int i = 0; i < count; ++i) {
      server_->turn(now_);
    }
  }

  // Moves the time on by `step`, then turns there.
  void advance(std::chrono::milliseconds step) {
    now_ += step;
    turns();
  }

  Remote connect() { return connectTo(address_); }
  // A connection to another of the server's listeners (the control port's,
  // the web console's).
  Remote connectTo(const std::string& address) {
    Remote remote = network_.connect(address);
    turns();
    return remote;
  }

  // Takes what the remote end has been sent, turning until `size` bytes are
  // in or nothing more comes, the time moving on by `step` at each turn.
  Bytes drain(Remote& remote, std::size_t size, std::chrono::milliseconds step = {}) {
    Bytes got;
    for (int i = 0; i < 10000 && got.size() < size; ++i) {
      const Bytes taken = remote.take();
      got.insert(got.end(), taken.begin(), taken.end());
      now_ += step;
      turns(1);
    }
    const Bytes rest = remote.take();
    got.insert(got.end(), rest.begin(), rest.end());
    return got;
  }

  bool logged(const std::string& text) const {
    return traffic_.str().find(text) != std::string::npos;
  }

  net::FakeNetwork network_;
  std::ostringstream traffic_;
  std::ostringstream errors_;
  TrafficLog log_{&traffic_, [] { return WallTime{}; }};
  Options options_;
  SteadyTime now_{std::chrono::hours(1)};
  std::unique_ptr<SimulatorServer> server_;
  std::string address_;
};

inline std::size_t occurrences(std::string_view text, std::string_view part) {
  std::size_t count = 0;
  for (auto at = text.find(part); at != std::string_view::npos; at = text.find(part, at + 1)) {
    ++count;
  }
  return count;
}

}  // namespace sim::testing_support

#endif  // TALVO_SIMULATOR_SERVER_TEST_FIXTURE_H_
