#ifndef TALVO_NET_NAME_LOOKUP_H_
#define TALVO_NET_NAME_LOOKUP_H_

// Host names and service names looked up, for the tools that take an address
// as the client does: a host name or numeric address and a port number or
// service name.

#include <string>
#include <vector>

#include "net/socket_address.h"

namespace net {

// The numeric addresses that `host` and `service` stand for as a TCP
// endpoint, in the resolver's order, each once. Throws SocketError when the
// resolver finds nothing; its text names the resolver's code as the client
// prints it: "getaddrinfo failed: -2 (Name or service not known)".
std::vector<Endpoint> lookUpEndpoints(const std::string& host, const std::string& service);

}  // namespace net

#endif  // TALVO_NET_NAME_LOOKUP_H_
