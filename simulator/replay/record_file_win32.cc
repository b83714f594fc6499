// Windows side of record_file.h: a write past a limit just fails.

#include "simulator/replay/record_file.h"

namespace sim {

void ignoreFileSizeLimitSignal() {}

}  // namespace sim
