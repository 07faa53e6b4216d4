// The console on a terminal: a reader thread turns keys into the messages a
// display's keyboard and mouse would send to the console, and a renderer
// prints what the console model shows. On a terminal, standard input is
// switched to raw mode (restored at the end) and the renderer keeps the
// unfinished input line at the bottom, printing new text above it; on a
// pipe, lines are read as they come and only the console's text is printed.
//
// Keys (terminal_keys.h): characters, Backspace, Delete, Enter, Left,
// Right, Home, End; Ctrl+A select all; Ctrl+C interrupt (Pause); Ctrl+D or
// the end of input close; Ctrl+Z minimise; Ctrl+T the tray menu (a digit
// picks); Ctrl+S the tray icon's double click; Ctrl+B a click on the splash
// screen.
#pragma once

namespace launcher {

void startTerminalFrontEnd();
// Prints what is new, at once.
void renderConsoleNow();
// The console waits for its window to close: once the input has ended,
// nothing else could close it, so a close is sent for the end of input.
void consolePauseStarting();
// A last render; the terminal gets its mode back.
void stopTerminalFrontEnd();

}  // namespace launcher
