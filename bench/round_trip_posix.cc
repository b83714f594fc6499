// Times single round trips, as the console client makes them: one request
// sent, its whole reply received, then the next. It keeps one connection to
// each target (a server that echoes, and relays in front of the same server),
// and measures them in rounds: in each round every target gets TRIPS round
// trips, in blocks of BLOCK round trips in a row that take turns between the
// targets, the first target of the round rotating, so that the machine's load
// at any moment falls on all targets alike. Before the first round every
// target gets 100 round trips that are not counted.
//
//   talvo_round_trip ROUNDS TRIPS BLOCK ADDR:PORT...
//
// For each round and target one line on standard output:
//
//   round R target T p50 NS p90 NS p99 NS max NS
//
// (T counts from 0 in the order given; the times are the block's quantiles
// in nanoseconds). The request is the client's image-count request, and the
// reply must be its bytes echoed back. A target that does not answer within
// 5 s ends the run. Exit status: 0 when every round trip got its reply, 1 on a
// failed connection or a wrong or missing reply, 2 for bad arguments.

#include <sys/time.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "net/socket_address.h"
#include "net/socket_compat.h"
#include "protocol/message_type.h"
#include "protocol/talvo_message.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kReceiveSize = 512;  // as the client receives
constexpr int kMaxTargets = 8;
constexpr int kWarmUpTrips = 100;
constexpr int kTimeoutSeconds = 5;

bool parseCount(std::string_view text, long max, long& out) {
  const char* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, out);
  return ec == std::errc() && ptr == end && out >= 1 && out <= max;
}

SOCKET connectTo(const net::Endpoint& target) {
  addrinfo hints{};
  hints.ai_family = target.ipv6 ? AF_INET6 : AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  addrinfo* addresses = nullptr;
  if (getaddrinfo(target.host.c_str(), std::to_string(target.port).c_str(), &hints, &addresses) !=
      0) {
    return INVALID_SOCKET;
  }
  SOCKET s = ::socket(addresses->ai_family, addresses->ai_socktype, addresses->ai_protocol);
  timeval limit{};
  limit.tv_sec = kTimeoutSeconds;
  if (s != INVALID_SOCKET &&
      (setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit) != 0 ||
       setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit) != 0 ||
       connect(s, addresses->ai_addr, addresses->ai_addrlen) == SOCKET_ERROR)) {
    closesocket(s);
    s = INVALID_SOCKET;
  }
  freeaddrinfo(addresses);
  return s;
}

// One round trip: the request sent, its echo received whole. Returns the
// time it took, or a negative value on failure (reported here).
long long roundTrip(SOCKET s, const std::vector<std::uint8_t>& request, const std::string& name) {
  std::uint8_t reply[kReceiveSize];
  const Clock::time_point start = Clock::now();
  if (send(s, request.data(), request.size(), 0) != static_cast<ssize_t>(request.size())) {
    std::fprintf(stderr, "round trip: send to %s failed: %s\n", name.c_str(),
                 std::strerror(WSAGetLastError()));
    return -1;
  }
  std::size_t got = 0;
  while (got < request.size()) {
    const ssize_t n = recv(s, reply + got, sizeof reply - got, 0);
    if (n <= 0) {
      const int error = WSAGetLastError();
      std::fprintf(stderr, "round trip: no reply from %s: %s\n", name.c_str(),
                   n == 0                                    ? "connection closed"
                   : error == EAGAIN || error == EWOULDBLOCK ? "none within 5 s"
                                                             : std::strerror(error));
      return -1;
    }
    got += static_cast<std::size_t>(n);
  }
  const Clock::time_point end = Clock::now();
  if (got != request.size() || std::memcmp(reply, request.data(), got) != 0) {
    std::fprintf(stderr, "round trip: %s answered %zu bytes, not the request's echo\n",
                 name.c_str(), got);
    return -1;
  }
  return std::chrono::duration_cast<std::chrono::nanoseconds>(end - start).count();
}

// The q-quantile of `times` by nearest rank (0 < q <= 1); reorders `times`.
long long quantile(std::vector<long long>& times, double q) {
  std::size_t rank = static_cast<std::size_t>(q * static_cast<double>(times.size()) + 0.999999);
  rank = std::clamp<std::size_t>(rank, 1, times.size()) - 1;
  std::nth_element(times.begin(), times.begin() + static_cast<std::ptrdiff_t>(rank), times.end());
  return times[rank];
}

}  // namespace

int main(int argc, char** argv) {
  long rounds = 0;
  long trips = 0;
  long blockSize = 0;
  if (argc < 5 || argc - 4 > kMaxTargets || !parseCount(argv[1], 100000, rounds) ||
      !parseCount(argv[2], 1000000, trips) || !parseCount(argv[3], trips, blockSize)) {
    std::fprintf(stderr,
                 "usage: talvo_round_trip ROUNDS TRIPS BLOCK ADDR:PORT...\n"
                 "  ROUNDS 1 to 100000, TRIPS 1 to 1000000, BLOCK 1 to TRIPS, 1 to %d targets\n",
                 kMaxTargets);
    return 2;
  }
  std::vector<net::Endpoint> targets;
  for (int i = 4; i < argc; ++i) {
    std::string why;
    const auto target = net::parseEndpoint(argv[i], &why);
    if (!target || target->port == 0) {
      std::fprintf(stderr, "talvo_round_trip: bad target '%s': %s\n", argv[i],
                   target ? "port 0" : why.c_str());
      return 2;
    }
    targets.push_back(*target);
  }

  TalvoMessage message;
  message.buildMessage(TALVO_MESSAGE_IMAGECOUNT, 0, nullptr, 0);
  const auto& buffer = message.bufferManager();
  const std::vector<std::uint8_t> request(buffer.data(), buffer.data() + buffer.size());

  WSADATA wsaData;
  if (WSAStartup(0x0202, &wsaData) != 0) {
    return 1;
  }
  std::vector<SOCKET> sockets;
  int status = 0;
  for (const net::Endpoint& target : targets) {
    const SOCKET s = connectTo(target);
    if (s == INVALID_SOCKET) {
      std::fprintf(stderr, "talvo_round_trip: cannot connect to %s: %s\n", target.text().c_str(),
                   std::strerror(WSAGetLastError()));
      status = 1;
      break;
    }
    sockets.push_back(s);
  }

  // Appends the times of `count` round trips to target `t` to `into`.
  const auto block = [&](std::size_t t, long count, std::vector<long long>& into) {
    for (long i = 0; i < count; ++i) {
      const long long ns = roundTrip(sockets[t], request, targets[t].text());
      if (ns < 0) {
        return false;
      }
      into.push_back(ns);
    }
    return true;
  };

  const std::size_t n = sockets.size();
  std::vector<std::vector<long long>> times(n);
  for (std::size_t t = 0; status == 0 && t < n; ++t) {
    times[t].reserve(static_cast<std::size_t>(std::max<long>(trips, kWarmUpTrips)));
    if (!block(t, kWarmUpTrips, times[t])) {
      status = 1;
    }
  }
  for (long round = 0; status == 0 && round < rounds; ++round) {
    for (auto& each : times) {
      each.clear();
    }
    for (long done = 0; status == 0 && done < trips; done += blockSize) {
      for (std::size_t k = 0; k < n; ++k) {
        const std::size_t t = (static_cast<std::size_t>(round) + k) % n;
        if (!block(t, std::min(blockSize, trips - done), times[t])) {
          status = 1;
          break;
        }
      }
    }
    for (std::size_t t = 0; status == 0 && t < n; ++t) {
      const long long p50 = quantile(times[t], 0.50);
      const long long p90 = quantile(times[t], 0.90);
      const long long p99 = quantile(times[t], 0.99);
      const long long max = *std::max_element(times[t].begin(), times[t].end());
      std::printf("round %ld target %zu p50 %lld p90 %lld p99 %lld max %lld\n", round, t, p50, p90,
                  p99, max);
    }
  }
  std::fflush(stdout);
  for (const SOCKET s : sockets) {
    shutdown(s, SD_SEND);
    closesocket(s);
  }
  WSACleanup();
  if (status == 0) {
    std::fprintf(stderr,
                 "round trip: %ld rounds of %ld to %zu targets in blocks of %ld, every reply "
                 "echoed\n",
                 rounds, trips, n, blockSize);
  }
  return status;
}
