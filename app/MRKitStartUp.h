#pragma once
// The application's side of the kits' start-up: the kits' main queue is drained from Qt's
// event loop (each item added wakes the loop), then the kit host starts with the crash kit. A
// configuration error of the kits is logged and the application goes on without them.
//
// Thread: main thread, after the QApplication exists; call once.

void MRStartKits();

// Only the main-queue hook (what MRStartKits installs before starting the kit host).
void MRInstallKitMainQueueHook();
