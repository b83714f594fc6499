// Windows side of record_file.h: a write past a limit just fails.

#include "simulator/traffic/record_file.h"

namespace sim {

void ignoreFileSizeLimitSignal() {}

}  // namespace sim
