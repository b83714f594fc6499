#ifndef TALVO_NET_SOCKET_ADDRESS_H_
#define TALVO_NET_SOCKET_ADDRESS_H_

// Numeric socket addresses as text: "127.0.0.1:2020", "[::1]:2020". Nothing
// is ever looked up by name.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace net {

// A numeric host address and a port. IPv6 addresses are written in brackets:
// "[::1]:2020".
struct Endpoint {
  std::string host;
  std::uint16_t port = 0;
  bool ipv6 = false;

  // "host:port", or "[host]:port" for IPv6.
  std::string text() const;
  friend bool operator==(const Endpoint&, const Endpoint&) = default;
};

// True when `host` is a numeric address of the family.
bool isNumericAddress(const std::string& host, bool ipv6);

// Whether the address is the unspecified one (0.0.0.0, ::, in any of their
// spellings), or a loopback address (127.0.0.0/8, ::1). False for an
// address that is not numeric.
bool isUnspecified(const Endpoint& at);
bool isLoopback(const Endpoint& at);

// Whether a connection to `to` reaches a listener bound to `listener`: the
// same port and family, and the same address or, for a listener on the
// unspecified address (0.0.0.0, ::), a loopback or unspecified address.
// The machine's other addresses are not known here.
bool reaches(const Endpoint& to, const Endpoint& listener);

// Parses "ADDR:PORT", or "[ADDR]:PORT" for IPv6, with a numeric address and
// a port from 0 to 65535. On bad text returns nullopt and, when `why` is
// given, stores there what is wrong ("port must be 0 to 65535").
std::optional<Endpoint> parseEndpoint(std::string_view text, std::string* why = nullptr);

}  // namespace net

#endif  // TALVO_NET_SOCKET_ADDRESS_H_
