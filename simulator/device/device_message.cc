/*
 * Converts a decoded wire frame into the Command the device model handles, and turns a model Reply
 * into the wire bytes sent back.
 */
#include "simulator/device/device_message.h"

#include "protocol/message_encoder.h"
#include "protocol/wire_format.h"

namespace sim {

Command commandFromFrame(const wire::Frame& frame) {
  Command command{frame.header().type, std::nullopt};
  const auto payload = frame.payload();
  if (frame.header().setFlag == 1 && payload.size() == wire::kValueSize) {
    command.value = wire::readI32(payload.data());
  }
  return command;
}

std::vector<std::uint8_t> encodeReply(const Reply& reply) {
  return wire::encodeMessage(reply.type, reply.value ? 1 : 0, reply.value);
}

}  // namespace sim
