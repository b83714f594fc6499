#ifndef TALVO_NET_PLATFORM_H_
#define TALVO_NET_PLATFORM_H_

// For net/'s own files only: the common socket names, address conversions,
// and the few pieces each platform provides in platform_posix.cc or
// platform_win32.cc. Everything else is written once on top of them.

#include <span>
#include <string>

#include "net/poll.h"
#include "net/socket_address.h"
#include "net/socket_compat.h"

namespace net::detail {

// Address conversions (socket_address.cc). False when `at.host` is not a
// numeric address of its family.
bool toSocketAddress(const Endpoint& at, sockaddr_storage& address, socklen_t& length);
Endpoint fromSocketAddress(const sockaddr_storage& address);

// Per platform.

// "what: the system's text for `error`".
std::string errorText(const std::string& what, int error);
// The text for a code that getaddrinfo returned.
std::string resolverErrorText(int code);

// A new TCP socket of the family, non-blocking and not inherited by child
// processes; INVALID_SOCKET with the error in WSAGetLastError on failure.
SOCKET openSocket(int family);
// Makes an accepted socket non-blocking and not inherited; false on failure.
bool adoptAccepted(SOCKET socket);
// Socket options a listener needs before it binds.
void prepareListener(SOCKET listener);

// Kinds of error code.
bool wouldBlock(int error);
bool interrupted(int error);
bool connectPending(int error);  // a non-blocking connect goes on in the background
bool notConnected(int error);
bool connectionReset(int error);
// accept failed for the pending connection it took off the queue (reset or
// aborted by its peer while it waited), not for the listener.
bool pendingConnectionFailed(int error);
bool familyUnavailable(int error);  // no such address family or local address

// Network::poll of the system's sockets.
void pollSockets(std::span<PollEntry> entries, int timeoutMs);

}  // namespace net::detail

#endif  // TALVO_NET_PLATFORM_H_
