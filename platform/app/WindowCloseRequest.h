#pragma once
// The window system's request to close a top-level window (its title bar's close button, the
// window manager's close key, a task bar's Close), seen even while a modal window blocks it.
// Qt drops such a request unseen for a window that a window-modal sheet or alert blocks, so a
// window that must close whatever shows over it watches for the request here as well.
//
// On X11 the request is the WM_DELETE_WINDOW message of the window's WM_PROTOCOLS; it is taken
// from the connection before Qt sees it, so Qt's own close event never follows one. Without an
// X connection (offscreen, another platform) nothing is watched and the window's close event
// stays the only path.
//
// A window can also be destroyed from outside without a close request: another client's
// XDestroyWindow (xdotool, a window manager's kill of its frame). Qt goes on as if the window
// were there, so a window that must not outlive its window system's copy watches for that too.
//
// Thread: main thread only.

#include <functional>

class QWindow;

namespace platform {

// Calls requested on the main thread's event loop, after the message that asked, once per close
// request to window; the watch ends with window. Returns whether a watch is in place (false
// without an X connection).
bool watchWindowCloseRequests(QWindow& window, std::function<void()> requested);

// Calls destroyed on the main thread's event loop, after the event that told, once the window
// system has destroyed window while Qt still holds it; Qt's own destruction of its window is not
// reported. The watch ends with window. Returns whether a watch is in place (false without an X
// connection).
bool watchWindowDestroyed(QWindow& window, std::function<void()> destroyed);

}  // namespace platform
