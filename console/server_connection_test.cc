#include "console/server_connection.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

// Starts the socket library for each test and releases it at the end: on
// Windows no socket can be made before it is started.
class SocketsStarted : public testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(WSAStartup(0x0202, &data_), 0); }
  void TearDown() override { WSACleanup(); }

 private:
  WSADATA data_{};
};

class ConnectToFirstAddress : public SocketsStarted {};
class TeardownConnection : public SocketsStarted {};

// A loopback TCP socket bound to a free port; listening only when asked, so
// that a connection to an unlistened one is refused.
struct LoopbackPort {
  LoopbackPort(int family, bool listening) : socket(::socket(family, SOCK_STREAM, 0)) {
    if (socket == INVALID_SOCKET) return;
    if (family == AF_INET6) {
      sockaddr_in6 a{};
      a.sin6_family = AF_INET6;
      a.sin6_addr.s6_addr[15] = 1;  // ::1
      bound = bind(socket, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    } else {
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      bound = bind(socket, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    }
    socklen_t length = sizeof address;
    getsockname(socket, reinterpret_cast<sockaddr*>(&address), &length);
    addressLength = length;
    if (bound && listening) listen(socket, 4);
  }
  ~LoopbackPort() { closesocket(socket); }
  addrinfo entry(addrinfo* next) {
    addrinfo a{};
    a.ai_family = address.ss_family;
    a.ai_socktype = SOCK_STREAM;
    a.ai_protocol = IPPROTO_TCP;
    a.ai_addr = reinterpret_cast<sockaddr*>(&address);
    a.ai_addrlen = static_cast<decltype(a.ai_addrlen)>(addressLength);
    a.ai_next = next;
    return a;
  }
  SOCKET socket;
  bool bound = false;
  sockaddr_storage address{};
  socklen_t addressLength = 0;
};

TEST_F(ConnectToFirstAddress, SkipsAddressesThatRefuseUntilOneAccepts) {
  LoopbackPort refusing6(AF_INET6, false);
  if (!refusing6.bound) GTEST_SKIP() << "no IPv6 loopback here";
  LoopbackPort refusing4(AF_INET, false);
  LoopbackPort listening(AF_INET, true);
  ASSERT_TRUE(refusing4.bound && listening.bound);

  addrinfo third = listening.entry(nullptr);
  addrinfo second = refusing4.entry(&third);
  addrinfo first = refusing6.entry(&second);
  const ConnectAttempt attempt = connectToFirstAddress(&first);
  ASSERT_NE(attempt.socket, INVALID_SOCKET);
  EXPECT_TRUE(attempt.socketCreated);

  sockaddr_storage peer{};
  socklen_t peerLength = sizeof peer;
  ASSERT_EQ(getpeername(attempt.socket, reinterpret_cast<sockaddr*>(&peer), &peerLength), 0);
  EXPECT_EQ(peerLength, listening.addressLength);
  EXPECT_EQ(std::memcmp(&peer, &listening.address, peerLength), 0);
  closesocket(attempt.socket);
}

TEST_F(ConnectToFirstAddress, ReportsWhetherAnySocketCouldBeCreated) {
  LoopbackPort refusing(AF_INET, false);
  ASSERT_TRUE(refusing.bound);
  addrinfo refused = refusing.entry(nullptr);
  const ConnectAttempt none = connectToFirstAddress(&refused);
  EXPECT_EQ(none.socket, INVALID_SOCKET);
  EXPECT_TRUE(none.socketCreated);

  addrinfo unsupported = refusing.entry(nullptr);
  unsupported.ai_family = -1;  // no socket can be made for this family
  const ConnectAttempt noSocket = connectToFirstAddress(&unsupported);
  EXPECT_EQ(noSocket.socket, INVALID_SOCKET);
  EXPECT_FALSE(noSocket.socketCreated);
  EXPECT_NE(noSocket.socketError, 0);
}

TEST_F(TeardownConnection, LeavesNoHandleToReuse) {
  // The system's codes for a shutdown of a socket that never connected and
  // for one of no socket at all (ENOTCONN and EBADF on POSIX, WSAENOTCONN
  // and WSAENOTSOCK on Windows).
  const SOCKET unconnected = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_NE(unconnected, INVALID_SOCKET);
  ASSERT_EQ(shutdown(unconnected, SD_SEND), SOCKET_ERROR);
  const int notConnected = WSAGetLastError();
  closesocket(unconnected);
  ASSERT_EQ(shutdown(INVALID_SOCKET, SD_SEND), SOCKET_ERROR);
  const int noSocket = WSAGetLastError();
  ASSERT_NE(notConnected, noSocket);

  // Each teardown releases the socket library once, as after a connection
  // made by connectToServer; two more starts keep it running for the test.
  WSADATA data;
  ASSERT_EQ(WSAStartup(0x0202, &data), 0);
  ASSERT_EQ(WSAStartup(0x0202, &data), 0);
  CServerConnection connection;
  connection.socket = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_NE(connection.socket, INVALID_SOCKET);

  testing::internal::CaptureStdout();
  teardownConnection(connection);  // never connected: shutdown reports that
  EXPECT_EQ(connection.socket, INVALID_SOCKET);
  // A new socket may now get the number the old one had; a second teardown
  // must fail on its own and leave that socket open.
  const SOCKET reused = ::socket(AF_INET, SOCK_STREAM, 0);
  teardownConnection(connection);
  const std::string printed = testing::internal::GetCapturedStdout();
  EXPECT_EQ(printed, "shutdown failed: " + std::to_string(notConnected) +
                         "\nshutdown failed: " + std::to_string(noSocket) + "\n");
  EXPECT_EQ(send(connection.socket, "x", 1, 0), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), noSocket);
  ASSERT_NE(reused, INVALID_SOCKET);
  int type = 0;
  socklen_t typeLength = sizeof type;
  EXPECT_EQ(getsockopt(reused, SOL_SOCKET, SO_TYPE, reinterpret_cast<char*>(&type), &typeLength), 0)
      << "the reused socket was closed";
  EXPECT_EQ(type, SOCK_STREAM);
  closesocket(reused);
}

}  // namespace
