// A server that only echoes: every byte a client sends comes straight back.
// It stands beside talvoW6Sim in the end-to-end benchmark to show what a
// client reaches when the server costs next to nothing: one thread per
// connection, blocking reads and writes.
//
//   talvo_echo_server [PORT]      (default 0: a free port)
//
// Listens on 127.0.0.1 only. The first line of standard output, flushed at
// once, is "talvo_echo_server listening on 127.0.0.1:PORT". Runs until it is
// stopped by a signal.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "net/socket_compat.h"

namespace {

void echo(SOCKET s) {
  char buffer[4096];
  while (true) {
    const int got = static_cast<int>(recv(s, buffer, sizeof buffer, 0));
    if (got <= 0) {
      break;
    }
    for (int done = 0; done < got;) {
      const int put = static_cast<int>(send(s, buffer + done, got - done, 0));
      if (put <= 0) {
        closesocket(s);
        return;
      }
      done += put;
    }
  }
  closesocket(s);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 2) {
    std::fputs("usage: talvo_echo_server [PORT]\n", stderr);
    return 2;
  }
  const long port = argc == 2 ? std::strtol(argv[1], nullptr, 10) : 0;
  if (port < 0 || port > 65535) {
    std::fputs("talvo_echo_server: port out of range\n", stderr);
    return 2;
  }
  // Also makes a send to a client that is gone fail instead of raising SIGPIPE.
  WSADATA wsaData;
  if (WSAStartup(0x0202, &wsaData) != 0) {
    std::fputs("talvo_echo_server: cannot start the socket library\n", stderr);
    return 1;
  }

  const SOCKET listener = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  socklen_t length = sizeof address;
  if (listener == INVALID_SOCKET ||
      bind(listener, reinterpret_cast<sockaddr*>(&address), length) == SOCKET_ERROR ||
      listen(listener, 64) == SOCKET_ERROR ||
      getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) == SOCKET_ERROR) {
    std::fprintf(stderr, "talvo_echo_server: cannot listen: error %d\n", WSAGetLastError());
    return 1;
  }
  std::printf("talvo_echo_server listening on 127.0.0.1:%u\n", ntohs(address.sin_port));
  std::fflush(stdout);

  const int on = 1;
  int failures = 0;
  while (true) {
    const SOCKET s = accept(listener, nullptr, nullptr);
    if (s == INVALID_SOCKET) {
      // A connection aborted before it was taken leaves the listener as it
      // was; only a listener that keeps failing ends the server.
      if (++failures == 100) {
        std::fprintf(stderr, "talvo_echo_server: accept failed: error %d\n", WSAGetLastError());
        return 1;
      }
      continue;
    }
    failures = 0;
    // Small replies leave at once, as the simulator's do.
    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on);
    std::thread(echo, s).detach();
  }
}
