/*
 * Checks that one readable poll of a ListeningPort accepts every waiting connection except one
 * reset while waiting.
 */
#include "net/listening_port.h"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "net/fake_network.h"

namespace net {
namespace {

TEST(ListeningPort, TakesEveryWaitingConnectionButTheFailedOnes) {
  FakeNetwork network;
  std::vector<std::string> peers;
  ListeningPort port(
      network.openListener({"127.0.0.1", 0, false}),
      [&](AcceptedConnection connection, LoopTime) { peers.push_back(connection.peer); });
  std::vector<FakeNetwork::Remote> remotes;
  for (int i = 0; i < 4; ++i) {
    remotes.push_back(network.connect(port.address()));
  }
  // Four connect and one is reset before accept, so three reach the callback.
  remotes[1].reset();  // reset while it waited

  std::array<PollEntry, 1> entries{port.pollEntry()};
  network.poll(entries, 5);
  EXPECT_EQ(network.lastTimeoutMs(), 5);
  ASSERT_TRUE(entries[0].readable);
  dispatchPolled(entries, LoopTime{});
  EXPECT_EQ(peers.size(), 3u) << testing::PrintToString(peers);

  entries = {port.pollEntry()};
  network.poll(entries, 0);
  // Every waiting connection was taken, so the next poll finds nothing pending.
  EXPECT_FALSE(entries[0].readable);
}

}  // namespace
}  // namespace net
