#include "console/reply_reporter.h"

#include <cstdio>
#include <optional>
#include <string_view>

#include "protocol/message_table.h"
#include "protocol/message_type.h"
#include "protocol/talvo_message.h"
#include "protocol/wire_format.h"
#include "protocol/wire_header.h"

namespace {

constexpr const char* kSelf = "processTalvoMessage()";

// "processTalvoMessage(): received TALVO_MESSAGE_CONNECT", the start of a report.
void printReceived(const wire::MessageTypeInfo& info) {
  std::printf("%s: received %.*s", kSelf, static_cast<int>(info.constantName.size()),
              info.constantName.data());
}

}  // namespace

void processTalvoMessage(const std::uint8_t* reply) {
  if (reply == nullptr) {
    std::printf("%s: ERROR, Malformed message received.\n", kSelf);
    return;
  }
  // The header's fields, from the first 13 of the caller's bytes.
  const std::optional<wire::Header> header = wire::Header::parse({reply, wire::kHeaderSize});
  // The reply is read in place: the message borrows the caller's bytes for
  // the length of this call. The total is the header's claim, wrapping as an
  // unsigned 32-bit sum; a total of 0 cannot be borrowed.
  TalvoMessage message;
  const std::uint32_t total = header->length + message.headerSize;
  const bool borrowed = message.bufferManager().setBuffer(reply, total, false);
  if (!borrowed || !header->magicOk()) {
    std::printf("%s: ERROR, Malformed message received.\n", kSelf);
    return;
  }
  std::printf("Got Message this long: %i\n", static_cast<int>(total));

  // The value is read whatever the length and set flag say.
  const std::int32_t value = wire::readI32(message.bufferManager().data() + wire::kPayloadOffset);
  const wire::MessageTypeInfo* info = wire::findMessageType(header->type);
  if (info == nullptr) {
    return;
  }
  // NONE, the one named type without a value, is reported for a set flag of 0 or 1 only.
  if (!info->carriesValue) {
    if (header->setFlag <= 1) {
      printReceived(*info);
      std::fputs("\n", stdout);
    }
    return;
  }
  if (info->twoState) {
    // A state is reported only as 0 or 1; nothing is printed for another value.
    if (value == 0 || value == 1) {
      const std::string_view words = value == 1 ? info->reported.on : info->reported.off;
      printReceived(*info);
      std::printf(" // %.*s.\n", static_cast<int>(words.size()), words.data());
    }
    return;
  }
  printReceived(*info);
  if (info->code == TALVO_MESSAGE_INTERVAL) {
    std::printf(" // Period is %i ms.\n", static_cast<int>(value));
  } else {
    std::printf(" // Count is at %i.\n", static_cast<int>(value));
  }
}
