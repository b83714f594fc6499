#ifndef TALVO_CONSOLE_LINE_EDITOR_POSIX_H_
#define TALVO_CONSOLE_LINE_EDITOR_POSIX_H_

// The line editor module: libedit behind three C functions, in a shared module
// of its own that the client loads only when standard input and output are a
// terminal. A client reading from a pipe or a file thus loads neither the
// module nor libedit and the terminal library it links to.

// File name of the module. The client looks for it beside its executable (in
// the build tree) and then in TALVO_LINE_EDITOR_DIR relative to that (where
// the packages install it).
#define TALVO_LINE_EDITOR_MODULE "talvo_line_editor.so"

extern "C" {

// Sets up editing and an in-memory history on standard input and output.
// False when libedit cannot be set up there.
bool talvo_line_editor_open();

// Shows `prompt` and reads one edited line. Returns its text, valid until the
// next call, and its length in `length`, a line feed included when the line
// has one; nullptr when the user ended input (or the terminal failed). A line
// that is not empty is added to the history.
const char* talvo_line_editor_read(const char* prompt, int* length);

// Puts the terminal back and releases the editor and its history.
void talvo_line_editor_close();
}

using TalvoLineEditorOpen = decltype(&talvo_line_editor_open);
using TalvoLineEditorRead = decltype(&talvo_line_editor_read);
using TalvoLineEditorClose = decltype(&talvo_line_editor_close);

#endif  // TALVO_CONSOLE_LINE_EDITOR_POSIX_H_
