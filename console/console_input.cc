#include "console/console_input.h"

#include <cstdio>

#include "console/terminal.h"

namespace {

// Reads standard input up to the next line feed into `line`, without it. The
// C library's own stream is all this needs: NUL and any other byte are kept,
// and nothing of the C++ streams is set up at start. False when input ended
// (or failed) before any byte of a line.
bool readPlainLine(std::string& line) {
  line.clear();
  int c = 0;
  while ((c = std::getc(stdin)) != EOF) {
    if (c == '\n') {
      // A carriage return before the line feed belongs to the line end.
      if (!line.empty() && line.back() == '\r') {
        line.pop_back();
      }
      return true;
    }
    line.push_back(static_cast<char>(c));
  }
  // A last line without its line end is still a line.
  return !line.empty();
}

}  // namespace

bool readCommandLine(const char* prompt, std::string& line) {
  switch (terminal::readEditedLine(prompt, line)) {
    case terminal::LineRead::kLine:
      return true;
    case terminal::LineRead::kEnd:
      return false;
    case terminal::LineRead::kNotInteractive:
      break;
  }
  std::fputs(prompt, stdout);
  std::fflush(stdout);
  return readPlainLine(line);
}

void waitForAnyKey() {
  std::fflush(stdout);
  if (!terminal::waitForKeyPress()) {
    std::getc(stdin);
  }
}
