/*
 * Turns a CloseReason into the words of the close line, adding `detail` after a colon for the
 * reasons that carry one and returning the detail alone for the two that have no words of their
 * own.
 */
#include "simulator/close_reason.h"

namespace sim {

std::string closeReasonText(CloseReason reason, std::string_view detail) {
  switch (reason) {
    case CloseReason::PeerClosed:
      return "peer closed";
    case CloseReason::FaultClose:
      return "fault close";
    case CloseReason::FaultReset:
      return "fault reset";
    case CloseReason::FaultDropAfter:
      return "fault drop-after";
    case CloseReason::FramingError:
      return "framing error: " + std::string(detail);
    // Both break out of the switch, so their text is the detail by itself, from the return below.
    case CloseReason::ReplayMiss:
    case CloseReason::ReceiveFailed:
      break;
    case CloseReason::CableUnplugged:
      return "cable unplugged";
    case CloseReason::ConnectionLimit:
      return "connection limit";
    case CloseReason::ConnectionLost:
      return "connection lost";
    case CloseReason::SendFailed:
      return "send failed";
    case CloseReason::Shutdown:
      return "shutdown";
    case CloseReason::UpstreamClosed:
      return "upstream closed";
    case CloseReason::UpstreamReset:
      return "upstream reset";
    case CloseReason::UpstreamUnreachable:
      return "upstream unreachable: " + std::string(detail);
    case CloseReason::UpstreamLost:
      return "upstream lost: " + std::string(detail);
    case CloseReason::UpstreamSilent:
      return "upstream silent after the client's end";
  }
  // Reached by the two reasons that break above, or by a value no case names; a default empty
  // detail gives an empty string here.
  return std::string(detail);
}

}  // namespace sim
