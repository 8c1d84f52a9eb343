#pragma once
// The machine's font configuration (fontconfig's configuration files and font caches), read on a
// worker thread while the rest of the start-up runs. The first text the main window measures
// would otherwise read it on the main thread, before the window can show: parsing the
// configuration is the largest single piece of work between the launch and the first paint that
// a window without text never does.
//
// Optional and idempotent: Qt reads the configuration itself where it is not ready yet (the
// library's set-up is thread-safe; whichever finishes first is kept). Reading it twice at once
// would only double the work, so the main thread waits for the worker before its first text
// measurement instead. The worker is waited for, if still running, when the process exits.
//
// Thread: the main thread; start at the start of main(), before the application object.

namespace platform {

void startLoadingSystemFonts();

// Returns once the configuration begun by startLoadingSystemFonts() has been read; at once when
// it was not begun. Call it before the first text is measured.
void finishLoadingSystemFonts();

}  // namespace platform
