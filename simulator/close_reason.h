#ifndef TALVO_SIMULATOR_CLOSE_REASON_H_
#define TALVO_SIMULATOR_CLOSE_REASON_H_

#include <string>
#include <string_view>

namespace sim {

// Why a client's connection was closed. Each has its words for the traffic
// log's close line (see closeReasonText); a reason that carries a detail
// (an error's words) shows it as noted. The connection's session decides
// which one a connection ends for, the server's reports included; only the
// two refusals at accept, before a session exists, are the server's alone.
enum class CloseReason {
  // The session's own.
  PeerClosed,      // "peer closed": the client finished sending
  FaultClose,      // "fault close": the close fault, at accept
  FaultReset,      // "fault reset": the reset fault, on a request
  FaultDropAfter,  // "fault drop-after": every reply drop-after allows is made
  FramingError,    // "framing error: DETAIL", DETAIL the decoder's error
  ReplayMiss,      // DETAIL: the replay table's words for the request (replayMissReason)
  // The server's: refused at accept, or what happened on the socket.
  CableUnplugged,   // "cable unplugged": the control command, or accepted while unplugged
  ConnectionLimit,  // "connection limit": accepted with every place taken
  ConnectionLost,   // "connection lost": hung up or failed while not read from
  ReceiveFailed,    // DETAIL: the socket's error
  SendFailed,       // "send failed"
  Shutdown,         // "shutdown": the simulator stops
  // The real server's end, as the upstream link saw it.
  UpstreamClosed,       // "upstream closed"
  UpstreamReset,        // "upstream reset"
  UpstreamUnreachable,  // "upstream unreachable: DETAIL"
  UpstreamLost,         // "upstream lost: DETAIL", DETAIL the socket's error
  UpstreamSilent,       // "upstream silent after the client's end"
};

// The words of `reason`, with `detail` where it has one.
std::string closeReasonText(CloseReason reason, std::string_view detail = {});

}  // namespace sim

#endif  // TALVO_SIMULATOR_CLOSE_REASON_H_
