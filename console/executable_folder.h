#ifndef TALVO_CONSOLE_EXECUTABLE_FOLDER_H_
#define TALVO_CONSOLE_EXECUTABLE_FOLDER_H_

#include <string>

namespace terminal {

// The folder of the running executable, ending in '/'; empty when it cannot
// be found. The client finds the line editor module relative to it.
std::string executableFolder();

}  // namespace terminal

#endif  // TALVO_CONSOLE_EXECUTABLE_FOLDER_H_
