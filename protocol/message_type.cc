#include "protocol/message_type.h"

#include "protocol/message_table.h"

const char* messageTypeName(std::uint16_t type) {
  const wire::MessageTypeInfo* info = wire::findMessageType(type);
  // The table's names are string literals, so each ends in a NUL.
  return info != nullptr ? info->constantName.data() : nullptr;
}
