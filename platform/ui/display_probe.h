// Whether a graphical display is set, and whether it can be reached, asked
// without any toolkit: a window library that cannot open its display ends
// the process before the program can do anything.
#pragma once

#include <string>

// The display named by WAYLAND_DISPLAY or DISPLAY; empty when neither is set.
std::string displayName();

// Whether the display's socket accepts a connection (the Wayland socket in
// XDG_RUNTIME_DIR; for X, the local socket of display N or TCP port 6000 + N
// of the named host), within a second or two.
bool displayReachable();
