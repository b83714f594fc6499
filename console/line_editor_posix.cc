// The line editor module: lines through libedit, with a history that lives in
// memory only (the client keeps no files). Plain C library calls only, so that
// the module needs no C++ runtime of its own beside the client's.
#include "console/line_editor_posix.h"

#include <histedit.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr int kHistorySize = 500;

EditLine* gEditor = nullptr;
History* gHistory = nullptr;
const char* gPrompt = "";

char* currentPrompt(EditLine*) {
  return const_cast<char*>(gPrompt);
}

}  // namespace

extern "C" __attribute__((visibility("default"))) bool talvo_line_editor_open() {
  gHistory = history_init();
  gEditor = gHistory != nullptr ? el_init("talvoW6Client", stdin, stdout, stderr) : nullptr;
  if (gEditor == nullptr) {
    talvo_line_editor_close();
    return false;
  }
  HistEvent event;
  history(gHistory, &event, H_SETSIZE, kHistorySize);
  // Repeating the last command adds no second entry.
  history(gHistory, &event, H_SETUNIQUE, 1);
  el_set(gEditor, EL_PROMPT, &currentPrompt);
  el_set(gEditor, EL_EDITOR, "emacs");
  el_set(gEditor, EL_HIST, history, gHistory);
  // Restores the terminal when a signal arrives while a line is edited.
  el_set(gEditor, EL_SIGNAL, 1);
  return true;
}

extern "C" __attribute__((visibility("default"))) const char* talvo_line_editor_read(
    const char* prompt, int* length) {
  gPrompt = prompt;
  int count = 0;
  const char* text = el_gets(gEditor, &count);
  if (text == nullptr || count <= 0) {
    return nullptr;
  }
  *length = count;
  const std::size_t size = static_cast<std::size_t>(count) - (text[count - 1] == '\n' ? 1 : 0);
  if (size > 0) {
    // The history wants the line without its line feed.
    char* entry = strndup(text, size);
    if (entry != nullptr) {
      HistEvent event;
      history(gHistory, &event, H_ENTER, entry);
      std::free(entry);
    }
  }
  return text;
}

extern "C" __attribute__((visibility("default"))) void talvo_line_editor_close() {
  if (gEditor != nullptr) {
    el_end(gEditor);
    gEditor = nullptr;
  }
  if (gHistory != nullptr) {
    history_end(gHistory);
    gHistory = nullptr;
  }
}
