// What a page knows of the tool it is shown in: the main window and the tool's
// name. The pages take these from here, never from the shell that holds them.
#pragma once

class QMainWindow;

// The main window, parent of every alert box of the tool; set when launching
// has finished, null before and after the shell.
extern QMainWindow* _main_window;

// The window's title.
inline constexpr const char* kMorvellName = "MORVELL";
inline constexpr const char* kMorvellVersion = "1.9.11";
