// POSIX side of record_file.h: the signal that a file-size limit raises.

#include <signal.h>

#include "simulator/traffic/record_file.h"

namespace sim {

void ignoreFileSizeLimitSignal() {
  signal(SIGXFSZ, SIG_IGN);
}

}  // namespace sim
