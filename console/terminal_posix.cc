// POSIX terminals: lines through the line editor module, key presses through
// termios.
#include <dlfcn.h>
#include <errno.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <iterator>
#include <string>

#include "console/executable_folder.h"
#include "console/line_editor_posix.h"
#include "console/terminal.h"
#include "console/terminal_posix.h"

namespace terminal {
namespace {

// The line editor of the run: the module is loaded at the first edited read,
// and only when standard input and output are a terminal. Without the module
// the client reads plain lines, as from a pipe.
class LineEditor {
 public:
  LineEditor() = default;
  LineEditor(const LineEditor&) = delete;
  LineEditor& operator=(const LineEditor&) = delete;
  ~LineEditor() {
    if (interactive_) {
      close_();
    }
  }

  LineRead read(const char* prompt, std::string& line) {
    if (!opened_) {
      opened_ = true;
      interactive_ = open();
    }
    if (!interactive_) {
      return LineRead::kNotInteractive;
    }
    // libedit writes the prompt through the same stdout stream; what the run
    // printed before must reach the terminal first.
    std::fflush(stdout);
    int count = 0;
    const char* text = read_(prompt, &count);
    if (text == nullptr) {
      // Ctrl-D on an empty line leaves the cursor behind the prompt; what
      // follows starts on a line of its own.
      std::fputs("\n", stdout);
      return LineRead::kEnd;
    }
    line.assign(text, static_cast<std::size_t>(count));
    if (!line.empty() && line.back() == '\n') {
      line.pop_back();
    }
    return LineRead::kLine;
  }

 private:
  bool open() {
    if (isatty(STDIN_FILENO) == 0 || isatty(STDOUT_FILENO) == 0) {
      return false;
    }
    void* module = loadModule();
    if (module == nullptr) {
      return false;
    }
    const auto open =
        reinterpret_cast<TalvoLineEditorOpen>(dlsym(module, "talvo_line_editor_open"));
    read_ = reinterpret_cast<TalvoLineEditorRead>(dlsym(module, "talvo_line_editor_read"));
    close_ = reinterpret_cast<TalvoLineEditorClose>(dlsym(module, "talvo_line_editor_close"));
    if (open == nullptr || read_ == nullptr || close_ == nullptr || !open()) {
      dlclose(module);
      return false;
    }
    return true;
  }

  // The module beside the executable (the build tree), else where the
  // packages install it relative to the executable's folder.
  static void* loadModule() {
    const std::string folder = executableFolder();
    if (folder.empty()) {
      return nullptr;
    }
    for (const char* below : {"", TALVO_LINE_EDITOR_DIR "/"}) {
      const std::string candidate = folder + below + TALVO_LINE_EDITOR_MODULE;
      if (void* module = dlopen(candidate.c_str(), RTLD_NOW | RTLD_LOCAL)) {
        return module;
      }
    }
    return nullptr;
  }

  bool opened_ = false;  // whether standard input and output were looked at
  bool interactive_ = false;
  TalvoLineEditorRead read_ = nullptr;
  TalvoLineEditorClose close_ = nullptr;
};

// What the signal handlers of the key wait work with.
constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGTSTP};
int gKeyFd = -1;
termios gFound;    // the settings as the wait found them
termios gKeyMode;  // single keys, no echo
bool gHandled[std::size(kSignals)];
volatile sig_atomic_t gKeyModeActive = 0;

termios keyModeOf(const termios& found) {
  termios mode = found;
  // Signal keys stay signal keys; everything else, flow control and the
  // literal-next key included, is a key press.
  mode.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | IEXTEN);
  mode.c_iflag &= ~static_cast<tcflag_t>(IXON);
  mode.c_cc[VMIN] = 1;
  mode.c_cc[VTIME] = 0;
  return mode;
}

void onSignal(int signal);

void handle(int signal) {
  struct sigaction action = {};
  action.sa_handler = onSignal;
  sigemptyset(&action.sa_mask);
  for (const int other : kSignals) {
    sigaddset(&action.sa_mask, other);
  }
  sigaction(signal, &action, nullptr);
}

void setDefault(int signal) {
  struct sigaction action = {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  sigaction(signal, &action, nullptr);
}

// Puts the found settings back, then lets the signal do what it does by
// default. Only async-signal-safe calls.
void onSignal(int signal) {
  const int savedErrno = errno;
  tcsetattr(gKeyFd, TCSANOW, &gFound);
  setDefault(signal);
  raise(signal);  // pending while this handler runs
  sigset_t pending;
  sigemptyset(&pending);
  sigaddset(&pending, signal);
  // Delivered here: the process ends, or stops until it is continued.
  sigprocmask(SIG_UNBLOCK, &pending, nullptr);
  // Continued after a stop: the settings may have been changed meanwhile.
  handle(signal);
  if (gKeyModeActive != 0 && tcgetattr(gKeyFd, &gFound) == 0) {
    gKeyMode = keyModeOf(gFound);
    tcsetattr(gKeyFd, TCSANOW, &gKeyMode);
  }
  errno = savedErrno;
}

}  // namespace

LineRead readEditedLine(const char* prompt, std::string& line) {
  static LineEditor editor;
  return editor.read(prompt, line);
}

bool waitForKeyPress() {
  return waitForKeyOn(STDIN_FILENO);
}

bool waitForKeyOn(int fd) {
  termios found;
  if (isatty(fd) == 0 || tcgetattr(fd, &found) != 0) {
    return false;
  }
  gKeyFd = fd;
  gFound = found;
  gKeyMode = keyModeOf(found);
  // Only signals whose default action would end or stop the process; one that
  // is ignored or has a handler of its own is left as it is.
  for (std::size_t i = 0; i < std::size(kSignals); ++i) {
    struct sigaction previous;
    gHandled[i] = sigaction(kSignals[i], nullptr, &previous) == 0 &&
                  (previous.sa_flags & SA_SIGINFO) == 0 && previous.sa_handler == SIG_DFL;
    if (gHandled[i]) {
      handle(kSignals[i]);
    }
  }

  gKeyModeActive = 1;
  tcsetattr(fd, TCSANOW, &gKeyMode);
  unsigned char key = 0;
  ssize_t got = 0;
  do {
    got = read(fd, &key, 1);
  } while (got < 0 && errno == EINTR);
  // A key such as an arrow sends several bytes; none of them is left over
  // for whatever reads the terminal next.
  tcflush(fd, TCIFLUSH);
  gKeyModeActive = 0;
  tcsetattr(fd, TCSANOW, &gFound);

  for (std::size_t i = 0; i < std::size(kSignals); ++i) {
    if (gHandled[i]) {
      setDefault(kSignals[i]);
    }
  }
  return true;
}

}  // namespace terminal
