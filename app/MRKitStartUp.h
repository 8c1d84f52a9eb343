#pragma once
// The application's side of the kits' start-up: the crash kit gets the application's hooks (its
// main queue drained from Qt's event loop, prompts, URL opening, the active and inactive states),
// then the kit host starts with the crash kit. A
// configuration error of the kits is logged and the application goes on without them.
//
// Thread: main thread, after the QApplication exists; call once.

void MRStartKits();

// Only the hooks (what MRStartKits hands the crash kit before starting the kit host).
void MRInstallKitMainQueueHook();
