#ifndef TALVO_NET_IO_RESULT_H_
#define TALVO_NET_IO_RESULT_H_

// What a connect, a send or a receive on a non-blocking socket came to.

#include <cstddef>
#include <string>

namespace net {

enum class ConnectStatus { Connected, Pending, Failed };

struct ConnectResult {
  ConnectStatus status = ConnectStatus::Pending;
  std::string error;  // for Failed
};

enum class IoStatus { Done, WouldBlock, Closed, Failed };

struct IoResult {
  IoStatus status;
  std::size_t bytes = 0;
  std::string error;   // for Failed
  bool reset = false;  // Failed because the peer reset the connection
};

}  // namespace net

#endif  // TALVO_NET_IO_RESULT_H_
