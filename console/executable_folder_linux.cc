// Linux: the running executable is named by /proc/self/exe.
#include <limits.h>
#include <unistd.h>

#include <cstddef>
#include <string>

#include "console/executable_folder.h"

namespace terminal {

std::string executableFolder() {
  char path[PATH_MAX];
  const ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
  if (length <= 0) {
    return {};
  }
  std::string folder(path, static_cast<std::size_t>(length));
  folder.erase(folder.rfind('/') + 1);
  return folder;
}

}  // namespace terminal
