// Feeds arbitrary text (any bytes, NUL included) to the address parser: it
// either accepts a numeric address and a port whose text parses back to the
// same, or says why it does not.

#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_support.h"
#include "net/socket_address.h"

using fuzz::require;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::string why;
  const auto endpoint = net::parseEndpoint(text, &why);
  if (!endpoint) {
    require(!why.empty());
    return 0;
  }
  require(!endpoint->host.empty());
  require(endpoint->host.find('\0') == std::string::npos);
  require(net::isNumericAddress(endpoint->host, endpoint->ipv6));
  require(endpoint->text().size() <= size);
  const auto again = net::parseEndpoint(endpoint->text());
  require(again && *again == *endpoint);
  return 0;
}
