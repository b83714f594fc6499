#include "protocol/message_type.h"

#include "protocol/message_table.h"

namespace {

// Whether each constant name ends in a NUL, as a whole string literal does.
consteval bool constantNamesEndInNul() {
  for (const wire::MessageTypeInfo& info : wire::kMessageTypes) {
    if (info.constantName.data()[info.constantName.size()] != '\0') {
      return false;
    }
  }
  return true;
}

static_assert(constantNamesEndInNul(),
              "messageTypeName hands out each constant name as a C string");

}  // namespace

const char* messageTypeName(std::uint16_t type) {
  const wire::MessageTypeInfo* info = wire::findMessageType(type);
  return info != nullptr ? info->constantName.data() : nullptr;
}
