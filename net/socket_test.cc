/*
 * Tests that moving a Socket leaves the source closed, and that only destroying the last owner
 * closes the connection, which the remote end sees as an orderly close.
 */
#include "net/socket.h"

#include <gtest/gtest.h>

#include <utility>

#include "net/fake_network.h"
#include "net/network.h"

namespace net {
namespace {

TEST(Socket, IsMoveOnlyAndClosesWhatItOwns) {
  FakeNetwork network;
  Listener listener = network.openListener({"127.0.0.1", 0, false});
  FakeNetwork::Remote remote = network.connect(listener.address);
  auto accepted = listener.socket.accept();
  ASSERT_TRUE(accepted);
  Socket first = std::move(accepted->socket);
  EXPECT_FALSE(accepted->socket.isOpen());
  {
    Socket second = std::move(first);
    EXPECT_FALSE(first.isOpen());
    EXPECT_TRUE(second.isOpen());
    EXPECT_FALSE(remote.closed());
  }
  // Leaving the scope destroyed `second`, the only open owner, while `first` and the accepted slot
  // were already empty.
  EXPECT_TRUE(remote.closed());
  EXPECT_FALSE(remote.wasReset());
}

}  // namespace
}  // namespace net
