#include "net/network.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "net/platform.h"
#include "net/socket_address.h"

namespace net {

// Test names and failures show addresses and outcomes as text.
void PrintTo(const Endpoint& endpoint, std::ostream* out) {
  *out << endpoint.text();
}

void PrintTo(IoStatus status, std::ostream* out) {
  constexpr const char* kNames[] = {"Done", "WouldBlock", "Closed", "Failed"};
  *out << kNames[static_cast<int>(status)];
}

void PrintTo(ConnectStatus status, std::ostream* out) {
  constexpr const char* kNames[] = {"Connected", "Pending", "Failed"};
  *out << kNames[static_cast<int>(status)];
}

namespace {

// Polls one socket until it reports something. The limit only keeps a broken
// test from hanging.
PollEntry waitFor(const Socket& socket, bool read, bool write) {
  PollEntry entry{.socket = socket.handle(), .wantRead = read, .wantWrite = write};
  for (int i = 0; i < 100 && !entry.readable && !entry.writable && !entry.broken; ++i) {
    systemNetwork().poll(std::span(&entry, 1), 100);
  }
  return entry;
}

// A connected pair over loopback: `client` from startConnect, `server` accepted.
struct Pair {
  Socket client;
  Socket server;
};

void connectPair(const Listener& listener, Pair& pair) {
  const auto at = parseEndpoint(listener.address);
  ASSERT_TRUE(at) << listener.address;
  OutboundConnection outbound = systemNetwork().startConnect(*at);
  ASSERT_NE(outbound.result.status, ConnectStatus::Failed) << outbound.result.error;
  pair.client = std::move(outbound.socket);
  if (outbound.result.status == ConnectStatus::Pending) {
    ASSERT_TRUE(waitFor(pair.client, false, true).writable);
    const ConnectResult result = pair.client.finishConnect();
    ASSERT_EQ(result.status, ConnectStatus::Connected) << result.error;
  }
  ASSERT_TRUE(waitFor(listener.socket, true, false).readable);
  auto accepted = listener.socket.accept();
  ASSERT_TRUE(accepted);
  pair.server = std::move(accepted->socket);
  const auto peer = parseEndpoint(accepted->peer);
  ASSERT_TRUE(peer) << accepted->peer;
  EXPECT_EQ(peer->host, at->host);
  EXPECT_NE(peer->port, 0);
}

std::vector<std::uint8_t> receiveAll(const Socket& socket, std::size_t count) {
  std::vector<std::uint8_t> got;
  std::array<std::uint8_t, 65536> buffer{};
  while (got.size() < count && waitFor(socket, true, false).readable) {
    const IoResult result = socket.receiveSome(buffer);
    if (result.status != IoStatus::Done) {
      break;
    }
    got.insert(got.end(), buffer.begin(),
               buffer.begin() + static_cast<std::ptrdiff_t>(result.bytes));
  }
  return got;
}

// Each test has a listener on a free port of the loopback address of its
// family, and is skipped when the machine lacks that family.
class LoopbackTest : public testing::TestWithParam<Endpoint> {
 protected:
  void SetUp() override {
    try {
      listener_ = systemNetwork().openListener(GetParam());
    } catch (const SocketError& e) {
      if (e.familyUnavailable()) {
        GTEST_SKIP() << e.what();
      }
      throw;
    }
  }

  Listener listener_;
};

INSTANTIATE_TEST_SUITE_P(Families, LoopbackTest,
                         testing::Values(Endpoint{"127.0.0.1", 0, false}, Endpoint{"::1", 0, true}),
                         [](const auto& info) { return info.param.ipv6 ? "IPv6" : "IPv4"; });

TEST_P(LoopbackTest, ListensOnAFreePortAndAcceptsANonBlockingConnect) {
  const auto bound = parseEndpoint(listener_.address);
  ASSERT_TRUE(bound) << listener_.address;
  EXPECT_EQ(bound->host, GetParam().host);
  EXPECT_EQ(bound->ipv6, GetParam().ipv6);
  EXPECT_NE(bound->port, 0);
  // Nothing pending: the listener does not block.
  EXPECT_FALSE(listener_.socket.accept());

  Pair pair;
  ASSERT_NO_FATAL_FAILURE(connectPair(listener_, pair));
  // Asked again once connected, the outcome stays the same.
  EXPECT_EQ(pair.client.finishConnect().status, ConnectStatus::Connected);
}

TEST_P(LoopbackTest, RefusedConnectReportsItsError) {
  // A port held by a socket that does not listen refuses connections.
  sockaddr_storage address{};
  socklen_t length = 0;
  ASSERT_TRUE(detail::toSocketAddress(GetParam(), address, length));
  Socket idle(systemNetwork(), ::socket(address.ss_family, SOCK_STREAM, IPPROTO_TCP));
  ASSERT_NE(idle.handle(), kNoSocket);
  ASSERT_EQ(bind(idle.handle(), reinterpret_cast<const sockaddr*>(&address), length), 0);
  length = sizeof address;
  ASSERT_EQ(getsockname(idle.handle(), reinterpret_cast<sockaddr*>(&address), &length), 0);
  const auto at = detail::fromSocketAddress(address);
  ASSERT_NE(at.port, 0);

  OutboundConnection outbound = systemNetwork().startConnect(at);
  const Socket client = std::move(outbound.socket);
  ConnectResult result = outbound.result;
  if (result.status == ConnectStatus::Pending) {
    const PollEntry entry = waitFor(client, false, true);
    ASSERT_TRUE(entry.readable || entry.writable || entry.broken);
    result = client.finishConnect();
  } else {
    EXPECT_FALSE(client.isOpen());
  }
  EXPECT_EQ(result.status, ConnectStatus::Failed);
  EXPECT_TRUE(result.error.starts_with("connect: ")) << result.error;
  EXPECT_GT(result.error.size(), std::string("connect: ").size()) << result.error;
}

TEST_P(LoopbackTest, SendsAndReceivesWhatIsPossibleThenSeesTheEnd) {
  Pair pair;
  ASSERT_NO_FATAL_FAILURE(connectPair(listener_, pair));
  std::array<std::uint8_t, 16> small{};
  EXPECT_EQ(pair.server.receiveSome(small).status, IoStatus::WouldBlock);

  // The client sends until its socket takes no more; every byte arrives, in order.
  std::vector<std::uint8_t> chunk(65536);
  std::vector<std::uint8_t> sent;
  IoResult result{IoStatus::Done, 0, {}};
  for (std::uint32_t n = 0; result.status == IoStatus::Done && sent.size() < (256u << 20); ++n) {
    for (std::size_t i = 0; i < chunk.size(); ++i) {
      chunk[i] = static_cast<std::uint8_t>(n * 7 + i);
    }
    result = pair.client.sendSome(chunk);
    sent.insert(sent.end(), chunk.begin(),
                chunk.begin() + static_cast<std::ptrdiff_t>(result.bytes));
  }
  ASSERT_EQ(result.status, IoStatus::WouldBlock) << result.error;
  const std::vector<std::uint8_t> got = receiveAll(pair.server, sent.size());
  EXPECT_EQ(got.size(), sent.size());
  EXPECT_TRUE(got == sent);
  EXPECT_TRUE(waitFor(pair.client, false, true).writable);

  // An orderly close is the end of the stream.
  pair.client.close();
  EXPECT_FALSE(pair.client.isOpen());
  ASSERT_TRUE(waitFor(pair.server, true, false).readable);
  EXPECT_EQ(pair.server.receiveSome(small).status, IoStatus::Closed);
}

TEST_P(LoopbackTest, PeerSeesAResetAsAReset) {
  Pair pair;
  ASSERT_NO_FATAL_FAILURE(connectPair(listener_, pair));
  pair.server.reset();

  const PollEntry entry = waitFor(pair.client, true, false);
  ASSERT_TRUE(entry.readable || entry.broken);
  std::array<std::uint8_t, 16> buffer{};
  IoResult result = pair.client.receiveSome(buffer);
  if (result.status == IoStatus::Closed) {
    // Wine reports a reset to a read as the end of the stream; a send after
    // it sees the reset. An orderly close would take that send.
    result = pair.client.sendSome(buffer);
  }
  EXPECT_EQ(result.status, IoStatus::Failed);
  EXPECT_TRUE(result.reset) << result.error;
}

TEST_P(LoopbackTest, ConnectionsResetWhileQueuedDoNotHideTheOthers) {
  // Four connections wait to be accepted; the first and the third are reset
  // before the listener takes them. One round of accepts takes both live ones.
  const auto at = parseEndpoint(listener_.address);
  ASSERT_TRUE(at) << listener_.address;
  std::array<Socket, 4> clients;
  std::vector<std::string> live;
  for (std::size_t i = 0; i < clients.size(); ++i) {
    OutboundConnection outbound = systemNetwork().startConnect(*at);
    ASSERT_NE(outbound.result.status, ConnectStatus::Failed) << outbound.result.error;
    clients[i] = std::move(outbound.socket);
    if (outbound.result.status == ConnectStatus::Pending) {
      ASSERT_TRUE(waitFor(clients[i], false, true).writable);
      ASSERT_EQ(clients[i].finishConnect().status, ConnectStatus::Connected);
    }
    if (i % 2 == 1) {
      sockaddr_storage local{};
      socklen_t length = sizeof local;
      ASSERT_EQ(getsockname(clients[i].handle(), reinterpret_cast<sockaddr*>(&local), &length), 0);
      live.push_back(detail::fromSocketAddress(local).text());
    }
  }
  clients[0].reset();
  clients[2].reset();

  ASSERT_TRUE(waitFor(listener_.socket, true, false).readable);
  std::vector<Socket> accepted;
  std::vector<std::string> peers;
  while (auto connection = listener_.socket.accept()) {
    accepted.push_back(std::move(connection->socket));
    peers.push_back(connection->peer);
  }
  // Linux hands over the reset ones too; only the live ones must be there.
  for (const std::string& peer : live) {
    EXPECT_TRUE(std::ranges::find(peers, peer) != peers.end())
        << peer << " not accepted; accepted: " << testing::PrintToString(peers);
  }
}

}  // namespace
}  // namespace net
