/*
 * Resolves a host and a service through getaddrinfo into the distinct IPv4 and IPv6 TCP endpoints
 * it returns, and throws SocketError when nothing usable comes back.
 */
#include "net/name_lookup.h"

#include <algorithm>

#include "net/platform.h"
#include "net/socket.h"

namespace net {

std::vector<Endpoint> lookUpEndpoints(const std::string& host, const std::string& service) {
  startSockets();
  // Read as C strings, the texts would end at a NUL.
  if (host.find('\0') != std::string::npos || service.find('\0') != std::string::npos) {
    throw SocketError("getaddrinfo: a name with a NUL byte");
  }
  // Either address family, TCP only.
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  addrinfo* found = nullptr;
  const int code = getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
  if (code != 0) {
    throw SocketError("getaddrinfo failed: " + std::to_string(code) + " (" +
                      detail::resolverErrorText(code) + ")");
  }
  std::vector<Endpoint> endpoints;
  // Other families are skipped; each address is copied into a sockaddr_storage, at most its size,
  // for fromSocketAddress.
  for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
    if (a->ai_family != AF_INET && a->ai_family != AF_INET6) {
      continue;
    }
    sockaddr_storage address{};
    std::copy_n(reinterpret_cast<const char*>(a->ai_addr),
                std::min<std::size_t>(a->ai_addrlen, sizeof address),
                reinterpret_cast<char*>(&address));
    const Endpoint endpoint = detail::fromSocketAddress(address);
    // The resolver can list one address more than once; the first keeps its place in the order.
    if (std::find(endpoints.begin(), endpoints.end(), endpoint) == endpoints.end()) {
      endpoints.push_back(endpoint);
    }
  }
  // The list is freed before the empty check, so the throw below does not leak it.
  freeaddrinfo(found);
  if (endpoints.empty()) {
    throw SocketError("getaddrinfo: no IPv4 or IPv6 address for " + host);
  }
  return endpoints;
}

}  // namespace net
